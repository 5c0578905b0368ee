/*
 * Exercises the preview commands. preview_file_name derives a cache name from a clip's path, size
 * and modification time, and qf_preview_make either encodes the clip into that name or answers
 * with the file already there. The PreviewCommand fixture points XDG_CACHE_HOME at a per-process
 * temporary folder, copies the fixture clip there and records every event. With that setup the
 * tests can check progress events, reuse, stopping, concurrent jobs, the start-up sweep and
 * dispatch through the command table.
 */
#include "engine/commands/preview_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "app/events.h"
#include "common/made_files.h"
#include "engine/commands/job_stop_commands.h"
#include "engine/job_file.h"
#include "engine/job_stops.h"
#include "platform/paths.h"
#include "../media_fixture.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(PreviewFileName, IsXxh64OfPathSizeAndTime) {
    // Expected names from an independent XXH64 (seed 0x7166) of "{path}|{size}|{ms}".
    struct Case {
        std::string path;
        uint64_t size, ms;
        std::string name;
    };
    // Each expected name pins the exact hashed text. The third path carries non-ASCII bytes and a
    // space, and both 123456789012 and 1700000000123 exceed 32 bits.
    const Case cases[] = {
        {"/Volumes/A/clip.mxf", 1048576, 1700000000123, "pv-669f88ce4409e7bf.mp4"},
        {"/x", 0, 0, "pv-5b5e30d4b57d3d9d.mp4"},
        {"/Users/m\xc3\xa9/\xc3\x87" "a va/clip 1.MTS", 123456789012, 0, "pv-bf73b58a3253302e.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(preview_file_name(c.path, c.size, c.ms), c.name);
    }
}

// A fresh cache folder, a copy of a clip, and the events sent.
class PreviewCommand : public testing::Test {
protected:
    void SetUp() override {
        // Naming the folder by process id keeps parallel test processes apart, and remove_all
        // first clears anything an earlier process with the same id left behind.
        m_home = fs::temp_directory_path() / ("qf-cache-" + std::to_string(::getpid()));
        fs::remove_all(m_home);
        fs::create_directories(m_home);
        ::setenv("XDG_CACHE_HOME", (m_home / "cache").c_str(), 1);
        m_clip = (m_home / "clip.mp4").string();
        fs::copy_file(std::string(QF_FIXTURE_DIR) + "/clip.mp4", m_clip);
        // set_event_sink returns the sink it replaces, and TearDown restores it. The lock is there
        // because TwoJobsOfOneClipAtOnce runs two jobs on their own threads at once.
        m_previous = set_event_sink([this](const std::string& name, const std::string& payload) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(name + " " + payload);
        });
    }
    void TearDown() override {
        set_event_sink(m_previous);
        fs::remove_all(m_home);
    }
    // std::exchange leaves an empty vector behind, so each call returns only the events sent since
    // the previous call.
    std::vector<std::string> take_events() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }
    fs::path folder() const { return m_home / "cache" / "app.quillfen.desktop" / "send-proxies"; }

    fs::path m_home;
    std::string m_clip;
    EventSink m_previous;
    std::mutex m_mutex;
    std::vector<std::string> m_events;  // guarded by m_mutex
};

TEST_F(PreviewCommand, ProbeAndMissingClips) {
    // An empty path is a probe: it reports what the engine offers and must not create the cache
    // folder.
    auto probe = qf_preview_make("", "k");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->dump(), R"({"engine":true,"spec":"quick"})");
    EXPECT_FALSE(fs::exists(folder()));
    // A folder and a missing file fail with the same message.
    for (const std::string& path : {m_home.string(), (m_home / "gone.mp4").string()}) {
        SCOPED_TRACE(path);
        auto made = qf_preview_make(path, "k");
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), "that clip isn't where it was");
    }
}

TEST_F(PreviewCommand, MakesOnceAndReusesWhileTheClipIsUnchanged) {
    auto first = qf_preview_make(m_clip, "a");
    ASSERT_TRUE(first) << first.error();
    const fs::path made = (*first)["path"].get<std::string>();
    EXPECT_EQ(made.parent_path(), folder());
    // The length 3 + 16 + 4 is "pv-", sixteen hex digits and ".mp4", the same shape as the names
    // in PreviewFileName.
    EXPECT_EQ(made.filename().string().size(), 3 + 16 + 4u);
    EXPECT_EQ((*first)["reused"], false);
    EXPECT_EQ((*first)["bytes"], fs::file_size(made));
    EXPECT_EQ((*first)["width"], 640);
    EXPECT_EQ((*first)["height"], 360);
    EXPECT_EQ((*first)["encoder"], "libopenh264");
    EXPECT_NEAR((*first)["duration_s"].get<double>(), 4.0, 0.05);
    // A finished job's key leaves preview_jobs, which is why "a" can be reused below.
    EXPECT_FALSE(engine::preview_jobs().contains("a"));
    std::vector<std::string> events = take_events();
    ASSERT_FALSE(events.empty());
    // Only the last event is checked, because the earlier progress values depend on encode timing.
    EXPECT_EQ(events.back(), R"(qf-preview {"key":"a","progress":1.0})");

    // A different key still reuses the file, since the name depends only on path, size and time. A
    // reuse returns a shorter answer and sends no event.
    auto again = qf_preview_make(m_clip, "another key");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (json{{"bytes", fs::file_size(made)}, {"ok", true}, {"path", made.string()}, {"reused", true}}));
    EXPECT_TRUE(take_events().empty());

    // A new modification time names a new file; the old one stays.
    fs::last_write_time(m_clip, fs::last_write_time(m_clip) + std::chrono::seconds(5));
    // Moving the time 5 s forward changes the hashed text, so the clip is encoded again under a
    // new name.
    auto touched = qf_preview_make(m_clip, "a");
    ASSERT_TRUE(touched) << touched.error();
    EXPECT_EQ((*touched)["reused"], false);
    EXPECT_NE((*touched)["path"], made.string());
    EXPECT_TRUE(fs::exists(made));

    // An empty file under the name is made again.
    fs::resize_file((*touched)["path"].get<std::string>(), 0);
    // A zero-byte file under the current name is not taken as a finished preview.
    auto remade = qf_preview_make(m_clip, "a");
    ASSERT_TRUE(remade) << remade.error();
    EXPECT_EQ((*remade)["reused"], false);
    EXPECT_GT((*remade)["bytes"].get<uint64_t>(), 0u);
}

