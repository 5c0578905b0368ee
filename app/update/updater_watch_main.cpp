// quillfen-update-watch ROOT PROGRAM SECONDS, standard input a pipe from the old program;
// quillfen-update-watch --started PID ROOT PROGRAM SECONDS, standard input a pipe from the new program PID.
#include <charconv>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

#include "app/update/updater_watch.h"

namespace {

std::optional<int> positive(std::string_view text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    std::span<char*> args(argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0));
    std::optional<int> started;
    bool usable = true;
    if (args.size() == 5 && std::string_view(args[0]) == "--started") {
        started = positive(args[1]);
        usable = started.has_value();
        args = args.subspan(2);
    }
    auto seconds = args.size() == 3 ? positive(args[2]) : std::nullopt;
    if (!usable || !seconds) {
        std::fputs("usage: quillfen-update-watch [--started PID] ROOT PROGRAM SECONDS\n", stderr);
        return 2;
    }
    return app::watch_update({args[0], args[1], std::chrono::seconds(*seconds),
                               started ? std::optional<pid_t>(*started) : std::nullopt});
}
