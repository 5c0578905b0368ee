#pragma once
// The navigation guard of the main window: its top frame stays on the site
// origin (scheme, host and port); any other address is refused, before its
// request leaves where WebKit lets the guard see it, and http, https and
// mailto addresses, never the media server's, are handed to the system's
// opener instead: those the site page itself sends away as they come, every
// other one only on the strength of an input of the user's, one per input.
// Pages of other origins load untouched in sub-frames. The rules are pure and
// thread-safe; the guard itself runs on the main thread.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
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

// Who asked for a load of the top frame.
enum class Asker {
    site,   // the site page, or the program itself with no page behind it (its start, a link, a reload)
    other,  // a document of another origin (a frame), or there is no telling
};

// The site origin as WebKit writes addresses on it: "https://host[:port]/";
// empty when it does not parse.
std::string site_prefix(std::string_view site_origin);

// This run's secret of the refusal mark (refusal.h), made at its first use
// from the system's random source. Only the web-process half of the guard
// gets it, never a page. Thread-safe.
const std::string& refusal_secret();

// The top-frame load that the web-process half of the guard refused, from
// the address of the load it made fail instead, which carries this run's
// mark; none for any other address (one a page, a site or a redirect wrote).
struct Refusal {
    std::string address;
    Asker asker = Asker::other;
    bool operator==(const Refusal&) const = default;
};
std::optional<Refusal> refused_address(std::string_view failed);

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
// pop-up through per input, and only for a few seconds after it, as a
// browser's transient activation lasts. WebKit marks a request made while a
// page handles an input as a user gesture (and a script the program runs in
// the page as one too), but tells neither which input nor how many requests
// that input already made; the input itself reaches the window before the
// page can act on it. A held key's repeats are the one input of its press.
// Not thread-safe.
class GestureAllowance {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    static constexpr std::chrono::seconds lapse{5};

    explicit GestureAllowance(Clock clock = std::chrono::steady_clock::now) : m_clock(std::move(clock)) {}

    void user_input();             // a button, the end of a touch
    void key_down(unsigned key);   // by the key's hardware code: its repeats count once
    void key_up(unsigned key);
    void keys_released();          // the keyboard went elsewhere: no key is held here
    bool take();                   // true once per input, while it lasts

    Clock set_clock(Clock clock);  // returns the previous one

private:
    Clock m_clock;
    std::optional<TimePoint> m_unused;  // the input that let nothing out yet
    std::set<unsigned> m_held;          // keys down
};

// judge(), with every address that goes out on the strength of an input let
// out only while an input's allowance lasts: new windows, mail links, and
// top-frame loads that anyone but the site page asked for (asker is read for
// those alone). The rest are refused.
Verdict judge_gesture(Asked asked, std::string_view address, std::string_view site_origin, bool user_gesture,
                      Asker asker, GestureAllowance& allowance);

// The clock the window's allowance reads, steady_clock's unless replaced
// (tests hold their own still and move it); returns the previous one. Main
// thread.
GestureAllowance::Clock set_gesture_clock(GestureAllowance::Clock clock);

// Where refused addresses go, media server addresses never: the system's
// default handler unless replaced (tests record them). Returns the previous
// opener. Thread-safe.
using OutsideOpener = std::function<void(const std::string& address)>;
OutsideOpener set_outside_opener(OutsideOpener opener);

// Installs the guard on the web view. Main thread.
void install_navigation_guard(WebKitWebView* view, const std::string& site_origin);

}  // namespace app
