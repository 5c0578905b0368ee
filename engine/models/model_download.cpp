/*
 * Downloads a speech model over HTTP or HTTPS into a ".part" file beside its final name, resuming
 * from the part's size with a byte range, then checks its SHA-256 digest and renames it into
 * place. prepare_model picks a model and fetches only when the choice has no path. fetch_model
 * fills one Fetch that curl's body and transfer callbacks share: the body callback opens the part
 * file when the first piece arrives, writes every piece and reports progress, and either callback
 * turns the stop flag into an error. The first error kept in the Fetch wins over curl's own code.
 */
#include "engine/models/model_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "app/events.h"
#include "common/text.h"
#include "engine/transcript.h"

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
    // -1 until accept_answer opens the part file; on_body relies on that to run accept_answer
    // exactly once.
    int fd = -1;
    // Bytes the part file holds, resumed ones included; compared with spec.size once the transfer
    // ends.
    uint64_t done = 0;
    Clock::time_point started, last_report;
    std::optional<std::string> error;  // remembered; ends the transfer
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
    // Appending keeps the resumed bytes, truncating drops them: a 40 MB part answered by 200
    // instead of 206 gets offset 0 and is rewritten from its start.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (f.offset > 0 ? O_APPEND : O_TRUNC);
    f.fd = ::open(f.part.c_str(), flags, 0666);
    if (f.fd < 0) {
        f.error = common::os_error_text(errno);
        return false;
    }
    // done starts at the offset so progress covers the whole file, while the speed below counts
    // only this transfer's bytes.
    f.done = f.offset;
    f.started = Clock::now();
    f.last_report = f.started - std::chrono::seconds(1);  // the first piece is reported at once
    return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& f = *static_cast<Fetch*>(user);
    size_t length = size * count;
    // Returning 0 makes curl end the transfer with a write error, which fetch_model then ignores
    // in favour of the remembered message.
    if (f.fd < 0 && !f.error && !accept_answer(f)) return 0;
    if (f.error) return 0;
    if (f.stop->load()) {
        f.error = "stopped";
        return 0;
    }
    // write may take only part of the buffer, so it loops; an interrupted call is retried.
    for (size_t written = 0; written < length;) {
        ssize_t n = ::write(f.fd, data + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            f.error = common::os_error_text(errno);
            return 0;
        }
        written += static_cast<size_t>(n);
    }
    f.done += length;
    auto now = Clock::now();
    if (now - f.last_report >= std::chrono::milliseconds(200)) {
        f.last_report = now;
        // Speed is done minus offset over the elapsed seconds, held at 0.001 or more so it stays
        // finite.
        double secs = std::max(std::chrono::duration<double>(now - f.started).count(), 0.001);
        emit_model_progress(*f.path_text, {f.spec->id, "downloading", f.done, f.spec->size,
                                           static_cast<double>(f.done - f.offset) / secs});
    }
    return length;
}

// A stop also ends a stalled wait for the next piece.
int on_transfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& f = *static_cast<Fetch*>(user);
    if (f.stop->load() && !f.error) f.error = "stopped";
    // Nonzero makes curl abort the transfer; a cause set earlier by on_body is kept.
    return f.error ? 1 : 0;
}

std::string curl_text(CURLcode code, const char* buffer) {
    // The error buffer is empty unless curl filled it with a more specific message.
    return buffer[0] ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

}  // namespace

