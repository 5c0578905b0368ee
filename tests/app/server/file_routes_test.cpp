/*
 * Checks the file-serving helpers directly, with no server running: the Range parser, media types
 * by extension, publishing files as media URLs, clip lookup in saved projects, and ServedFile's
 * reads. Each test walks a table of inputs and compares exact results. The media-URL tests share a
 * fixture that sets a media base and a scratch file and removes both afterwards.
 */
#include "app/server/file_routes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/server/media_base.h"
#include "scratch.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Worked cases: no header gives the whole file with partial false; "bytes=500-2000" of 1000 clamps
// last to 999, so length is 999-500+1=500; "bytes=-100" is the last 100 bytes, 900 to 999; a
// suffix longer than the file gives all 1000 bytes yet stays partial; "bytes=1000-" starts past
// the last byte and is refused; a position beyond uint64_t's range is refused, not wrapped.
TEST(FileRoutes, RangeRules) {
    struct Case {
        std::optional<std::string> range;
        uint64_t size;
        std::optional<AnsweredRange> expected;  // none: 416
    } cases[] = {
        {std::nullopt, 1000, AnsweredRange{0, 999, 1000, false}},
        {"bytes=0-", 1000, AnsweredRange{0, 999, 1000, true}},
        {"bytes=0-0", 1000, AnsweredRange{0, 0, 1, true}},
        {"bytes=500-2000", 1000, AnsweredRange{500, 999, 500, true}},
        {"bytes=-100", 1000, AnsweredRange{900, 999, 100, true}},
        {"bytes=-5000", 1000, AnsweredRange{0, 999, 1000, true}},
        {"bytes=-1000", 1000, AnsweredRange{0, 999, 1000, true}},
        // Several ranges: the whole file; empty list elements do not count.
        {"bytes=0-99,200-299", 1000, AnsweredRange{0, 999, 1000, false}},
        {"bytes=0-0, -1", 1000, AnsweredRange{0, 999, 1000, false}},
        {"bytes=0-9,", 1000, AnsweredRange{0, 9, 10, true}},
        {"bytes=, ,0-9", 1000, AnsweredRange{0, 9, 10, true}},
        {"bytes=,", 1000, std::nullopt},
        {"bytes= 0-9", 1000, AnsweredRange{0, 9, 10, true}},
        // The unit without regard to case; positions are digits alone.
        {"BYTES=0-1", 1000, AnsweredRange{0, 1, 2, true}},
        {"Bytes=0-9", 1000, AnsweredRange{0, 9, 10, true}},
        {"bytes=+1-+2", 1000, std::nullopt},
        {"bytes=1-+2", 1000, std::nullopt},
        {" bytes=+5-6 ", 1000, std::nullopt},
        {"bytes=-+5", 1000, std::nullopt},
        {"bytes=999-999", 1000, AnsweredRange{999, 999, 1, true}},
        {"bytes=-0", 1000, std::nullopt},
        {"bytes=1000-", 1000, std::nullopt},
        {"bytes=5-3", 1000, std::nullopt},
        {"bytes=a-b", 1000, std::nullopt},
        {"items=0-9", 1000, std::nullopt},
        {"bytes=5", 1000, std::nullopt},
        {"bytes=-", 1000, std::nullopt},
        {"bytes=+-5", 1000, std::nullopt},
        {"bytes=0 - 9", 1000, std::nullopt},
        {"bytes=0-18446744073709551616", 1000, std::nullopt},
        {"", 1000, std::nullopt},
        {std::nullopt, 0, AnsweredRange{0, 0, 0, false}},
        {"bytes=0-", 0, std::nullopt},
        {"bytes=-5", 0, std::nullopt},
    };
    // With size 0 no byte exists, so every Range header, even "bytes=0-", is refused, while no
    // header still answers an empty whole file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.value_or("(none)") + " of " + std::to_string(c.size));
        auto got = answered_range(c.range, c.size);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->first, c.expected->first);
        EXPECT_EQ(got->last, c.expected->last);
        EXPECT_EQ(got->length, c.expected->length);
        EXPECT_EQ(got->partial, c.expected->partial);
    }
}

// The type follows only the final extension of the last path component, compared without case, so
// ".tar.gz", a bare "clip.", a dotted folder and an unknown ".mxf" all fall back to
// application/octet-stream.
TEST(FileRoutes, MediaTypes) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/a/clip.mp4", "video/mp4"},        {"/a/CLIP.MP4", "video/mp4"},
        {"x.m4v", "video/mp4"},              {"x.MoV", "video/quicktime"},
        {"x.webm", "video/webm"},            {"x.wav", "audio/wav"},
        {"x.bwf", "audio/wav"},              {"x.mp3", "audio/mpeg"},
        {"x.m4a", "audio/mp4"},              {"x.jpg", "image/jpeg"},
        {"x.JPEG", "image/jpeg"},            {"x.png", "image/png"},
        {"x.tar.gz", "application/octet-stream"},
        {"/a/b.mp4/clip", "application/octet-stream"},  // the dot in the folder counts
        {"clip", "application/octet-stream"},
        {"clip.", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"x.mxf", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mime_for_path(c.path), c.type);
    }
}

class MediaUrl : public testing::Test {
protected:
    // Each test gets a real file to publish, because qf_media_url refuses paths with no file
    // behind them, and a non-empty media base, without which it answers with the server error.
    void SetUp() override {
        m_folder = testing_scratch::scratch_folder("media-url");
        m_file = (m_folder / "clip.mov").string();
        std::ofstream(m_file) << "data";
        set_media_base("http://127.0.0.1:5/tok/");
    }
    void TearDown() override {
        set_media_base("");
        fs::remove_all(m_folder);
    }

