#include "engine/transcription/model_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/events.h"
#include "common/file_lock.h"
#include "common/replace_file.h"
#include "common/text.h"
#include "engine/transcription/transcript.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void emit_model_progress(const std::string& path, const ModelProgress& progress) {
    emit_event("qf-transcribe-progress", model_progress_payload(path, progress));
}

// One fetch's state, shared with curl's callbacks.
struct Fetch {
    const engine::ModelSpec* spec = nullptr;
    const std::string* path_text = nullptr;
    const std::atomic<bool>* stop = nullptr;
    CURL* easy = nullptr;
    fs::path part;
    uint64_t offset = 0;  // resumed bytes; 0 once the server sends the whole file
    int fd = -1;
    uint64_t done = 0;
    Clock::time_point started, last_report;
    std::optional<std::string> error;  // remembered; ends the transfer
    bool overlong = false;             // more than the catalogue size came; ends the transfer
    long status = 0;
};

// The final answer's status is known once its body begins (or the transfer ends).
bool accept_answer(Fetch& f) {
    curl_easy_getinfo(f.easy, CURLINFO_RESPONSE_CODE, &f.status);
    if (f.status < 200 || f.status > 299) {
        f.error = fmt::format("the model could not be fetched: HTTP {}", f.status);
        return false;
    }
    if (f.offset > 0 && f.status != 206) f.offset = 0;  // the whole file came back
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (f.offset > 0 ? O_APPEND : O_TRUNC);
    f.fd = ::open(f.part.c_str(), flags, 0666);
    if (f.fd < 0) {
        f.error = common::os_error_text(errno);
        return false;
    }
    struct stat status {};
    if (::fstat(f.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        f.error = "the partial download is not a regular file";
        return false;
    }
    f.done = f.offset;
    f.started = Clock::now();
    f.last_report = f.started - std::chrono::seconds(1);  // the first piece is reported at once
    return true;
}

size_t take_body(char* data, size_t size, size_t count, void* user) {
    auto& f = *static_cast<Fetch*>(user);
    size_t length = size * count;
    if (f.fd < 0 && !f.error && !accept_answer(f)) return 0;
    if (f.error) return 0;
    if (f.stop->load()) {
        f.error = "stopped";
        return 0;
    }
    // The catalogue size and one byte more are enough to know the body is too
    // long; anything past that would only fill the disk.
    size_t keep = static_cast<size_t>(std::min<uint64_t>(length, f.spec->size + 1 - f.done));
    for (size_t written = 0; written < keep;) {
        ssize_t n = ::write(f.fd, data + written, keep - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            f.error = common::os_error_text(errno);
            return 0;
        }
        written += static_cast<size_t>(n);
    }
    f.done += keep;
    if (keep < length) {
        f.overlong = true;
        return 0;
    }
    auto now = Clock::now();
    if (now - f.last_report >= std::chrono::milliseconds(200)) {
        f.last_report = now;
        double secs = std::max(std::chrono::duration<double>(now - f.started).count(), 0.001);
        emit_model_progress(*f.path_text, {f.spec->id, "downloading", f.done, f.spec->size,
                                           static_cast<double>(f.done - f.offset) / secs});
    }
    return length;
}

// Runs inside curl's C frames, which nothing may be thrown through: a throw
// ends the transfer with its text.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto& f = *static_cast<Fetch*>(user);
    try {
        return take_body(data, size, count, user);
    } catch (const std::exception& e) {
        if (!f.error) f.error = std::string("the download failed: ") + e.what();
    } catch (...) {
        if (!f.error) f.error = "the download failed";
    }
    return 0;
}

// A stop also ends a stalled wait for the next piece.
int on_transfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& f = *static_cast<Fetch*>(user);
    if (f.stop->load() && !f.error) f.error = "stopped";
    return f.error ? 1 : 0;
}

std::string curl_text(CURLcode code, const char* buffer) {
    return buffer[0] ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

}  // namespace

nlohmann::json model_progress_payload(const std::string& path, const ModelProgress& progress) {
    double fraction = static_cast<double>(progress.done) / static_cast<double>(progress.total ? progress.total : 1);
    return {{"bytes_per_sec", engine::finite_or_null(progress.bytes_per_sec)},
            {"done", progress.done},
            {"model", progress.model},
            {"path", path},
            {"phase", "model"},
            {"progress", engine::finite_or_null(fraction)},
            {"segments", nlohmann::json::array()},
            {"step", progress.step},
            {"total", progress.total}};
}

