#include "app/settings.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "common/json_text.h"
#include "common/replace_file.h"
#include "common/text.h"
#include "platform/paths.h"

namespace app {
namespace {

std::mutex store_mutex;                      // one writer at a time: read, change, write
std::mutex applier_mutex;
std::function<void(Theme)> theme_applier;    // guarded by applier_mutex

}  // namespace

Theme theme_from_word(const std::string& word) {
    if (word == "light") return Theme::light;
    if (word == "dark") return Theme::dark;
    return Theme::system;
}

common::Result<std::filesystem::path> store_path() {
    std::filesystem::path folder = TRY(platform::app_data_folder());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return common::fail(common::os_error_text(ec.value()));
    return folder / "state.json";
}

nlohmann::json store_read() {
    auto path = store_path();
    if (!path) return nlohmann::json::object();
    std::ifstream in(*path, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto value = common::parse_json_text(buffer.str());
    if (!value || !value->is_object()) return nlohmann::json::object();
    return *value;
}

common::Result<void> store_put(const std::string& key, const std::optional<nlohmann::json>& value) {
    std::lock_guard lock(store_mutex);
    nlohmann::json store = store_read();
    if (key == "theme") {
        std::string word = value && value->is_string() ? value->get<std::string>() : "system";
        std::lock_guard applier_lock(applier_mutex);
        if (theme_applier) theme_applier(theme_from_word(word));
    }
    if (value) store[key] = *value;
    else store.erase(key);
    std::filesystem::path path = TRY(store_path());
    std::filesystem::path tmp = path;
    tmp.replace_filename("state.json.tmp");
    return common::replace_file(path, tmp, store.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void set_theme_applier(std::function<void(Theme)> applier) {
    std::lock_guard lock(applier_mutex);
    theme_applier = std::move(applier);
}

CommandResult store_get_command(const CommandArgs& args) {
    nlohmann::json store = store_read();
    auto it = store.find(args.text("key"));
    return Reply::json(it == store.end() ? nlohmann::json() : *it);
}

CommandResult store_set_command(const CommandArgs& args) {
    TRY(store_put(args.text("key"), args.opt_json("value")));
    return Reply::null();
}

}  // namespace app
