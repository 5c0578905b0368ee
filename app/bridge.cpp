#include "app/bridge.h"

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "app/events.h"
#include "app/page_scripts.h"
#include "app/window.h"
#include "common/json_text.h"
#include "common/serial_worker.h"
#include "common/text.h"
#include "config/app_context.h"
#include "platform/main_thread.h"

namespace app {
namespace {

struct BridgeState {
    WebKitWebView* view;
    const CommandTable* commands;
};

// A pending reply; WebKit objects are released on the main thread only.
struct ReplyHandle {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    ~ReplyHandle() {
        auto release = [reply = reply, context = context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        if (platform::on_main_thread()) release();
        else platform::post_to_main(release);
    }
};

// The relay reads a tag: "j" JSON text, "b" base64 bytes, "e" the error text.
std::string encode_reply(const CommandResult& result) {
    if (!result) return "e" + common::lossy_utf8(result.error());
    if (!result->bytes) return "j" + result->body;
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(result->body.data()), result->body.size());
    std::string text = std::string("b") + b64;
    g_free(b64);
    return text;
}

Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
    auto handle = std::make_shared<ReplyHandle>(webkit_script_message_reply_ref(reply),
                                                JSC_CONTEXT(g_object_ref(context)));
    return [handle](CommandResult result) {
        // Replies go through the same queue as events, so they keep their order.
        platform::post_to_main([handle, text = encode_reply(result)] {
            GBytes* bytes = g_bytes_new(text.data(), text.size());
            JSCValue* value = jsc_value_new_string_from_bytes(handle->context, bytes);
            webkit_script_message_reply_return_value(handle->reply, value);
            g_object_unref(value);
            g_bytes_unref(bytes);
        });
    };
}

config::Caller caller_of(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    std::string url = uri ? uri : "";
    return config::Caller{config::is_local_page(url), url, "main", "main"};
}

// Off the main thread: reading the call, its arguments and the work of the
// at-once commands; only GTK's part of a command goes back to the main thread.
void handle_call(const CommandTable& commands, const config::Caller& caller, std::string_view text,
                 const Responder& respond) {
    auto call = common::parse_json(text);
    if (!call || !call->is_array() || call->size() != 2 || !(*call)[0].is_string() || !(*call)[1].is_string())
        return respond(common::fail("the bridge call is not readable"));
    std::string name = (*call)[0].get<std::string>();
    if (auto admitted = config::app_context().access.check(name, caller); !admitted)
        return respond(std::unexpected(admitted.error()));
    const CommandTable& table = find_command(shell_command_table(), name) ? shell_command_table() : commands;
    Call dispatched{name, CallPayload::from_text((*call)[1].get_ref<const std::string&>()), respond};
    call->clear();  // a large argument is held once, not twice
    if (!dispatch_command(table, std::move(dispatched)))
        respond(common::fail(fmt::format("Command {} not found", name)));
}

// One thread reads every call in the order the page made them, so the
// at-once commands keep their order.
common::SerialWorker& call_reader() {
    static common::SerialWorker* worker = new common::SerialWorker;  // never destroyed
    return *worker;
}

// Every call from a page enters here: nothing it does ends the program, and it
// is answered once (the dispatcher nets the handlers; this nets the rest).
// The main thread only takes the text and the caller, which is the top frame
// at the time of the call.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    platform::run_guarded("a page call", [&] {
        Responder respond = make_responder(reply, jsc_value_get_context(value));
        answer_once(respond, [&](const Responder& once) {
            if (!jsc_value_is_string(value)) return once(common::fail("the bridge call is not text"));
            auto* state = static_cast<BridgeState*>(data);
            gchar* raw = jsc_value_to_string(value);
            auto text = std::make_shared<std::string>(raw ? raw : "");
            g_free(raw);
            call_reader().post([commands = state->commands, caller = caller_of(state->view), text, once] {
                answer_once(once, [&](const Responder& answer) { handle_call(*commands, caller, *text, answer); });
            });
        });
    });
    return TRUE;
}

// Events go only to a top-frame page the access list lets listen.
bool page_may_listen(WebKitWebView* view) {
    return config::app_context().access.check("event:listen", caller_of(view)).has_value();
}

void add_script(WebKitUserContentManager* manager, const std::string& source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                                 nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

}  // namespace

void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, const CommandTable& commands) {
    platform::assert_main_thread("install_bridge");
    // Lives as long as the content manager.
    auto* state = new BridgeState{view, &commands};
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, bridge_handler_name,
                                                                           bridge_world_name);
    std::string signal = std::string("script-message-with-reply-received::") + bridge_handler_name;
    g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_bridge_message), state,
                          [](gpointer data, GClosure*) { delete static_cast<BridgeState*>(data); },
                          GConnectFlags(0));
    add_script(manager, bridge_api_script(), nullptr);
    add_script(manager, bridge_relay_script(), bridge_world_name);
}

void install_page_event_sink() {
    set_event_sink([](const std::string& name, const std::string& payload) {
        platform::post_to_main([script = event_script(name, payload)] {
            WebKitWebView* view = main_web_view();
            if (view && page_may_listen(view))
                webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                                    nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    });
}

}  // namespace app
