/*
 * Builds the about panel's reply: the version from the app context, a fixed list of native engines
 * with build-time versions, and the "crates" and "npm" members copied from a licence document in
 * JSON. The two commands send the version text and that reply.
 */
#include "app/desktop/about.h"

#include "common/json_text.h"
#include "config/app_context.h"

namespace app {
namespace about_data {
extern const char* const licence_document;
extern const char* const ffmpeg_version;
extern const char* const whisper_version;
}  // namespace about_data

std::string program_version() { return config::app_context().version.text(); }

std::string_view licence_document() { return about_data::licence_document; }

nlohmann::json about_reply(std::string_view document) {
    auto parsed = common::parse_json(document);
    // An unparsable document becomes null, and member gives null unless the document is an object
    // holding that name, so a bad document still yields a full reply.
    nlohmann::json doc = parsed ? *std::move(parsed) : nlohmann::json();
    auto member = [&](const char* name) {
        return doc.is_object() && doc.contains(name) ? doc[name] : nlohmann::json();
    };
    nlohmann::json native = nlohmann::json::array();
    native.push_back({{"n", "FFmpeg"}, {"v", about_data::ffmpeg_version}, {"l", "LGPL-2.1-or-later"}});
    native.push_back({{"n", "whisper.cpp and ggml"}, {"v", about_data::whisper_version}, {"l", "MIT"}});
    nlohmann::json reply = nlohmann::json::object();
    reply["version"] = program_version();
    reply["native"] = std::move(native);
    reply["crates"] = member("crates");
    reply["npm"] = member("npm");
    return reply;
}

CommandResult version_command(const CommandArgs&) { return Reply::json(program_version()); }

CommandResult about_command(const CommandArgs&) { return Reply::json(about_reply(licence_document())); }

}  // namespace app
