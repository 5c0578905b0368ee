#include "app/desktop/navigation.h"

#include <webkit2/webkit2.h>

#include <mutex>
#include <utility>

#include "app/server/media_base.h"
#include "app/server/random_key.h"
#include "app/web_extension/refusal.h"
#include "app/window.h"
#include "platform/main_thread.h"
#include "platform/opener.h"

namespace app {
namespace {

// The user's input in the main view. Main thread only.
GestureAllowance gestures;

std::mutex opener_mutex;
OutsideOpener current_opener = [](const std::string& address) {
    (void)platform::open_default(address);  // a failure to open is not the page's business
};  // guarded by opener_mutex

void open_outside(const std::string& address) {
    if (media_server_address(address)) return;  // its token stays in the program
    OutsideOpener opener;
    {
        std::lock_guard lock(opener_mutex);
        opener = current_opener;
    }
    if (opener) opener(address);
}

bool shown_in_view(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob";
}

std::string scheme_of(std::string_view address) {
    auto url = parse_url(address);
    return url ? url->scheme : std::string();
}

std::string_view header(WebKitURIRequest* request, const char* name) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? value : "";
}

// Returns TRUE when the guard decided.
bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, const std::string& site) {
    Asked asked;
    std::string address;
    bool gesture = false;
    Asker asker = Asker::other;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        asked = webkit_response_policy_decision_is_main_frame_main_resource(response) ? Asked::top_frame_response
                                                                                      : Asked::sub_frame_response;
        WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
        const char* uri = webkit_uri_request_get_uri(request);
        address = uri ? uri : "";
        if (asked_by_site(header(request, "Referer"), header(request, "Sec-Fetch-Site"), site_prefix(site)))
            asker = Asker::site;
    } else {
        asked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? Asked::new_window : Asked::navigation;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        address = uri ? uri : "";
        gesture = webkit_navigation_action_is_user_gesture(action);
    }
    Verdict verdict = judge_gesture(asked, address, site, gesture, asker, gestures);
    if (verdict == Verdict::load) return false;
    webkit_policy_decision_ignore(decision);
    if (verdict == Verdict::refuse_and_open) open_outside(address);
    return true;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    try {
        return decide(decision, type, *static_cast<const std::string*>(data)) ? TRUE : FALSE;
    } catch (...) {
        webkit_policy_decision_ignore(decision);  // when in doubt, stay
        return TRUE;
    }
}

// window.open asks for a new view without a new-window decision first: its
// address is handed over as a target=_blank link's is, and no view is made,
// so the page's window.open answers null.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    try {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string address = uri ? uri : "";
        bool gesture = webkit_navigation_action_is_user_gesture(action);
        if (judge_gesture(Asked::new_window, address, *static_cast<const std::string*>(data), gesture, Asker::other,
                          gestures) == Verdict::refuse_and_open)
            open_outside(address);
    } catch (...) {
        // nothing opens
    }
    return nullptr;
}

// Seen before WebKit hands the input to the page, which cannot make it up.
gboolean on_user_input(GtkWidget*, GdkEvent* event, gpointer) {
    switch (gdk_event_get_event_type(event)) {
        case GDK_TOUCH_END: gestures.user_input(); break;
        case GDK_KEY_PRESS: gestures.key_down(event->key.hardware_keycode); break;
        case GDK_KEY_RELEASE: gestures.key_up(event->key.hardware_keycode); break;
        case GDK_FOCUS_CHANGE:
            if (!event->focus_change.in) gestures.keys_released();
            break;
        default: break;
    }
    return GDK_EVENT_PROPAGATE;
}

// A mouse button pressed anywhere in the view, before the widget under it
// takes the press: the page, and the widgets WebKit lays over it, such as
// the dialog of a page's alert() or confirm(), whose buttons keep their
// clicks to themselves. The user's answer there is an input as a click in
// the page is; a dialog that closes without one makes none.
void on_press(GtkGestureMultiPress* presses, gint, gdouble, gdouble, gpointer) {
    // A touch counts once, at its end (on_user_input).
    if (!gtk_gesture_single_get_current_sequence(GTK_GESTURE_SINGLE(presses))) gestures.user_input();
}

void watch_presses(WebKitWebView* view) {
    GtkGesture* presses = gtk_gesture_multi_press_new(GTK_WIDGET(view));
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(presses), 0);  // every button
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(presses), GTK_PHASE_CAPTURE);
    g_signal_connect(presses, "pressed", G_CALLBACK(on_press), nullptr);
    g_object_set_data_full(G_OBJECT(view), "qf-presses", presses, g_object_unref);  // lives as long as the view
}

