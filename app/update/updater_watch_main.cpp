// quillfen-update-watch ROOT PROGRAM SECONDS, standard input a pipe from the old program.
#include <charconv>
#include <cstdio>
#include <string_view>

#include "app/update/updater_watch.h"

int main(int argc, char** argv) {
    int seconds = 0;
    std::string_view text = argc == 4 ? argv[3] : "";
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (argc != 4 || error != std::errc() || end != text.data() + text.size() || seconds <= 0) {
        std::fputs("usage: quillfen-update-watch ROOT PROGRAM SECONDS\n", stderr);
        return 2;
    }
    return app::watch_update({argv[1], argv[2], std::chrono::seconds(seconds)});
}
