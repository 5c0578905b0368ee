#include "engine/commands/engine_commands.h"

#include "engine/peaks.h"
#include "engine/sound_check.h"
#include "engine/still.h"

namespace app {

CommandResult peaks_command(const CommandArgs& args) {
    // The peaks arrive as finished JSON text: floats in their shortest form.
    return reply_json_text(engine::qf_peaks(args.text("path"), args.opt_u32("n")));
}

CommandResult still_command(const CommandArgs& args) {
    auto bytes = engine::qf_still(args.text("path"), args.opt_number("at"));
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return Reply::raw(std::string(bytes->begin(), bytes->end()));
}

CommandResult sound_command(const CommandArgs& args) {
    // Runs here in the command's own task, holding its worker until done.
    auto text = engine::qf_sound(args.text("path"), args.opt_u32("channel"), args.opt_boolean("encode"));
    if (!text) return std::unexpected(std::move(text).error());
    return Reply::json_text(*std::move(text));
}

}  // namespace app