    fs::path m_folder;
    std::string m_file;
};

// The URL is the base, "f/" and a 32-character id after the last slash; served_file_path maps that
// id back to the exact path text. Ids follow the text given: "folder/./clip.mov" names the same
// file yet gets a new id.
TEST_F(MediaUrl, SamePathKeepsItsIdAndAnotherTextGetsAnother) {
    auto first = qf_media_url(m_file);
    auto again = qf_media_url(m_file);
    auto other = qf_media_url((m_folder / "." / "clip.mov").string());
    ASSERT_TRUE(first && again && other);
    std::string url = first->get<std::string>();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:5/tok/f/")) << url;
    std::string id = url.substr(url.rfind('/') + 1);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(served_file_path(id), m_file);
    EXPECT_EQ(*again, *first);
    EXPECT_NE(*other, *first);
}

TEST_F(MediaUrl, RefusesWhatIsNoFileAndAServerThatIsNotUp) {
    struct Case {
        std::string path;
        const char* error;
    } cases[] = {
        {m_folder.string(), "that file isn't there"},
        {"", "that file isn't there"},
        {(m_folder / "missing.mov").string(), "that file isn't there"},
        {std::string("clip\0.mov", 9), "that file isn't there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto url = qf_media_url(c.path);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error(), c.error);
    }
    // With the base cleared, the real file and the empty path both get the server error, so the
    // base is checked before the path.
    set_media_base("");
    for (const std::string& path : {m_file, std::string()}) {
        auto url = qf_media_url(path);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error(), "the media server isn't up yet");
    }
}

// Projects are read under XDG_DATA_HOME, pointed at a scratch folder here. In p1 only clips 0 and
// 4 are objects with a string "path"; a numeric path, an object without one, a bare string and an
// index past the end give nullopt.
TEST(FileRoutes, ProjectClipPath) {
    fs::path data = testing_scratch::scratch_folder("clip-path");
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    testing_scratch::save_project(
        data, "p1", R"({"clips":[{"path":"/m/a.mxf"},{"path":7},{"name":"x"},"/m/b.mxf",{"path":"/m/c.mxf"}]})");
    testing_scratch::save_project(data, "p2", R"({"clips":{"0":{"path":"/m/a.mxf"}}})");
    testing_scratch::save_project(data, "p.1", R"({"clips":[{"path":"/m/a.mxf"}]})");
    testing_scratch::save_project(data, "p4", R"([{"clips":[{"path":"/m/a.mxf"}]}])");
    testing_scratch::save_project(data, "p5", R"({"clips":[{"path":"/m/a.mxf"})");
    EXPECT_EQ(project_clip_path("p1", 0), "/m/a.mxf");
    EXPECT_EQ(project_clip_path("p1", 4), "/m/c.mxf");
    for (uint64_t n : {1, 2, 3, 5}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(project_clip_path("p1", n), std::nullopt);
    }
    EXPECT_EQ(project_clip_path("p1", UINT64_MAX), std::nullopt);
    // These fail as a whole: clips as an object (p2), no such project (p3), a top-level array
    // (p4), cut-off JSON (p5), and ids that are empty, contain a dot or climb with "..", even
    // though a file exists for "p.1".
    for (const char* id : {"p2", "p3", "p.1", "p4", "p5", "", "../p1"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(project_clip_path(id, 0), std::nullopt);
    }
    unsetenv("XDG_DATA_HOME");
    fs::remove_all(data);
}

TEST(FileRoutes, ServedFileReadsExactRanges) {
    fs::path folder = testing_scratch::scratch_folder("served-file");
    std::string bytes(300000, '\0');
    // i*7 mod 256 changes at every step because 7 is odd, so a read from any offset that is not a
    // multiple of 256 would not match.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::ofstream((folder / "a.bin").string(), std::ios::binary) << bytes;
    EXPECT_FALSE(ServedFile::open((folder / "missing.bin").string()));
    EXPECT_FALSE(ServedFile::open(folder.string()));  // a folder is no file to serve
    auto file = ServedFile::open((folder / "a.bin").string());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), bytes.size());

    std::string got(bytes.size() - 1000, '\0');
    ASSERT_TRUE(file->read_at(1000, got));
    EXPECT_EQ(got, bytes.substr(1000));
    // Past the end of the file: it ended early.
    std::string past(10, '\0');
    // Only 5 bytes remain past size-5, fewer than the 10 asked for, so read_at reports failure;
    // read_cached below returns those 5 instead.
    EXPECT_FALSE(file->read_at(bytes.size() - 5, past));

    // What the page cache holds, read without waiting; the rest is read_at's.
    std::string cached(bytes.size(), '\0');
    EXPECT_EQ(file->read_cached(0, cached), bytes.size());
    EXPECT_EQ(cached, bytes);
    EXPECT_EQ(file->read_cached(bytes.size() - 5, past), 5u);

    // Opened at once once open has met this file system; never what open refuses.
    auto again = ServedFile::open_cached((folder / "a.bin").string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), bytes.size());
    // A FIFO exists on disk but is no regular file, so open_cached must refuse it along with the
    // missing path and the folder.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    for (const fs::path& refused : {folder / "missing.bin", folder, folder / "pipe"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(ServedFile::open_cached(refused.string()));
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace app
