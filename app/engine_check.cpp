/*
 * Implements the --engine-check switch: it finds the switch in the arguments, renders the engine
 * status and the whisper text as one JSON line, prints that line and exits with a code taken from
 * the status.
 */
#include "app/engine_check.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/transcription/models.h"

namespace app {

// Null entries are skipped rather than compared.
bool has_engine_check_switch(std::span<const char* const> args) {
    for (const char* arg : args) {
        if (arg && std::string_view(arg) == "--engine-check") return true;
    }
    return false;
}

std::string engine_check_report(const engine::EngineStatus& status, const std::string& whisper) {
    // nlohmann::json objects keep their keys sorted, which gives the byte order. On a failed
    // status, ffmpeg and licence are null, lgpl is false and why holds the error text.
    nlohmann::json report;  // sorted keys: ffmpeg, lgpl, licence, whisper, why
    report["ffmpeg"] = status ? nlohmann::json(status->ffmpeg) : nlohmann::json(nullptr);
    report["lgpl"] = status.has_value();
    report["licence"] = status ? nlohmann::json(status->licence) : nlohmann::json(nullptr);
    report["whisper"] = whisper;
    report["why"] = status ? nlohmann::json(nullptr) : nlohmann::json(status.error());
    return report.dump();
}

void engine_check() {
    const engine::EngineStatus& status = engine::engine_status();
    std::string line = engine_check_report(status, engine::whisper_version_text()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::exit(status ? 0 : 1);
}

}  // namespace app
