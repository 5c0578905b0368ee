#include "app/events.h"

#include <mutex>

namespace app {
namespace {

std::mutex sink_mutex;
EventSink current_sink;  // guarded by sink_mutex

}  // namespace

EventSink set_event_sink(EventSink sink) {
    std::lock_guard lock(sink_mutex);
    std::swap(current_sink, sink);
    return sink;
}

void emit_event_text(std::string_view name, std::string payload_json) {
    // The sink runs under the lock so that events from several threads keep one order.
    std::lock_guard lock(sink_mutex);
    if (current_sink) current_sink(std::string(name), payload_json);
}

void emit_event(std::string_view name, const nlohmann::json& payload) {
    emit_event_text(name, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void emit_plain_event(std::string_view name) { emit_event_text(name, "null"); }

}  // namespace app
