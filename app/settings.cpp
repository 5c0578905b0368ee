#include "app/settings.h"

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/file_lock.h"
#include "common/json_text.h"
#include "common/read_file.h"
#include "common/replace_file.h"
#include "common/serial_worker.h"
#include "common/text.h"
#include "platform/paths.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex store_mutex;                      // one writer at a time: read, change, write
std::mutex applier_mutex;
std::function<void(Theme)> theme_applier;    // guarded by applier_mutex

std::atomic<Clock::duration> lock_wait{settings_lock_wait};

// The settings' own thread: queued writes and the page's settings calls, in order.
common::SerialWorker& settings_thread() {
    static common::SerialWorker* worker = new common::SerialWorker;  // never destroyed
    return *worker;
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

namespace {

// The store as read for a change: a missing file or content that is not one
// JSON object is the empty object; any other failure to read is an error, so
// that a write never replaces keys it could not see.
common::Result<nlohmann::json> read_for_change() {
    std::filesystem::path path = TRY(store_path());
    auto bytes = common::read_regular_file(path);
    if (!bytes) return common::fail("the settings could not be read", bytes.error());
    if (!*bytes) return nlohmann::json::object();
    auto value = common::parse_json_text(**bytes);
    if (!value || !value->is_object()) return nlohmann::json::object();
    return *value;
}

// The lock of the other processes of the program on this data folder, waited
// for a bounded time (flock itself waits without one): polled, a little less
// often the longer it takes. busy tells that the time ran out.
common::Result<common::FileLock> lock_store(const std::filesystem::path& path, bool& busy) {
    const Clock::time_point deadline = Clock::now() + lock_wait.load();
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        std::optional<common::FileLock> held = TRY(common::FileLock::try_acquire(path));
        if (held) return std::move(*held);
        Clock::time_point now = Clock::now();
        if (now >= deadline) {
            busy = true;
            return common::fail("the settings could not be saved",
                                fmt::format("another process of the program holds {}", path.string()));
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// The store read for a change, and the lock that keeps the other processes of
// the program on this data folder from writing until it is written back:
// otherwise each could write back a store without the other's key.
struct Change {
    common::FileLock lock;
    std::filesystem::path path;
    nlohmann::json store;
};

common::Result<Change> begin_change(bool& busy) {
    std::filesystem::path path = TRY(store_path());
    common::FileLock lock = TRY(lock_store(path.parent_path() / "state.json.lock", busy));
    nlohmann::json store = TRY(read_for_change());
    return Change{std::move(lock), std::move(path), std::move(store)};
}

// store_put, telling in busy whether another process held the lock throughout.
common::Result<void> put(const std::string& key, const std::optional<nlohmann::json>& value, bool& busy) {
    std::lock_guard lock(store_mutex);
    auto change = begin_change(busy);
    if (key == "theme") {  // applied whatever becomes of the write
        std::string word = value && value->is_string() ? value->get<std::string>() : "system";
        std::lock_guard applier_lock(applier_mutex);
        if (theme_applier) theme_applier(theme_from_word(word));
    }
    if (!change) return std::unexpected(std::move(change).error());
    if (value) change->store[key] = *value;
    else change->store.erase(key);
    return common::replace_file(change->path,
                                change->store.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                platform::made_records_folder());
}

// Values of store_put_kept not yet written, by key: the latest of each.
struct Kept {
    std::optional<nlohmann::json> value;
    uint64_t version = 0;  // counts the calls, so a write knows it was overtaken
};
std::mutex kept_mutex;
std::map<std::string, Kept> kept;  // guarded by kept_mutex; a key is here while its write is queued

void write_kept(const std::string& key) {
    settings_thread().post([key] {
        Kept taken;
        {
            std::lock_guard lock(kept_mutex);
            taken = kept.at(key);
        }
        bool busy = false;
        try {
            (void)put(key, taken.value, busy);  // failures other than the lock are dropped
        } catch (...) {
            // Dropped too: the key must leave the list, or no later value of it is written.
        }
        std::lock_guard lock(kept_mutex);
        // Again, behind what was queued meanwhile: the lock may be free by then.
        if (busy || kept.at(key).version != taken.version) return write_kept(key);
        kept.erase(key);
    });
}

bool any_kept() {
    std::lock_guard lock(kept_mutex);
    return !kept.empty();
}

}  // namespace

nlohmann::json store_read() {
    auto store = read_for_change();
    return store ? std::move(*store) : nlohmann::json::object();
}

common::Result<void> store_put(const std::string& key, const std::optional<nlohmann::json>& value) {
    bool busy = false;
    return put(key, value, busy);
}

void store_put_kept(std::string key, std::optional<nlohmann::json> value) {
    std::lock_guard lock(kept_mutex);
    auto [at, added] = kept.try_emplace(key);
    at->second.value = std::move(value);
    ++at->second.version;
    if (added) write_kept(at->first);
}

void store_put_queued(std::string key, std::optional<nlohmann::json> value,
                      std::function<void(common::Result<void>)> done) {
    settings_thread().post([key = std::move(key), value = std::move(value), done = std::move(done)] {
        common::Result<void> written = store_put(key, value);
        if (done) done(std::move(written));
    });
}

void wait_for_queued_settings() {
    do {
        auto reached = std::make_shared<std::promise<void>>();
        std::future<void> done = reached->get_future();
        settings_thread().post([reached] { reached->set_value(); });
        done.wait();
    } while (any_kept());
}

void set_settings_lock_wait_for_tests(std::chrono::milliseconds wait) { lock_wait = wait; }

void set_theme_applier(std::function<void(Theme)> applier) {
    std::lock_guard lock(applier_mutex);
    theme_applier = std::move(applier);
}

void store_get_command(const CommandArgs& args, Responder respond) {
    settings_thread().post([key = args.text("key"), respond = std::move(respond)] {
        answer_once(respond, [&](const Responder& once) {
            nlohmann::json store = store_read();
            auto it = store.find(key);
            once(Reply::json(it == store.end() ? nlohmann::json() : *it));
        });
    });
}

void store_set_command(const CommandArgs& args, Responder respond) {
    settings_thread().post([key = args.text("key"), value = args.opt_json("value"), respond = std::move(respond)] {
        answer_once(respond, [&](const Responder& once) {
            common::Result<void> written = store_put(key, value);
            if (!written) return once(std::unexpected(std::move(written).error()));
            once(Reply::null());
        });
    });
}

}  // namespace app