nlohmann::json model_progress_payload(const std::string& path, const ModelProgress& progress) {
    // A total of 0 divides by 1 instead.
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

common::Result<fs::path> fetch_model(const fs::path& folder, const engine::ModelSpec& spec,
                                     const std::string& path_text, const std::atomic<bool>& stop) {
    auto ready = [&] { emit_model_progress(path_text, {spec.id, "ready", spec.size, spec.size, 0}); };
    // An installed model is reported ready and used without a fetch.
    if (auto installed = engine::model_installed(folder, spec)) {
        ready();
        return *installed;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return common::fail(folder.string(), common::os_error_text(ec.value()));

    Fetch f;
    f.spec = &spec;
    f.path_text = &path_text;
    f.stop = &stop;
    fs::path model = folder / spec.file;
    f.part = folder / (spec.file + ".part");
    struct stat status {};
    // A part no larger than the model is resumed from its size; a larger one keeps offset 0, so
    // the full answer truncates it.
    if (::stat(f.part.c_str(), &status) == 0 && static_cast<uint64_t>(status.st_size) <= spec.size)
        f.offset = static_cast<uint64_t>(status.st_size);

    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return common::fail("the HTTP client could not be made");
    f.easy = easy.get();
    // curl writes its message here during curl_easy_perform, so the buffer must live until that
    // returns.
    char errors[CURL_ERROR_SIZE] = {};
    std::string range = fmt::format("{}-", f.offset);
    curl_easy_setopt(f.easy, CURLOPT_URL, spec.url.c_str());
    // Only HTTP and HTTPS are allowed, both for the first request and for every redirect.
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
    // Turns the transfer callback on, so on_transfer can end a stalled wait when stop is set.
    curl_easy_setopt(f.easy, CURLOPT_NOPROGRESS, 0L);

    CURLcode code = curl_easy_perform(f.easy);
    // Only when no callback gave a cause: status 0 means no answer came, a non-2xx status is
    // reported as such, and a 2xx one means the body broke off and the part can be resumed.
    if (!f.error && code != CURLE_OK) {
        long status_code = 0;
        curl_easy_getinfo(f.easy, CURLINFO_RESPONSE_CODE, &status_code);
        if (status_code == 0)
            f.error = "the model could not be fetched: " + curl_text(code, errors);
        else if (status_code < 200 || status_code > 299)
            f.error = fmt::format("the model could not be fetched: HTTP {}", status_code);
        else
            f.error = "the download broke off (" + curl_text(code, errors) + ") — try again to carry on";
    }
    // Without a body on_body never ran, so the status check and the opening of the part file
    // happen here instead.
    if (!f.error && f.fd < 0) accept_answer(f);  // an empty body still answers and truncates
    if (f.fd >= 0) {
        ::fsync(f.fd);  // best effort: the digest below reads what was written either way
        ::close(f.fd);
    }
    if (f.error) return common::fail(*f.error);
    // Catches a transfer that ended early without an error, leaving the part for the next try to
    // resume.
    if (f.done != spec.size)
        return common::fail(
            fmt::format("the download stopped at {} of {} bytes — try again to carry on", f.done, spec.size));

    emit_model_progress(path_text, {spec.id, "checking", f.done, spec.size, 0});
    std::string digest = TRY(engine::hash_model_file(f.part));
    // A mismatch deletes the part, since resuming it would keep the bad bytes.
    if (digest != spec.sha256) {
        fs::remove(f.part, ec);
        return common::fail(
            "the downloaded model is not the published file (its checksum differs) — it was deleted; try again");
    }
    // The final name appears only after the digest matched.
    if (::rename(f.part.c_str(), model.c_str()) != 0) return common::fail(common::os_error_text(errno));
    if (!engine::model_installed(folder, spec)) return common::fail("the model could not be checked");
    ready();
    return model;
}

common::Result<engine::ModelChoice> prepare_model(const std::string& path_text,
                                                  const std::optional<std::string>& model_id,
                                                  const std::atomic<bool>& stop) {
    fs::path folder = TRY(engine::models_dir());
    engine::ModelChoice choice = engine::choose_model(folder, model_id, engine::measured_large_factor(folder));
    // A choice with a path is already on disk; otherwise its spec is fetched and the path filled
    // in.
    if (choice.path) return choice;
    choice.path = TRY(fetch_model(folder, choice.spec, path_text, stop));
    return choice;
}

}  // namespace app
