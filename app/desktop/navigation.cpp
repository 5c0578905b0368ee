#include "app/desktop/navigation.h"

#include <webkit2/webkit2.h>

#include <mutex>
#include <utility>

#include "app/server/media_base.h"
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

// Returns TRUE when the guard decided.
bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, const std::string& site) {
    Asked asked;
    std::string address;
    bool gesture = false;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        asked = webkit_response_policy_decision_is_main_frame_main_resource(response) ? Asked::top_frame_response
                                                                                      : Asked::sub_frame_response;
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        address = uri ? uri : "";
    } else {
        asked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? Asked::new_window : Asked::navigation;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        address = uri ? uri : "";
        gesture = webkit_navigation_action_is_user_gesture(action);
    }
    Verdict verdict = judge_gesture(asked, address, site, gesture, gestures);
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
        if (judge_gesture(Asked::new_window, address, *static_cast<const std::string*>(data), gesture, gestures) ==
            Verdict::refuse_and_open)
            open_outside(address);
    } catch (...) {
        // nothing opens
    }
    return nullptr;
}

// Seen before WebKit hands the input to the page, which cannot make it up.
gboolean on_user_input(GtkWidget*, GdkEvent* event, gpointer) {
    GdkEventType type = gdk_event_get_event_type(event);
    if (type == GDK_BUTTON_PRESS || type == GDK_KEY_PRESS || type == GDK_TOUCH_END) gestures.user_input();
    return GDK_EVENT_PROPAGATE;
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
        if (hands_to_opener(*refused) && !navigation_allowed(*refused, site)) open_outside(*refused);
        return true;
    }
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        return false;  // refused or stopped: WebKit shows nothing
    Verdict verdict = judge(Asked::top_frame_failed, address, site, false);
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

std::optional<std::string> refused_address(std::string_view failed) {
    if (!failed.starts_with(refused_prefix)) return std::nullopt;
    return percent_decode(failed.substr(std::string_view(refused_prefix).size()));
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

bool GestureAllowance::take() { return std::exchange(m_unused, false); }

Verdict judge_gesture(Asked asked, std::string_view address, std::string_view site_origin, bool user_gesture,
                      GestureAllowance& allowance) {
    Verdict verdict = judge(asked, address, site_origin, user_gesture);
    bool on_gesture = asked == Asked::new_window || asked == Asked::navigation;
    if (verdict == Verdict::refuse_and_open && on_gesture && !allowance.take()) return Verdict::refuse;
    return verdict;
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
    for (const char* input : {"button-press-event", "key-press-event", "touch-event"})
        g_signal_connect(view, input, G_CALLBACK(on_user_input), nullptr);
}

}  // namespace app
