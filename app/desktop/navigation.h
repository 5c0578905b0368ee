#pragma once
// The navigation guard of the main window: its top frame stays on the site
// origin (scheme, host and port); any other address is refused, and http,
// https and mailto addresses are handed to the system's opener instead. Pages
// of other origins load untouched in sub-frames. The rules are pure and
// thread-safe; the guard itself runs on the main thread.

#include <functional>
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

// What the web view asks about.
enum class Asked {
    navigation,          // a navigation of some frame: WebKit does not say which
    new_window,          // target=_blank, window.open
    top_frame_response,  // the top frame's page answered (after any redirects)
    top_frame_failed,    // the top frame's load failed before any answer
    sub_frame_response,
};

enum class Verdict { load, refuse, refuse_and_open };

// The guard's rule. Navigations load when the web view can show their scheme
// (http, https, about, data, blob), since only the answer tells the top frame
// from a sub-frame: the top frame's answer must come from the site origin.
// Other schemes never load; a mail link the user chose opens outside. New
// windows never open here. A failed top-frame load of another origin shows
// no error page and goes outside.
Verdict judge(Asked asked, std::string_view address, std::string_view site_origin, bool user_gesture);

// Where refused addresses go: the system's default handler unless replaced
// (tests record them). Returns the previous opener. Thread-safe.
using OutsideOpener = std::function<void(const std::string& address)>;
OutsideOpener set_outside_opener(OutsideOpener opener);

// Installs the guard on the web view. Main thread.
void install_navigation_guard(WebKitWebView* view, const std::string& site_origin);

}  // namespace app
