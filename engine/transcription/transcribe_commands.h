#pragma once
// The transcription page commands: qf_transcribe_local (a transcript of one
// sound track of a local file, or the capability probe for an empty path) and
// qf_transcribe_model (a model prepared ahead of any run).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/commands.h"
#include "common/result.h"
#include "common/stop_flags.h"

namespace app {

struct TranscribeArgs {
    std::string path;
    std::optional<uint32_t> channel;
    std::optional<uint32_t> track;
    std::optional<std::string> lang;
    std::optional<std::string> model;
};

// The Transcript, or the probe for an empty path.
[[nodiscard]] common::Result<nlohmann::json> qf_transcribe_local(const TranscribeArgs& args);
// {"bytes","model","path","ready"}
[[nodiscard]] common::Result<nlohmann::json> qf_transcribe_model(const std::optional<std::string>& model);

CommandResult transcribe_local_command(const CommandArgs& args);
CommandResult transcribe_model_command(const CommandArgs& args);

}  // namespace app
