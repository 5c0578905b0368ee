#pragma once
// The navigation guard of the main window: its top frame stays on the site
// origin (scheme, host and port); any other address is refused, before its
// request leaves where WebKit lets the guard see it, and http, https and
// mailto addresses, never the media server's, are handed to the system's
// opener instead, at most one per user gesture where a gesture asked. Pages of other origins load untouched in sub-frames. The
// rules are pure and thread-safe; the guard itself runs on the main thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/web_url.h"

typedef struct _WebKitWebView WebKitWebView;

namespace app {

// Scheme, host (as serialised) and port (explicit, else the scheme's default) equal.
bool same_origin(const WebUrl& a, const WebUrl& b);

// True when the top frame may load the address; an address that does not parse is refused.
bool navigation_allowed(std::string_view address, std::string_view site_origin);

// Refused addresses that go to the system's opener: http, https and mailto only.
bool hands_to_opener(std::string_view address);

// An address of the media server (its port on its host or on any address of
// this machine, any scheme, the host read as the URL standard reads it): never
// handed to the opener, which would keep its token.
bool media_server_address(std::string_view address);

// The address the web-process half of the guard refused, from the address
// of the load it made fail instead; none for any other address.
std::optional<std::string> refused_address(std::string_view failed);

// What the web view asks about.
enum class Asked {
    navigation,          // a navigation of some frame: WebKit does not say which
    new_window,          // target=_blank, window.open
    top_frame_response,  // the top frame's page answered (after any redirects)
    top_frame_failed,    // the top frame's load failed before any answer
    sub_frame_response,
};

enum class Verdict { load, refuse, refuse_and_open };

// The guard's rule in the window. Navigations load when the web view can show
// their scheme (http, https, about, data, blob), since a navigation does not
// tell the top frame from a sub-frame; the web-process half of the guard
// refuses a top-frame load of another origin before its request is sent, and
// the top frame's answer must come from the site origin all the same. Other
// schemes never load; a mail link the user chose opens outside. New windows
// never open here: one the user asked for goes outside, one without a user
// gesture is refused as a blocked pop-up is. A failed top-frame load of
// another origin shows no error page and goes outside.
Verdict judge(Asked asked, std::string_view address, std::string_view site_origin, bool user_gesture);

// Each input of the user's lets one address out, as a browser lets one
// pop-up through per user gesture. WebKit marks a request made while the
// page handles an input as a user gesture, but tells neither which input nor
// how many requests that input already made; the input itself reaches the
// window before the page can act on it. Not thread-safe.
class GestureAllowance {
public:
    void user_input() { m_unused = true; }  // a button, a key, the end of a touch
    bool take();                             // true once per input

private:
    bool m_unused = false;
};

// judge(), with an address that goes out on the strength of a user gesture
// (a new window, a mail link) let out only while the gesture has not let one
// out already; the rest are refused.
Verdict judge_gesture(Asked asked, std::string_view address, std::string_view site_origin, bool user_gesture,
                      GestureAllowance& allowance);

// Where refused addresses go, media server addresses never: the system's
// default handler unless replaced (tests record them). Returns the previous
// opener. Thread-safe.
using OutsideOpener = std::function<void(const std::string& address)>;
OutsideOpener set_outside_opener(OutsideOpener opener);

// Installs the guard on the web view. Main thread.
void install_navigation_guard(WebKitWebView* view, const std::string& site_origin);

}  // namespace app
