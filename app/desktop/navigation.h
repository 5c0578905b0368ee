#pragma once
// The navigation guard of the main window: its top frame stays on the site
// origin (scheme, host and port); any other address is refused, before its
// request leaves where WebKit lets the guard see it, and http, https and
// mailto addresses, never the media server's, are handed to the system's
// opener instead. Pages of other origins load untouched in sub-frames. The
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
// never open here. A failed top-frame load of another origin shows no error
// page and goes outside.
Verdict judge(Asked asked, std::string_view address, std::string_view site_origin, bool user_gesture);

// Where refused addresses go, media server addresses never: the system's
// default handler unless replaced (tests record them). Returns the previous
// opener. Thread-safe.
using OutsideOpener = std::function<void(const std::string& address)>;
OutsideOpener set_outside_opener(OutsideOpener opener);

// Installs the guard on the web view. Main thread.
void install_navigation_guard(WebKitWebView* view, const std::string& site_origin);

}  // namespace app
