#pragma once
// Camera files (mxf, mts, m2ts) should open in this program: whether it is
// the default for MXF, asking once whether to take MXF over, and making it the
// default for the camera file kinds. Main thread only (GIO's application
// cache), except the commands, which take their work there.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/commands.h"
#include "common/result.h"

namespace app {

// "keep", "take" or "ask" for the current holder of MXF files.
std::string claim_plan(const std::optional<std::string>& holder, const std::string& ours, bool asked);

// The program's desktop entry (its scheme and the camera kinds), written when
// missing or different, and made the default handler of the scheme "quillfen";
// deep links and the claims need it.
[[nodiscard]] common::Result<void> install_program_entry();

[[nodiscard]] common::Result<nlohmann::json> qf_mxf_default();
[[nodiscard]] common::Result<std::string> qf_mxf_claim(const std::optional<std::string>& answer);
[[nodiscard]] common::Result<nlohmann::json> qf_default_for_camera_files();

CommandResult mxf_default_command(const CommandArgs& args);
void mxf_claim_command(const CommandArgs& args, Responder respond);
CommandResult default_for_camera_files_command(const CommandArgs& args);

}  // namespace app
