#pragma once
// The "--engine-check" switch: a one-line JSON report of the media engine,
// with no window and no run time.

#include <span>
#include <string>

#include "engine/ffmpeg.h"

namespace app {

// True when one argument (the program path included) is exactly "--engine-check".
bool has_engine_check_switch(std::span<const char* const> args);

// The compact report line, keys in byte order, without the line feed.
std::string engine_check_report(const engine::EngineStatus& status, const std::string& whisper);

// Prints the report on stdout and exits: 0 when the engine is usable, else 1.
[[noreturn]] void engine_check();

}  // namespace app
