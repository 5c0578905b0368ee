#include "app/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/json.h"
#include "common/text.h"
#include "platform/paths.h"

namespace app {
namespace {

std::mutex store_mutex;                      // one writer at a time: read, change, write
std::mutex applier_mutex;
std::function<void(Theme)> theme_applier;    // guarded by applier_mutex

common::Result<void> write_whole(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::path tmp = path;
    tmp.replace_filename("state.json.tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return common::fail(common::os_error_text(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return common::fail(common::os_error_text(code));
        }
        done += static_cast<size_t>(n);
    }
    // Synced before the rename, so a crash leaves the old file or the whole new one.
    if (::fsync(fd) != 0) {
        int code = errno;
        ::close(fd);
        return common::fail(common::os_error_text(code));
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return common::fail(common::os_error_text(errno));
    return {};
}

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
    auto value = common::parse_json(buffer.str());
    if (!value || !value->is_object()) return nlohmann::json::object();
    return *std::move(value);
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
    return write_whole(path, common::dump_json(store));
}

void set_theme_applier(std::function<void(Theme)> applier) {
    std::lock_guard lock(applier_mutex);
    theme_applier = std::move(applier);
}

}  // namespace app

namespace app {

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
