#pragma once
// Events to the page: a "qf-" name and a JSON payload. Thread-safe: emitted
// from any thread, delivered in the order emitted by the installed sink
// (the window hands them to the GTK main thread).

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace app {

// The payload travels as JSON text, so records written field by field keep their order.
using EventSink = std::function<void(const std::string& name, const std::string& payload)>;

// Replaces the sink (none drops events); returns the previous one.
EventSink set_event_sink(EventSink sink);

void emit_event(std::string_view name, const nlohmann::json& payload);
void emit_event_text(std::string_view name, std::string payload_json);
void emit_plain_event(std::string_view name);  // payload null

}  // namespace app
