// The navigation guard's half inside the web process, loaded by WebKit into
// every web process of the main window. The window's own guard sees a
// navigation before it starts but not which frame it is for, and the top
// frame's answer only once the request was sent; here the request is seen
// before it leaves: a top-frame load of another origin never sends anything,
// and the site page stays as it was. Sub-frames load untouched. An about:
// address sends no request and is left to the window, which loads the site
// page again: stopping that load here would leave the site's document in
// place but dead (no loads, no painting).
#include <glib.h>
#include <webkit2/webkit-web-extension.h>

#include <string>
#include <string_view>

#include "app/web_extension/refusal.h"

namespace {

// The site origin as WebKit writes addresses on it: "https://host[:port]/",
// and the run's secret of the refusal mark.
std::string site_prefix;
std::string secret;

bool on_site(std::string_view address) { return !site_prefix.empty() && address.starts_with(site_prefix); }

std::string_view without_fragment(const char* address) {
    std::string_view text = address ? address : "";
    return text.substr(0, text.find('#'));
}

const char* header(WebKitURIRequest* request, const char* name) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? value : "";
}

// The top frame's own document. WebKit names the page after the top frame's
// load as soon as it starts and after each redirect it follows, and no
// other request for that address is a document's (sub-frames and fetches
// name their own kind).
bool top_frame_document(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected) {
    std::string_view kind = header(request, "Sec-Fetch-Dest");
    if (!kind.empty() && kind != "document") return false;
    const char* asked = redirected ? webkit_uri_response_get_uri(redirected) : webkit_uri_request_get_uri(request);
    std::string_view page_address = without_fragment(webkit_web_page_get_uri(page));
    return !page_address.empty() && page_address == without_fragment(asked);
}

// Cancelling the request would leave an empty page in place of the site's;
// an address that fails before anything is sent takes its place, and names
// what was refused and who asked for it.
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
    try {
        const char* address = webkit_uri_request_get_uri(request);
        if (site_prefix.empty() || secret.empty() || !address || on_site(address) ||
            !top_frame_document(page, request, redirected))
            return FALSE;
        bool by_site = app::asked_by_site(header(request, "Referer"), header(request, "Sec-Fetch-Site"), site_prefix);
        gchar* escaped = g_uri_escape_string(address, nullptr, FALSE);
        std::string refused = app::refusal_mark(secret, by_site) + escaped;
        g_free(escaped);
        webkit_uri_request_set_uri(request, refused.c_str());
    } catch (...) {
        return TRUE;  // when in doubt, nothing is sent
    }
    return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

// The window hands over the site origin's prefix and the run's secret.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* data) {
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("(ss)"))) {
        const gchar *prefix = nullptr, *mark_secret = nullptr;
        g_variant_get(data, "(&s&s)", &prefix, &mark_secret);
        site_prefix = prefix;
        secret = mark_secret;
    }
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    // The window tells whether the guard is in the page's web process by this alone.
    webkit_web_extension_send_message_to_context(extension, webkit_user_message_new(app::guard_ready_message, nullptr),
                                                 nullptr, nullptr, nullptr);
}
