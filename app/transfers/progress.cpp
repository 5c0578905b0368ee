/*
 * A ticker thread wakes every 200 ms, copies the per-key byte counts from `sent` and emits them as
 * a "qf-progress" event. On the same pass it restarts into a waiting update, but only once the
 * page asked for that and nothing is busy. The page's qf_busy sets the declared title in the
 * registry, holds or releases the upload keep-awake activity and updates the status-bar text.
 * qf_awake switches the transcript activity on or off, and qf_abort cancels transfers by key; each
 * of these commands answers the JSON text null.
 */
#include "app/transfers/progress.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "app/events.h"
#include "app/settings.h"
#include "app/transfers/busy_status.h"
#include "app/transfers/registration.h"
#include "platform/main_thread.h"

namespace app {
namespace {

void append_json_string(std::string& out, const std::string& text) {
    out += '"';
    for (char c : text) {
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u00{:02x}", static_cast<unsigned>(c));
                else out += c;
        }
    }
    out += '"';
}

}  // namespace

// Example: a declared title with no entries gives 1, and both together give 3.
uint8_t busy_state(Live& live) {
    return live.transfers.with([](TransferRegistry& registry) {
        uint8_t state = 0;
        if (registry.busy_title) state |= 1;
        if (!registry.entries.empty()) state |= 2;
        return state;
    });
}

platform::ActivitySlot& upload_activity() {
    static platform::ActivitySlot slot;
    return slot;
}

platform::ActivitySlot& transcript_activity() {
    static platform::ActivitySlot slot;
    return slot;
}

void set_upload_status(Live& live, const std::optional<std::string>& title) {
    live.transfers.with([&](TransferRegistry& registry) { registry.busy_title = title; });
    upload_activity().set(title.has_value(), "Quillfen upload in progress");
    if (title) show_tray_text(*title, "Quillfen \u2014 " + *title);
    else show_tray_text("", "Quillfen");
    bool update_waits = live.update.with([](const auto& update) { return update.has_value(); });
    if (update_waits) rebuild_tray_menu();
}

void reset_status_on_page_load(Live& live, bool load_started) {
    if (load_started) set_upload_status(live, std::nullopt);
}

std::string progress_payload(const std::map<std::string, uint64_t>& sent) {
    std::string out;
    out.reserve(128);
    out += "{\"parts\":{";
    bool first = true;
    // std::map walks its keys in sorted order, so the payload lists keys sorted; an empty map
    // would give {"parts":{}}.
    for (const auto& [key, bytes] : sent) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        out += std::to_string(bytes);
    }
    out += "}}";
    return out;
}

void progress_pass(Live& live) {
    auto sent = live.sent.copy();
    // No event at all while no transfer reports a byte count.
    if (!sent.empty()) emit_event_text("qf-progress", progress_payload(sent));
    if (!live.update_later.copy()) return;
    if (!live.update.with([](const auto& update) { return update.has_value(); })) return;
    // A declared title or any registered transfer puts the restart off to a later pass, 200 ms on.
    if (busy_state(live) != 0) return;
    (void)store_put("openOn", nlohmann::json("sent"));  // a failed write still restarts
    restart_into_update();
}

void start_progress_ticker(Live& live) {
    // Detached and never ending, so `live` must stay alive for the rest of the process.
    std::thread([&live] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            platform::run_guarded("the progress ticker's pass", [&] { progress_pass(live); });
        }
    }).detach();
}

std::string qf_busy(Live& live, bool on, const std::string& title) {
    // When `on` is false the title is ignored and the status cleared.
    set_upload_status(live, on ? std::optional<std::string>(title) : std::nullopt);
    return "null";
}

std::string qf_awake(bool on) {
    transcript_activity().set(on, "Quillfen is making a transcript");
    return "null";
}

std::string qf_abort(Live& live, const std::string& key) {
    cancel_transfers_by_key(live, key);
    return "null";
}

}  // namespace app