// No top-frame load leaves an error page or an empty one in place of the
// site page: a refused or failed address goes outside when it may, a site
// page that is shown stays, and one that a failed load already replaced comes
// back. Only a window that never showed the site gets WebKit's error page,
// from which Reload tries again.
bool on_failed_top_frame(WebKitLoadEvent event, const std::string& address, const GError* error,
                         const std::string& site) {
    bool replaced = event == WEBKIT_LOAD_COMMITTED;  // the window brings the site page back
    if (auto refused = refused_address(address)) {
        if (judge_gesture(Asked::top_frame_failed, refused->address, site, false, refused->asker, gestures) ==
            Verdict::refuse_and_open)
            open_outside(refused->address);
        return true;
    }
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        return false;  // refused or stopped: WebKit shows nothing
    // Only without the web-process half: who asked is not known here.
    Verdict verdict = judge_gesture(Asked::top_frame_failed, address, site, false, Asker::other, gestures);
    if (verdict == Verdict::refuse_and_open) open_outside(address);
    return verdict != Verdict::load || replaced || site_page_shown();
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* failing_uri, GError* error, gpointer data) {
    try {
        return on_failed_top_frame(event, failing_uri ? failing_uri : "", error,
                                   *static_cast<const std::string*>(data))
                   ? TRUE
                   : FALSE;
    } catch (...) {
        return TRUE;
    }
}

}  // namespace

bool same_origin(const WebUrl& a, const WebUrl& b) {
    return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

bool navigation_allowed(std::string_view address, std::string_view site_origin) {
    auto url = parse_url(address);
    auto site = parse_url(site_origin);
    return url && site && same_origin(*url, *site);
}

std::string site_prefix(std::string_view site_origin) {
    auto site = parse_url(site_origin);
    if (!site || !site->host) return "";
    return site->scheme + "://" + *site->host + (site->port ? ":" + std::to_string(*site->port) : "") + "/";
}

const std::string& refusal_secret() {
    static const std::string secret = new_random_key();
    return secret;
}

std::optional<Refusal> refused_address(std::string_view failed) {
    for (Asker asker : {Asker::site, Asker::other}) {
        std::string mark = refusal_mark(refusal_secret(), asker == Asker::site);
        if (failed.starts_with(mark)) return Refusal{percent_decode(failed.substr(mark.size())), asker};
    }
    return std::nullopt;
}

bool media_server_address(std::string_view address) {
    auto server = parse_url(media_base());
    auto url = parse_url(address);
    if (!server || !url || !url->host || url->effective_port() != server->effective_port()) return false;
    // Whatever the scheme: an http address of the server's port names its token
    // all the same, and so does every other spelling of this machine.
    return *url->host == server->host || loopback_host(*url->host);
}

bool hands_to_opener(std::string_view address) {
    std::string scheme = scheme_of(address);
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

Verdict judge(Asked asked, std::string_view address, std::string_view site_origin, bool user_gesture) {
    switch (asked) {
        case Asked::sub_frame_response: return Verdict::load;
        case Asked::new_window:
            return user_gesture && hands_to_opener(address) ? Verdict::refuse_and_open : Verdict::refuse;
        case Asked::top_frame_response:
        case Asked::top_frame_failed:
            if (navigation_allowed(address, site_origin)) return Verdict::load;
            return hands_to_opener(address) ? Verdict::refuse_and_open : Verdict::refuse;
        case Asked::navigation: {
            std::string scheme = scheme_of(address);
            if (shown_in_view(scheme)) return Verdict::load;
            return scheme == "mailto" && user_gesture ? Verdict::refuse_and_open : Verdict::refuse;
        }
    }
    return Verdict::refuse;
}

void GestureAllowance::user_input() { m_unused = m_clock(); }

void GestureAllowance::key_down(unsigned key) {
    if (m_held.insert(key).second) user_input();
}

void GestureAllowance::key_up(unsigned key) { m_held.erase(key); }

void GestureAllowance::keys_released() { m_held.clear(); }

bool GestureAllowance::take() {
    auto input = std::exchange(m_unused, std::nullopt);
    return input && m_clock() - *input < lapse;
}

GestureAllowance::Clock GestureAllowance::set_clock(Clock clock) { return std::exchange(m_clock, std::move(clock)); }

Verdict judge_gesture(Asked asked, std::string_view address, std::string_view site_origin, bool user_gesture,
                      Asker asker, GestureAllowance& allowance) {
    Verdict verdict = judge(asked, address, site_origin, user_gesture);
    bool on_input = asked == Asked::new_window || asked == Asked::navigation || asker == Asker::other;
    if (verdict == Verdict::refuse_and_open && on_input && !allowance.take()) return Verdict::refuse;
    return verdict;
}

GestureAllowance::Clock set_gesture_clock(GestureAllowance::Clock clock) {
    platform::assert_main_thread("set_gesture_clock");
    return gestures.set_clock(std::move(clock));
}

OutsideOpener set_outside_opener(OutsideOpener opener) {
    std::lock_guard lock(opener_mutex);
    std::swap(current_opener, opener);
    return opener;
}

void install_navigation_guard(WebKitWebView* view, const std::string& site_origin) {
    platform::assert_main_thread("install_navigation_guard");
    auto free_text = [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); };
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), new std::string(site_origin),
                          free_text, GConnectFlags(0));
    g_signal_connect_data(view, "load-failed", G_CALLBACK(on_load_failed), new std::string(site_origin), free_text,
                          GConnectFlags(0));
    g_signal_connect_data(view, "create", G_CALLBACK(on_create), new std::string(site_origin), free_text,
                          GConnectFlags(0));
    watch_presses(view);
    for (const char* input : {"key-press-event", "key-release-event", "touch-event", "focus-out-event"})
        g_signal_connect(view, input, G_CALLBACK(on_user_input), nullptr);
}

}  // namespace app