TEST_F(PreviewCommand, StoppingInTheMiddleFailsTheJobAndLeavesNoFile) {
    // long.m2ts lasts two minutes; the first progress event comes a quarter second in.
    bool once = false;
    bool stopped = false;
    // This sink replaces the fixture's. On its first call, made while long.m2ts is still encoding,
    // it stops key "s". stopped records whether a running job with that key was found.
    set_event_sink([&](const std::string&, const std::string&) {
        if (!once) {
            once = true;
            stopped = qf_preview_stop("s");
        }
    });
    const std::string long_clip = std::string(QF_FIXTURE_DIR) + "/long.m2ts";
    auto made = qf_preview_make(long_clip, "s");
    // Restoring m_previous here means this test records nothing through the fixture's sink.
    set_event_sink(m_previous);
    EXPECT_TRUE(stopped);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "stopped");
    EXPECT_FALSE(engine::preview_jobs().contains("s"));
    // The job created the folder, but none of its partial output remains.
    EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(PreviewCommand, TwoJobsOfOneClipAtOnce) {
    // Both answer the one cached preview, whole; later calls reuse it.
    auto first = std::async(std::launch::async, [&] { return qf_preview_make(m_clip, "one"); });
    // Both calls target one clip at the same time from their own threads, each with a different
    // key.
    auto second = std::async(std::launch::async, [&] { return qf_preview_make(m_clip, "two"); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ((*a)["path"], (*b)["path"]);
    const std::string made = (*a)["path"];
    // Exactly one file is left, and both answers report its final size, so neither job answered
    // with a partial file.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder()), {}), std::vector<fs::path>{made});
    EXPECT_EQ((*a)["bytes"], fs::file_size(made));
    EXPECT_EQ((*b)["bytes"], fs::file_size(made));
    // ffprobe listing an h264 and an aac stream shows that the shared file is complete.
    std::string streams = testing_media::run_output(
        "/usr/bin/ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + made + "'");
    EXPECT_EQ(streams, "h264\naac\n");
    auto again = qf_preview_make(m_clip, "three");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["reused"], true);
}

// Names prove nothing: at a start only what an ended job recorded goes.
TEST_F(PreviewCommand, StartUpRemovesOnlyUnfinishedPreviewsOfEndedJobs) {
    ::setenv("XDG_DATA_HOME", (m_home / "data").c_str(), 1);
    // Only the file recorded by an ended process goes. Job-shaped names without a record, another
    // prefix and this live process's own job file all stay.
    fs::create_directories(folder());
    std::set<std::string> kept{"pv-0123456789abcdef.mp4", "pv-0123456789abcdef.part.mp4",
                               "pv-0123456789abcdef.00112233445566ff.part.mp4", "notes.0123456789abcdef.part.mp4"};
    for (const std::string& name : kept) std::ofstream(folder() / name) << "kept";
    // Its name has the same shape as two of the kept names; only the record written below marks it
    // as an ended job's file.
    const fs::path ended = folder() / "pv-0123456789abcdef.8899aabbccddeeff.part.mp4";
    std::ofstream(ended) << "an ended job's";
    common::Maker gone = common::this_process();
    ++gone.start;  // this number's earlier process
    auto record = common::MadeRecord::write(platform::made_records_folder(), ended, -1, gone);
    ASSERT_TRUE(record) << record.error();
    record->leave();
    // A job file created by this live process must survive the sweep, so its unique name joins the
    // kept set.
    auto running = engine::JobFile::create_unique(folder(), "pv-fedcba9876543210", ".part.mp4");
    ASSERT_TRUE(running) << running.error();
    kept.insert(running->path().filename().string());

    engine::remove_job_leftovers();
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder())) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, kept);
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(PreviewCommand, ThroughTheCommandTable) {
    CallPayload probe = CallPayload::from_text(R"({"path":"","key":"k"})");
    const CommandRow* row = find_command(command_table(), "qf_preview_make");
    ASSERT_NE(row, nullptr);
    // The table marks this command to run as a job.
    EXPECT_EQ(row->runs, Runs::job);
    std::promise<std::string> answer;
    // The callback is how dispatch_command answers, so the test waits on a promise. A failure
    // becomes "error ..." text and shows up in the comparison.
    dispatch_command(Call{"qf_preview_make", probe, [&](CommandResult r) {
                              answer.set_value(r ? r->body : "error " + r.error());
                          }});
    EXPECT_EQ(answer.get_future().get(), R"({"engine":true,"spec":"quick"})");

    // read_args validates a payload against the row without running anything. A missing key names
    // both the field and the command.
    auto args = read_args(*row, CallPayload::from_text(R"({"path":""})"));
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error(),
              "invalid args `key` for command `qf_preview_make`: command qf_preview_make missing required key key");
}

}  // namespace
}  // namespace app
