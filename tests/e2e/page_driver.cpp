#include "page_driver.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <thread>

#include "app/window.h"

namespace app::e2e {
namespace {

struct JsOutcome {
    bool finished = false;
    std::string text;
};

bool page_ready() {
    nlohmann::json r = page("return document.readyState === 'complete' && !!window.__QF_BRIDGE;");
    return r.value("ok", false);
}

}  // namespace

std::string site_origin;

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

nlohmann::json page(const std::string& body, std::chrono::milliseconds limit) {
    std::string wrapped = "try { return JSON.stringify({ok: await (async () => {" + body +
                          "})()}); } catch (e) { return JSON.stringify({err: String(e)}); }";
    JsOutcome outcome;
    webkit_web_view_call_async_javascript_function(
        main_web_view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<JsOutcome*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value) {
                gchar* s = jsc_value_to_string(value);
                out->text = s;
                g_free(s);
                g_object_unref(value);
            } else {
                out->text = nlohmann::json{{"err", std::string("script: ") + error->message}}.dump();
                g_error_free(error);
            }
            out->finished = true;
        },
        &outcome);
    if (!spin_until([&] { return outcome.finished; }, limit)) return nlohmann::json{{"err", "timed out"}};
    return nlohmann::json::parse(outcome.text, nullptr, false);
}

nlohmann::json ok(const nlohmann::json& outcome) {
    EXPECT_TRUE(outcome.contains("ok")) << outcome.dump();
    return outcome.value("ok", nlohmann::json());
}

void wait_for_page() {
    ASSERT_TRUE(spin_until([] { return !webkit_web_view_is_loading(main_web_view()); }));
    ASSERT_TRUE(spin_until(page_ready));
}

std::filesystem::path scratch_folder(const std::string& name) {
    std::filesystem::path folder = std::filesystem::path(std::getenv("XDG_CACHE_HOME")).parent_path() / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace app::e2e
