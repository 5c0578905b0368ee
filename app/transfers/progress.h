#pragma once
// Progress ticker, busy bits, the page's declared upload status and the two
// keep-awake activities. Thread-safe unless said.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/live.h"
#include "platform/inhibit.h"

namespace app {

// Bit 0 (1): the page declared a transfer title; bit 1 (2): a transfer is registered.
uint8_t busy_state(Live& live);

// The activity held exactly while the page's upload title is set.
platform::ActivitySlot& upload_activity();
// The activity the page holds with qf_awake while it makes a transcript.
platform::ActivitySlot& transcript_activity();

// Makes the title (none clears it) the upload status: busy title, keep-awake
// activity, status-bar text and tooltip, and the status-bar menu when an
// update waits.
void set_upload_status(Live& live, const std::optional<std::string>& title);

// A page load started in the main window: the declared transfer ends.
void reset_status_on_page_load(Live& live, bool load_started);

// The "qf-progress" payload, written by hand: {"parts":{"key":bytes,...}}.
std::string progress_payload(const std::map<std::string, uint64_t>& sent);

// One pass of the ticker: reports progress, and restarts into a waiting update
// when the page asked for that and nothing is busy.
void progress_pass(Live& live);
// Starts the ticker thread (a pass every 200 ms) for the rest of the process.
void start_progress_ticker(Live& live);

// Page commands; each answers JSON text ("null").
std::string qf_busy(Live& live, bool on, const std::string& title);
std::string qf_awake(bool on);
std::string qf_abort(Live& live, const std::string& key);

}  // namespace app
