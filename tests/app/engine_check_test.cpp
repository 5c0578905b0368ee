/*
 * Tests the --engine-check mode. has_engine_check_switch looks for the exact switch among the
 * arguments. engine_check_report renders the engine info, or the refusal, as one JSON line. Two
 * tests run the built program through the shell to check its real report and exit status.
 */
#include "app/engine_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace app {
namespace {

struct Outcome {
    std::string out;
    int status;
};

// Runs QF_PROGRAM through popen with an environment prefix and arguments, discarding stderr. It
// returns stdout together with the exit code, or -1 when the program did not exit normally.
Outcome run_program(const std::string& prefix, const std::string& args) {
    std::string command = prefix + " '" QF_PROGRAM "' " + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    int status = pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Any argument, argv[0] included, that equals --engine-check exactly turns the mode on. A case
// change, a value, a suffix or a leading space does not.
TEST(EngineCheck, SwitchIsExactAndWhole) {
    struct Case {
        std::vector<const char*> args;
        bool expected;
    } cases[] = {
        {{"quillfen-desktop", "--engine-check"}, true},
        {{"quillfen-desktop", "x", "--engine-check", "--engine-check"}, true},
        {{"--engine-check"}, true},  // the program path counts too
        {{"quillfen-desktop", "--ENGINE-CHECK"}, false},
        {{"quillfen-desktop", "--engine-check=1"}, false},
        {{"quillfen-desktop", "--engine-checks"}, false},
        {{"quillfen-desktop", " --engine-check"}, false},
        {{"quillfen-desktop"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
        EXPECT_EQ(has_engine_check_switch(c.args), c.expected);
    }
}

// Keys come out sorted and the whisper string passes through as given. On failure, ffmpeg and
// licence are null, lgpl is false and why holds the message.
TEST(EngineCheck, ReportKeysInOrder) {
    EXPECT_EQ(engine_check_report(engine::EngineInfo{"5.1.9", "LGPL version 2.1 or later"},
                                  "whisper.cpp 1.9.1"),
              R"({"ffmpeg":"5.1.9","lgpl":true,"licence":"LGPL version 2.1 or later",)"
              R"("whisper":"whisper.cpp 1.9.1","why":null})");
    EXPECT_EQ(engine_check_report(std::unexpected(std::string("refused: x")), "whisper.cpp "),
              R"({"ffmpeg":null,"lgpl":false,"licence":null,"whisper":"whisper.cpp ","why":"refused: x"})");
}

TEST(EngineCheck, ProgramReportsTheLinkedLgplBuild) {
    Outcome o = run_program("", "--engine-check --other");
    ASSERT_EQ(o.status, 0) << o.out;
    ASSERT_EQ(o.out.back(), '\n');
    // The first newline must be the last character, so the report is exactly one line.
    ASSERT_EQ(o.out.find('\n'), o.out.size() - 1) << "one line";
    auto report = nlohmann::json::parse(o.out);
    EXPECT_EQ(report["lgpl"], true);
    EXPECT_TRUE(report["why"].is_null());
    EXPECT_TRUE(report["ffmpeg"].get<std::string>().starts_with("5.1"));
    EXPECT_TRUE(report["whisper"].get<std::string>().starts_with("whisper.cpp 1.9.1"));
}

TEST(EngineCheck, ProgramRefusesDebiansGplLibraries) {
    const char* debian = "/usr/lib/x86_64-linux-gnu/libavcodec.so.59";
    // The test is skipped when the distribution's libavcodec is not on disk.
    if (FILE* f = fopen(debian, "rb")) fclose(f);
    else GTEST_SKIP() << "Debian's FFmpeg libraries are not installed";
    // Pointing the loader at the distribution's library directory makes the program load that
    // FFmpeg. The program must refuse it and exit with 1, but still print a full report.
    Outcome o = run_program("LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu", "--engine-check");
    EXPECT_EQ(o.status, 1) << o.out;
    auto report = nlohmann::json::parse(o.out);
    EXPECT_EQ(report["lgpl"], false);
    EXPECT_TRUE(report["ffmpeg"].is_null());
    EXPECT_TRUE(report["licence"].is_null());
    EXPECT_TRUE(report["why"].get<std::string>().starts_with(
        "refused: FFmpeg was configured with GPL or non-free parts: "));
    EXPECT_TRUE(report["whisper"].get<std::string>().starts_with("whisper.cpp "));
}

}  // namespace
}  // namespace app
