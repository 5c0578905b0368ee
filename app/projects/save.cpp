#include "app/projects/save.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "app/projects/store.h"
#include "app/transfers/download_folder.h"
#include "common/read_file.h"
#include "common/replace_file.h"
#include "common/replaced_file.h"
#include "common/same_file.h"
#include "common/text.h"
#include "engine/cut.h"
#include "engine/job_file.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::mutex dialog_mutex;
SaveDialog installed_dialog;  // guarded by dialog_mutex; empty: the system's dialog

SaveDialogAnswer ask_dialog(const fs::path& folder, const std::string& name) {
    SaveDialog dialog;
    {
        std::lock_guard lock(dialog_mutex);
        dialog = installed_dialog;
    }
    return dialog ? dialog(folder, name) : ask_native_save_dialog(folder, name);
}

// The clip's stored path; none on every failure along the way.
std::optional<std::string> clip_in_project(const std::string& project, uint64_t n) {
    auto record = read_project(project);
    if (!record) return std::nullopt;
    auto clips = record->find("clips");
    if (clips == record->end() || !clips->is_array() || n >= clips->size()) return std::nullopt;
    const json& clip = (*clips)[size_t(n)];
    if (!clip.is_object()) return std::nullopt;
    auto path = clip.find("path");
    if (path == clip.end() || !path->is_string()) return std::nullopt;
    return path->get<std::string>();
}

