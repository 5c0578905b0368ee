#include "app/desktop/file_claims.h"

#include <filesystem>

#include "app/settings.h"
#include "app/update/updater_tree.h"
#include "common/text.h"
#include "config/app_context.h"
#include "platform/default_apps.h"
#include "platform/main_thread.h"

namespace app {
namespace {

constexpr const char* not_accepted =
    "the system didn't accept the change. In your file manager: Properties of an MXF file, Open With Quillfen, "
    "then Set as Default.";

const std::string& ours() { return config::app_context().identifier; }

// Claims a kind for the program; its desktop entry must exist first.
bool claim(const std::string& type) {
    if (!install_program_entry()) return false;
    return platform::set_default_app_for_type(type, ours()).has_value();
}

}  // namespace

std::string claim_plan(const std::optional<std::string>& holder, const std::string& ours, bool asked) {
    std::string trimmed = holder ? std::string(common::trim_space(*holder)) : "";
    if (trimmed.empty()) return "take";
    if (common::equal_ignoring_ascii_case(trimmed, ours)) return "keep";
    return asked ? "keep" : "ask";
}

common::Result<void> install_program_entry() {
    // The installed program's current path, not /proc/self/exe: that names a
    // deleted file once an update replaced the tree.
    std::filesystem::path program = program_path();
    if (program.empty()) return common::fail("the program's path", "unknown");
    // The tree's icon through the same path, so an update keeps it current.
    std::filesystem::path icon =
        program.parent_path().parent_path() / "share" / "icons" / "hicolor" / "128x128" / "apps" / (ours() + ".png");
    std::error_code error;
    if (!std::filesystem::is_regular_file(icon, error)) icon.clear();
    TRY(platform::install_desktop_entry(
        {ours(), "Quillfen", program, {"x-scheme-handler/quillfen", "application/mxf", "video/mp2t"}, icon}));
    // Deep links: a failure here costs only them, not the file kinds.
    (void)platform::claim_url_scheme("quillfen", ours());
    return {};
}

// GIO's application cache lives on the main thread: its calls go there, and
// the settings file, which may wait for another process, stays off it.
common::Result<nlohmann::json> qf_mxf_default() {
    auto holder = platform::call_on_main([]() -> common::Result<std::optional<std::string>> {
        auto type = platform::content_type_of_extension("mxf");
        if (!type) return common::fail("no type for mxf");
        return platform::default_app_for_type(*type);
    });
    if (!holder) return common::fail(holder.error());
    nlohmann::json store = store_read();
    auto it = store.find("mxfAsked");
    bool asked = it != store.end() && it->is_boolean() && it->get<bool>();
    const std::optional<std::string>& held = *holder;
    return nlohmann::json{
        {"asked", asked},
        {"dev", false},
        {"holder", held ? nlohmann::json(*held) : nlohmann::json()},
        {"ours", ours()},
        {"plan", claim_plan(held, ours(), asked)},
        {"platform", "linux"},
        {"quillfen", held && common::equal_ignoring_ascii_case(common::trim_space(*held), ours())},
    };
}

namespace {

// The claim once "mxfAsked" is stored.
common::Result<std::string> claim_mxf(const std::optional<std::string>& answer) {
    if (answer == "later") return std::string("later");
    return platform::call_on_main([]() -> common::Result<std::string> {
        auto type = platform::content_type_of_extension("mxf");
        if (!type) return common::fail("the system has no type for MXF");
        if (!claim(*type)) return common::fail(not_accepted);
        return std::string("claimed");
    });
}

}  // namespace

common::Result<std::string> qf_mxf_claim(const std::optional<std::string>& answer) {
    (void)store_put("mxfAsked", true);  // asked, whatever the answer; a failed save is ignored
    return claim_mxf(answer);
}

common::Result<nlohmann::json> qf_default_for_camera_files() {
    return platform::call_on_main([]() -> common::Result<nlohmann::json> {
        nlohmann::json accepted = nlohmann::json::array();
        for (const char* extension : {"mxf", "mts", "m2ts"}) {
            auto type = platform::content_type_of_extension(extension);
            if (type && claim(*type)) accepted.push_back(extension);
        }
        if (accepted.empty()) return common::fail(not_accepted);
        return accepted;
    });
}

CommandResult mxf_default_command(const CommandArgs&) { return Reply::json(TRY(qf_mxf_default())); }

// The settings file may wait for another process: the claim goes on from the
// settings' thread, and the page's other calls answer meanwhile.
void mxf_claim_command(const CommandArgs& args, Responder respond) {
    store_put_queued("mxfAsked", true, [answer = args.opt_text("answer"), respond](common::Result<void>) {
        answer_once(respond, [&](const Responder& once) {
            common::Result<std::string> claimed = claim_mxf(answer);
            if (!claimed) return once(std::unexpected(std::move(claimed).error()));
            once(Reply::json(*claimed));
        });
    });
}

CommandResult default_for_camera_files_command(const CommandArgs&) {
    return Reply::json(TRY(qf_default_for_camera_files()));
}

}  // namespace app