namespace {

// The part holds the whole file: the digest decides, and it becomes the model.
common::Result<fs::path> accept_part(const fs::path& folder, const engine::ModelSpec& spec, const fs::path& part,
                                     const std::string& path_text) {
    fs::path model = folder / spec.file;
    emit_model_progress(path_text, {spec.id, "checking", spec.size, spec.size, 0});
    std::string digest = TRY(engine::hash_model_file(part));
    if (digest != spec.sha256) {
        std::error_code ec;
        fs::remove(part, ec);
        return common::fail(
            "the downloaded model is not the published file (its checksum differs) — it was deleted; try again");
    }
    if (::rename(part.c_str(), model.c_str()) != 0) return common::fail(common::os_error_text(errno));
    (void)common::sync_folder(folder);  // best effort: a lost rename only means another download
    engine::stamp_model_verified(folder, spec);  // its digest was checked just above
    emit_model_progress(path_text, {spec.id, "ready", spec.size, spec.size, 0});
    return model;
}

// One fetch into the existing folder, with no other fetch of the model running
// (the other process's may have just installed it).
common::Result<fs::path> fetch_alone(const fs::path& folder, const engine::ModelSpec& spec,
                                     const std::string& path_text, const std::atomic<bool>& stop) {
    if (auto installed = engine::model_installed(folder, spec)) {
        emit_model_progress(path_text, {spec.id, "ready", spec.size, spec.size, 0});
        return *installed;
    }

    Fetch f;
    f.spec = &spec;
    f.path_text = &path_text;
    f.stop = &stop;
    f.part = folder / (spec.file + ".part");
    struct stat status {};
    if (::lstat(f.part.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode)) {
            // A link or anything else left at the name is no download of ours:
            // removed without following it, and the download starts afresh.
            if (::remove(f.part.c_str()) != 0) return common::fail(common::os_error_text(errno));
        } else if (static_cast<uint64_t>(status.st_size) <= spec.size) {
            f.offset = static_cast<uint64_t>(status.st_size);
        }
    }
    // A part that is already whole (the last try ended while checking it) has
    // nothing left to ask for: a range from its end would only be refused.
    if (spec.size > 0 && f.offset == spec.size) return accept_part(folder, spec, f.part, path_text);

    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return common::fail("the HTTP client could not be made");
    f.easy = easy.get();
    char errors[CURL_ERROR_SIZE] = {};
    std::string range = fmt::format("{}-", f.offset);
    curl_easy_setopt(f.easy, CURLOPT_URL, spec.url.c_str());
    curl_easy_setopt(f.easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(f.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(f.easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(f.easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(f.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(f.easy, CURLOPT_ERRORBUFFER, errors);
    if (f.offset > 0) curl_easy_setopt(f.easy, CURLOPT_RANGE, range.c_str());  // "Range: bytes={}-"
    curl_easy_setopt(f.easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(f.easy, CURLOPT_WRITEDATA, &f);
    curl_easy_setopt(f.easy, CURLOPT_XFERINFOFUNCTION, on_transfer);
    curl_easy_setopt(f.easy, CURLOPT_XFERINFODATA, &f);
    curl_easy_setopt(f.easy, CURLOPT_NOPROGRESS, 0L);

    CURLcode code = curl_easy_perform(f.easy);
    if (!f.error && !f.overlong && code != CURLE_OK) {
        long status_code = 0;
        curl_easy_getinfo(f.easy, CURLINFO_RESPONSE_CODE, &status_code);
        bool redirecting = status_code >= 300 && status_code <= 399;
        if (f.fd < 0 && (status_code == 0 || redirecting))  // no answer to take: connection, TLS or redirects
            f.error = "the model could not be fetched: " + curl_text(code, errors);
        else if (status_code < 200 || status_code > 299)
            f.error = fmt::format("the model could not be fetched: HTTP {}", status_code);
        else
            f.error = "the download broke off (" + curl_text(code, errors) + ") — try again to carry on";
    }
    if (!f.error && f.fd < 0) accept_answer(f);  // an empty body still answers and truncates
    if (f.fd >= 0) {
        ::fsync(f.fd);  // best effort: the digest below reads what was written either way
        ::close(f.fd);
    }
    if (f.error) return common::fail(*f.error);
    if (f.done != spec.size)
        return common::fail(
            fmt::format("the download stopped at {} of {} bytes — try again to carry on", f.done, spec.size));
    return accept_part(folder, spec, f.part, path_text);
}

// One download of a model at a time: a later call for the same model waits
// for it and takes its answer.
struct Download {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;                                                  // guarded by mutex
    common::Result<fs::path> result = common::fail("the model download did not finish");  // guarded by mutex
};

std::mutex downloads_mutex;
std::map<fs::path, std::shared_ptr<Download>> downloads;  // by model file; guarded by downloads_mutex
size_t waiting = 0;                                       // guarded by downloads_mutex

// Counts a call as waiting for as long as it lives.
struct Waiting {
    Waiting() {
        std::lock_guard lock(downloads_mutex);
        ++waiting;
    }
    ~Waiting() {
        std::lock_guard lock(downloads_mutex);
        --waiting;
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
};

// The model's download lock, which another process of the program on this
// data folder may hold while it fetches the model: waited for, with a look at
// the stop flag now and then.
common::Result<common::FileLock> lock_download(const fs::path& folder, const engine::ModelSpec& spec,
                                               const std::atomic<bool>& stop) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return common::fail(folder.string(), common::os_error_text(ec.value()));
    const fs::path path = folder / (spec.file + ".lock");
    std::optional<Waiting> counted;
    for (;;) {
        std::optional<common::FileLock> held = TRY(common::FileLock::try_acquire(path));
        if (held) return std::move(*held);
        if (!counted) counted.emplace();
        if (stop.load()) return common::fail("stopped");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// One fetch in this process, holding the model's download lock.
common::Result<fs::path> fetch_locked(const fs::path& folder, const engine::ModelSpec& spec,
                                      const std::string& path_text, const std::atomic<bool>& stop) {
    common::FileLock lock = TRY(lock_download(folder, spec, stop));
    return fetch_alone(folder, spec, path_text, stop);
}

void finish(Download& download, const fs::path& model, const common::Result<fs::path>& result) {
    {
        std::lock_guard lock(downloads_mutex);
        downloads.erase(model);
    }
    {
        std::lock_guard lock(download.mutex);
        download.result = result;
        download.done = true;
    }
    download.finished.notify_all();
}

}  // namespace

common::Result<fs::path> fetch_model(const fs::path& folder, const engine::ModelSpec& spec,
                                     const std::string& path_text, const std::atomic<bool>& stop) {
    fs::path model = folder / spec.file;
    for (;;) {
        std::shared_ptr<Download> download;
        bool first = false;
        {
            std::lock_guard lock(downloads_mutex);
            auto [entry, added] = downloads.try_emplace(model);
            if (added) entry->second = std::make_shared<Download>();
            else ++waiting;
            download = entry->second;
            first = added;
        }
        if (first) {
            common::Result<fs::path> result = common::fail("the model download did not finish");
            try {
                result = fetch_locked(folder, spec, path_text, stop);
            } catch (...) {
                finish(*download, model, result);  // the waiting calls must not wait for ever
                throw;
            }
            finish(*download, model, result);
            return result;
        }

        std::unique_lock lock(download->mutex);
        // The stop flag is a plain flag: look at it now and then while waiting.
        while (!download->done && !stop.load())
            download->finished.wait_for(lock, std::chrono::milliseconds(50));
        common::Result<fs::path> result = download->result;
        bool done = download->done;
        lock.unlock();
        {
            std::lock_guard count_lock(downloads_mutex);
            --waiting;
        }
        if (!done) return common::fail("stopped");
        // The first call's own stop is not this call's answer: carry on from its part.
        if (!result && result.error() == "stopped") continue;
        if (result) emit_model_progress(path_text, {spec.id, "ready", spec.size, spec.size, 0});
        return result;
    }
}

size_t model_download_waiters() {
    std::lock_guard lock(downloads_mutex);
    return waiting;
}

common::Result<engine::ModelChoice> prepare_model(const std::string& path_text,
                                                  const std::optional<std::string>& model_id,
                                                  const std::atomic<bool>& stop) {
    fs::path folder = TRY(engine::models_dir());
    engine::ModelChoice choice = engine::choose_model(folder, model_id, engine::measured_large_factor(folder));
    if (choice.path) return choice;
    choice.path = TRY(fetch_model(folder, choice.spec, path_text, stop));
    return choice;
}

}  // namespace app