bool is_regular_file(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// What is at the chosen place already must be a regular file: a link is
// never followed or replaced, and a named pipe (which would hold the call), a
// device or a folder is no place to save to. Nothing there is fine; a place
// that can't be looked at fails when it is written.
common::Result<void> check_destination(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return {};
    return common::fail(not_a_file_text);
}

// Saves to the chosen place through a temporary beside it, renamed over it
// only when whole, so a failed save leaves a file there as it was. A file
// with other names is written in place instead, as cp does: a rename would
// part it from them, and a disk too full for a second copy still takes it.
// fill writes the new content, of `size` bytes, to a descriptor.
common::Result<void> save_to(const std::string& chosen, uint64_t size,
                             const std::function<common::Result<void>(int)>& fill) {
    const fs::path path(chosen);
    // Opened without following a link, and without waiting for a pipe's reader.
    common::OwnedFd there(::open(chosen.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (there.get() < 0 && errno != ENOENT) return common::fail(common::os_error_text(errno));
    if (there.get() >= 0) {
        struct stat status {};
        if (::fstat(there.get(), &status) != 0) return common::fail(common::os_error_text(errno));
        if (!S_ISREG(status.st_mode)) return common::fail(not_a_file_text);
        if (status.st_nlink > 1) return common::overwrite_in_place(there.get(), size, fill);
    }
    engine::JobFile file = TRY(engine::JobFile::create_beside(path));
    TRY(fill(file.fd()));
    return file.publish(path, engine::JobFile::Publish::replace);
}

// Writes every byte.
common::Result<void> write_whole(const std::string& path, std::string_view bytes) {
    return save_to(path, bytes.size(), [bytes](int fd) { return common::write_all(fd, bytes); });
}

// Copies the clip whole, in the kernel.
common::Result<void> copy_whole(const fs::path& clip, const std::string& path) {
    common::OwnedFd from = TRY(common::open_regular(clip));
    struct stat status {};
    if (::fstat(from.get(), &status) != 0) return common::fail(common::os_error_text(errno));
    return save_to(path, uint64_t(status.st_size), [&from](int fd) -> common::Result<void> {
        for (;;) {
            ssize_t n = ::sendfile(fd, from.get(), nullptr, size_t(1) << 30);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return common::fail(common::os_error_text(errno));
            if (n == 0) return {};
        }
    });
}

// The path's last named component, or null (a root or a path ending in "..").
json last_component(const fs::path& path) {
    fs::path last;
    for (const fs::path& part : path)
        if (!part.empty() && part != ".") last = part;
    if (last.empty() || last == ".." || last == path.root_directory()) return nullptr;
    return common::lossy_utf8(last.native());
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

void set_save_dialog(SaveDialog dialog) {
    std::lock_guard lock(dialog_mutex);
    installed_dialog = std::move(dialog);
}

std::optional<std::string> decode_page_base64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    int held = 0;  // characters in the current group
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '=') continue;
        int value = base64_value(c);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | uint32_t(value);
        if (++held == 4) {
            out += char(bits >> 16);
            out += char(bits >> 8);
            out += char(bits);
            bits = 0;
            held = 0;
        }
    }
    if (held == 1) return std::nullopt;
    if (held == 2) out += char(bits >> 4);
    if (held == 3) {
        out += char(bits >> 10);
        out += char(bits >> 2);
    }
    return out;
}

std::string suggested_save_name(std::string name) {
    for (char& c : name)
        if (c == '/' || c == '\\' || c == ':') c = '_';
    return name;
}

common::Result<json> qf_save(const SaveArgs& args) {
    if (args.name.empty()) return json{{"cut", true}, {"save", true}};

    // Every check that can fail is made before the user is asked for a place.
    std::optional<std::string> clip;
    if (args.project && args.n) {
        clip = clip_in_project(*args.project, *args.n);
        if (!clip) return common::fail("That clip isn't in this project.");
    }
    std::optional<std::string> data;
    if (args.data_b64) {
        data = decode_page_base64(*args.data_b64);
        if (!data) return common::fail("That file couldn't be read to save it.");
    } else if (!args.text && !clip) {
        return common::fail("Nothing to save.");
    }
    if (clip) {
        if (!is_regular_file(*clip))
            return common::fail(
                "That clip isn't where it was when the project was saved — put the card back and try again.");
        if (args.a.has_value() != args.b.has_value())
            return common::fail("A part needs an in point and an out point.");
    }

    SaveDialogAnswer answer = ask_dialog(download_folder(), suggested_save_name(args.name));
    if (!answer) return std::unexpected(std::move(answer).error());
    if (!*answer) return json{{"cancelled", true}};
    const std::string& chosen = **answer;

    if (clip && common::is_same_file(*clip, chosen))
        return common::fail("That is the original clip — choose another name. The original is never changed.");
    // One rule for text, data, parts and copies alike.
    TRY(check_destination(chosen));

    if (data || args.text) {
        auto written = write_whole(chosen, data ? *data : *args.text);
        if (!written) return common::fail("couldn't save it there", written.error());
    } else if (args.a && args.b) {
        common::Result<void> cut = common::fail("the cut job did not finish");
        try {
            // The command already runs on the blocking pool: the job runs here.
            cut = engine::cut_job({.clip = *clip, .destination = chosen, .in_point = *args.a,
                                   .out_point = *args.b, .compress = args.compress.value_or(false)});
        } catch (const std::exception& thrown) {
            cut = common::fail("the cut job did not finish", thrown.what());
        }
        if (!cut) return std::unexpected(std::move(cut).error());
    } else {
        auto copied = copy_whole(*clip, chosen);
        if (!copied) return common::fail("couldn't save the copy there", copied.error());
    }

    struct stat status {};
    if (::stat(chosen.c_str(), &status) != 0)
        return common::fail("the saved file can't be read back", common::os_error_text(errno));
    return json{{"bytes", uint64_t(status.st_size)},
                {"name", last_component(chosen)},
                {"ok", true},
                {"path", common::lossy_utf8(chosen)}};
}

CommandResult save_command(const CommandArgs& args) {
    auto saved = qf_save({.name = args.text("name"),
                          .text = args.opt_text("text"),
                          .data_b64 = args.opt_text("dataB64"),
                          .project = args.opt_text("project"),
                          .n = args.opt_unsigned("n"),
                          .a = args.opt_number("a"),
                          .b = args.opt_number("b"),
                          .compress = args.opt_boolean("compress")});
    if (!saved) return std::unexpected(std::move(saved).error());
    return Reply::json(*saved);
}

}  // namespace app
