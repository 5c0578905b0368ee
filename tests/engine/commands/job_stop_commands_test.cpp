/*
 * Tests the stop commands, which set the flag a running job registered under its key and report
 * whether one was found. Each registry maps text keys to shared atomic flags; a job puts its key,
 * a stop command sets that flag, and the job removes it when done. Dispatch runs these commands at
 * once and answers with a boolean body. The fixture checks that dropping a preview deletes only
 * preview files in the cache's send-proxies folder.
 */
#include "engine/commands/job_stop_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "engine/job_stops.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Each registry: a stop answers false with no flag, true once a flag is put (setting that flag),
// and false again after removal.
TEST(JobStops, StopSetsOnlyARegisteredFlag) {
    struct Case {
        std::string name;
        common::StopFlags& map;
        std::string key;
        std::function<bool()> stop;
    };
    const Case cases[] = {
        {"proxy", engine::proxy_jobs(), "abc:3", [] { return qf_proxy_stop("abc", 3); }},
        {"preview", engine::preview_jobs(), "pv key", [] { return qf_preview_stop("pv key"); }},
        {"transcription", engine::transcribe_stops(), "/media/a.mxf", [] { return qf_transcribe_stop("/media/a.mxf"); }},
        {"model download", engine::transcribe_stops(), "", [] { return qf_transcribe_stop(""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.stop());
        common::StopFlag flag = c.map.put(c.key);
        EXPECT_TRUE(c.stop());
        EXPECT_TRUE(flag->load());
        c.map.remove(c.key, flag);
        EXPECT_FALSE(c.stop());
    }
    // Keys match as exact text.
    common::StopFlag flag = engine::proxy_jobs().put("abc:3");
    // Keys are compared as exact text: "ABC" differs in case, and 30 makes "abc:30".
    EXPECT_FALSE(qf_proxy_stop("ABC", 3));
    EXPECT_FALSE(qf_proxy_stop("abc", 30));
    EXPECT_FALSE(flag->load());
    engine::proxy_jobs().remove("abc:3", flag);
}

TEST(JobStops, DispatchedAtOnceWithBooleans) {
    common::StopFlag flag = engine::preview_jobs().put("k");
    std::promise<std::string> answer;
    // dispatch_command returns true when it takes the call; the answer's body is the JSON text
    // true.
    ASSERT_TRUE(dispatch_command({"qf_preview_stop", CallPayload::from_text(R"({"key":"k"})"),
                                  [&](CommandResult r) { answer.set_value(r ? r->body : "error " + r.error()); }}));
    EXPECT_EQ(answer.get_future().get(), "true");
    engine::preview_jobs().remove("k", flag);

    std::promise<std::string> bad;
    // A negative n does not fit the argument type and comes back as an invalid-args error.
    ASSERT_TRUE(dispatch_command({"qf_proxy_stop", CallPayload::from_text(R"({"project":"p","n":-1})"),
                                  [&](CommandResult r) { bad.set_value(r ? r->body : r.error()); }}));
    EXPECT_NE(bad.get_future().get().find("invalid args `n` for command `qf_proxy_stop`"), std::string::npos);
}

class PreviewDrop : public testing::Test {
protected:
    // A per-process cache home under XDG_CACHE_HOME; m_folder is where previews are expected to
    // live.
    void SetUp() override {
        m_home = fs::temp_directory_path() / ("qf-cache-" + std::to_string(::getpid()));
        fs::remove_all(m_home);
        ::setenv("XDG_CACHE_HOME", (m_home / "cache").c_str(), 1);
        m_folder = m_home / "cache" / "app.quillfen.desktop" / "send-proxies";
    }
    void TearDown() override { fs::remove_all(m_home); }

    static fs::path touch(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "preview";
        return file;
    }

    fs::path m_home;
    fs::path m_folder;
};

TEST_F(PreviewDrop, DeletesOnlyPreviewFilesInTheFolder) {
    // Nothing to delete, folder absent: false rather than an error.
    EXPECT_FALSE(qf_preview_drop((m_folder / "pv-0123456789abcdef.mp4").string()));  // no folder yet

    fs::path preview = touch(m_folder / "pv-0123456789abcdef.mp4");
    EXPECT_TRUE(qf_preview_drop(preview.string()));
    EXPECT_FALSE(fs::exists(preview));
    EXPECT_FALSE(qf_preview_drop(preview.string()));

    // Each of these differs in one way: case of the extension, type, a subfolder, another folder,
    // or a name with no pv- part.
    const fs::path kept[] = {
        touch(m_folder / "pv-0123456789abcdef.MP4"),
        touch(m_folder / "pv-0123456789abcdef.mov"),
        touch(m_folder / "sub" / "pv-0123456789abcdef.mp4"),
        touch(m_home / "elsewhere" / "pv-0123456789abcdef.mp4"),
        touch(m_folder / ".mp4"),
    };
    fs::create_directories(m_folder / "dir.mp4");
    for (const fs::path& file : kept) {
        SCOPED_TRACE(file.string());
        EXPECT_FALSE(qf_preview_drop(file.string()));
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_FALSE(qf_preview_drop((m_folder / "dir.mp4").string()));
    EXPECT_TRUE(fs::is_directory(m_folder / "dir.mp4"));
    fs::path dotted = touch(m_folder / "pv-00000000000000cc.mp4");
    // The sub/.. path resolves back into the folder, so the preview there goes.
    EXPECT_TRUE(qf_preview_drop((m_folder / "sub" / ".." / "pv-00000000000000cc.mp4").string()));
    EXPECT_FALSE(fs::exists(dotted));

    // A link to a preview resolves to the preview itself, which goes; a link
    // in the folder to a file elsewhere resolves outside and stays.
    fs::path target = touch(m_folder / "pv-00000000000000aa.mp4");
    // A link outside the folder pointing at a preview resolves to the preview, which is deleted.
    fs::create_symlink(target, m_home / "link.mp4");
    EXPECT_TRUE(qf_preview_drop((m_home / "link.mp4").string()));
    EXPECT_FALSE(fs::exists(target));
    // A link inside the folder pointing elsewhere resolves outside, so nothing is removed.
    fs::create_symlink(m_home / "elsewhere" / "pv-0123456789abcdef.mp4", m_folder / "pv-00000000000000bb.mp4");
    EXPECT_FALSE(qf_preview_drop((m_folder / "pv-00000000000000bb.mp4").string()));
    EXPECT_TRUE(fs::exists(m_home / "elsewhere" / "pv-0123456789abcdef.mp4"));
}

}  // namespace
}  // namespace app
