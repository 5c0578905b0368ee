#include "app/projects/save.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>

#include "../temp_data_home.h"
#include "app/commands.h"
#include "app/projects/store.h"
#include "app/settings.h"
#include "support/file_size_limit.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string fixture(const std::string& name) { return std::string(QF_FIXTURE_DIR) + "/" + name; }

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(PageBase64, LenientAboutPaddingAndWhiteSpace) {
    struct Case { std::string text; std::optional<std::string> want; };
    const Case cases[] = {
        {"", ""},
        {" \t\n\r\f==", ""},
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QQ==", "A"},
        {"QQ", "A"},
        {"QU\nJD\r\nRA ==", "ABCD"},
        {"QUJ=DREVG", "ABCDEF"},  // "=" between groups is skipped; the groups run on across it
        {"+/+/", "\xfb\xff\xbf"},
        {"QQ\v==", std::nullopt},  // vertical tab is no white space here
        {"-_-_", std::nullopt},    // base64url
        {"QUJDR", std::nullopt},   // a last group of one
        {"QUJD!", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_page_base64(c.text), c.want);
    }
}

TEST(SuggestedSaveName, ReplacesPathSeparatorsOnly) {
    EXPECT_EQ(suggested_save_name("a/b\\c:d//e .mov "), "a_b_c_d__e .mov ");
}

class Save : public TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        m_downloads = m_home / "downloads";
        m_work = m_home / "work";
        fs::create_directories(m_downloads);
        fs::create_directories(m_work / "folder.mp4");
        ASSERT_TRUE(store_put("downloadDir", m_downloads.string()));
        fs::copy_file(fixture("numbered.mp4"), clip());
        json clips = json::array({{{"path", clip()}},
                                  5,
                                  {{"path", 5}},
                                  {{"path", (m_work / "gone.mp4").string()}},
                                  {{"path", (m_work / "folder.mp4").string()}}});
        ASSERT_TRUE(qf_project_set("p", {{"clips", clips}, {"saved", 1}}));
        set_save_dialog([this](const fs::path& folder, const std::string& name) -> SaveDialogAnswer {
            std::lock_guard lock(m_mutex);
            m_asked.push_back({folder, name});
            return m_answer;
        });
    }
    void TearDown() override {
        set_save_dialog(nullptr);
        TempDataHome::TearDown();
    }

    std::string clip() const { return m_clip.empty() ? (m_work / "A001.mp4").string() : m_clip.string(); }
    // Every kind of save to chosen is refused and the clip stays as it was.
    void expect_original_refused(const fs::path& chosen) {
        const std::string before = contents(clip());
        const std::string original =
            "That is the original clip — choose another name. The original is never changed.";
        choose(chosen);
        auto error_of = [](const common::Result<json>& saved) { return saved ? "(saved)" : saved.error(); };
        EXPECT_EQ(error_of(qf_save({.name = "A001.mp4", .project = "p", .n = 0})), original);
        EXPECT_EQ(error_of(qf_save({.name = "A001.mp4", .project = "p", .n = 0, .a = 1.0, .b = 2.0})), original);
        EXPECT_EQ(error_of(qf_save({.name = "notes.txt", .text = "t", .project = "p", .n = 0})), original);
        EXPECT_EQ(contents(clip()), before);
    }
    void choose(const fs::path& path) { m_answer = std::optional<std::string>(path.string()); }
    size_t times_asked() {
        std::lock_guard lock(m_mutex);
        return m_asked.size();
    }

    // The folder's names other than the given ones: what a save left behind.
    static std::vector<std::string> names_in(const fs::path& folder, const std::set<std::string>& expected) {
        std::vector<std::string> others;
        for (const auto& entry : fs::directory_iterator(folder))
            if (!expected.contains(entry.path().filename().string())) others.push_back(entry.path().filename());
        return others;
    }

    fs::path m_downloads, m_work;
    fs::path m_clip;  // the project's clip when not A001.mp4 in m_work
    std::mutex m_mutex;
    SaveDialogAnswer m_answer = std::optional<std::string>();
    std::vector<std::pair<fs::path, std::string>> m_asked;  // guarded by m_mutex
};

TEST_F(Save, EmptyNameIsTheProbe) {
    auto probe = qf_save({.name = "", .text = "t", .data_b64 = "!!", .project = "p", .n = 0, .a = 1});
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->dump(), R"({"cut":true,"save":true})");
    EXPECT_EQ(times_asked(), 0u);
}

TEST_F(Save, RefusesBeforeTheDialog) {
    struct Case { SaveArgs args; std::string want; };
    const std::string moved =
        "That clip isn't where it was when the project was saved — put the card back and try again.";
    const Case cases[] = {
        {{.name = "x", .project = "p", .n = 5}, "That clip isn't in this project."},
        {{.name = "x", .text = "t", .project = "p", .n = 1}, "That clip isn't in this project."},
        {{.name = "x", .project = "p", .n = 2}, "That clip isn't in this project."},
        {{.name = "x", .project = "bad.id", .n = 0}, "That clip isn't in this project."},
        {{.name = "x", .project = "nope", .n = 0}, "That clip isn't in this project."},
        {{.name = "x", .data_b64 = "QUJD-_"}, "That file couldn't be read to save it."},
        {{.name = "x", .data_b64 = "QUJDR"}, "That file couldn't be read to save it."},
        {{.name = "x"}, "Nothing to save."},
        {{.name = "x", .project = "p"}, "Nothing to save."},
        {{.name = "x", .n = 0}, "Nothing to save."},
        {{.name = "x", .project = "p", .n = 3}, moved},
        {{.name = "x", .project = "p", .n = 4}, moved},
        {{.name = "x", .project = "p", .n = 0, .a = 1.0}, "A part needs an in point and an out point."},
        {{.name = "x", .project = "p", .n = 0, .b = 2.0}, "A part needs an in point and an out point."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        auto saved = qf_save(c.args);
        ASSERT_FALSE(saved) << saved->dump();
        EXPECT_EQ(saved.error(), c.want);
    }
    EXPECT_EQ(times_asked(), 0u);
}

TEST_F(Save, WritesPageTextAndData) {
    struct Case { SaveArgs args; std::string want; };
    const Case cases[] = {
        {{.name = "a", .text = "héllo"}, "héllo"},
        {{.name = "a", .text = ""}, ""},
        {{.name = "a", .data_b64 = " = \n"}, ""},
        {{.name = "a", .text = "ignored", .data_b64 = "QUJ=DREVG"}, "ABCDEF"},
        {{.name = "a", .text = "lone points are ignored", .a = 1.0}, "lone points are ignored"},
    };
    fs::path out = m_home / "out.txt";
    std::ofstream(out) << "an older and longer file that is replaced";
    choose(out);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        auto saved = qf_save(c.args);
        ASSERT_TRUE(saved) << saved.error();
        json want = {{"bytes", c.want.size()}, {"name", "out.txt"}, {"ok", true}, {"path", out.string()}};
        EXPECT_EQ(*saved, want);
        EXPECT_EQ(contents(out), c.want);
    }
}

TEST_F(Save, DialogGetsTheDownloadFolderAndACleanName) {
    choose(m_home / "x");
    ASSERT_TRUE(qf_save({.name = "a/b\\c:d.txt", .text = "t"}));
    ASSERT_EQ(m_asked.size(), 1u);
    EXPECT_EQ(m_asked[0].first, m_downloads);
    EXPECT_EQ(m_asked[0].second, "a_b_c_d.txt");
}

TEST_F(Save, CancelledOrBrokenDialog) {
    auto cancelled = qf_save({.name = "a", .text = "t"});
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(cancelled->dump(), R"({"cancelled":true})");

    m_answer = common::fail("channel closed");
    EXPECT_EQ(qf_save({.name = "a", .text = "t"}).error(), "channel closed");
    EXPECT_TRUE(fs::is_empty(m_downloads));
}

TEST_F(Save, NeverWritesOverTheOriginal) {
    fs::create_symlink(clip(), m_home / "link.mp4");
    fs::create_hard_link(clip(), m_home / "hard.mp4");  // another name for the same file
    // A name that differs only in case is another file here, but the clip
    // itself on a camera card.
    for (const fs::path& chosen : {fs::path(clip()), m_home / "link.mp4", m_work / "." / ".." / "work" / "A001.mp4",
                                   m_home / "hard.mp4", m_work / "a001.MP4", m_work / ".." / "work" / "A001.Mp4"}) {
        SCOPED_TRACE(chosen);
        expect_original_refused(chosen);
    }
}

TEST_F(Save, ANameThatDiffersOnlyInCaseElsewhereIsSaved) {
    fs::create_symlink(m_work, m_home / "linked");
    for (const fs::path& chosen : {m_home / "a001.MP4", m_work / "folder.mp4" / "a001.mp4"}) {
        SCOPED_TRACE(chosen);
        choose(chosen);
        auto saved = qf_save({.name = "A001.mp4", .project = "p", .n = 0});
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(contents(chosen), contents(clip()));
    }
    // The clip's folder through a link is still its folder.
    expect_original_refused(m_home / "linked" / "A001.MP4");
}

// A file that is already at the chosen place is replaced only by a whole new
// one: a save that fails half-way leaves it as it was, and nothing else.
TEST_F(Save, AFailedSaveLeavesTheOldFile) {
    const fs::path out = m_home / "out" / "old.mp4";
    fs::create_directories(out.parent_path());
    std::ofstream(out) << "the older file";
    choose(out);
    std::optional<qf_test::FileSizeLimit> limit(std::in_place, 1000);  // the clip is larger
    auto copy = qf_save({.name = "A001.mp4", .project = "p", .n = 0});
    auto text = qf_save({.name = "old.mp4", .text = std::string(5000, 't')});
    limit.reset();
    EXPECT_EQ(copy ? "(saved)" : copy.error(), "couldn't save the copy there: File too large (os error 27)");
    EXPECT_EQ(text ? "(saved)" : text.error(), "couldn't save it there: File too large (os error 27)");
    EXPECT_EQ(contents(out), "the older file");
    EXPECT_EQ(names_in(out.parent_path(), {"old.mp4"}), std::vector<std::string>{});
}

// A camera card of its own: a FAT image mounted through FUSE, whose names
// ignore case and whose inode numbers follow the name a file is asked by.
class SaveOnCard : public Save {
protected:
    void SetUp() override {
        Save::SetUp();
        m_image = m_home / "card.img";
        m_card = m_home / "card";
        fs::create_directories(m_card);
        const std::string image = "'" + m_image.string() + "'", card = "'" + m_card.string() + "'";
        if (std::system(("truncate -s 16M " + image + " && mkfs.vfat -n CARD " + image + " >/dev/null").c_str()) != 0)
            GTEST_SKIP() << "no FAT image could be made";
        if (std::system(("fusefat -o rw+ " + image + " " + card + " >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "mounting through FUSE is not allowed here";
        m_mounted = true;
        fs::create_directories(m_card / "DCIM");
        m_clip = m_card / "DCIM" / "C0001.MP4";
        std::ofstream(m_clip, std::ios::binary) << contents(fixture("numbered.mp4"));  // the card keeps no modes
        ASSERT_TRUE(qf_project_set("p", {{"clips", json::array({{{"path", m_clip.string()}}})}, {"saved", 1}}));
    }
    void TearDown() override {
        // Lazily: a file still open on the card must not keep the folder mounted.
        if (m_mounted) std::system(("fusermount -u -z '" + m_card.string() + "'").c_str());
        Save::TearDown();
    }

    fs::path m_image, m_card;
    bool m_mounted = false;
};

TEST_F(SaveOnCard, ANameThatDiffersOnlyInCaseIsTheClip) {
    if (!fs::exists(m_card / "DCIM" / "c0001.mp4")) GTEST_SKIP() << "this card's file system minds case";
    const std::string before = contents(clip());
    for (const char* name : {"C0001.mp4", "c0001.mp4", "C0001.MP4"}) {
        SCOPED_TRACE(name);
        expect_original_refused(m_card / "DCIM" / name);
    }
    EXPECT_EQ(contents(clip()), before);

    // Other names on the card are saved, also over a file that is there.
    std::ofstream(m_card / "DCIM" / "NOTES.TXT") << "an older and longer note";
    choose(m_card / "DCIM" / "notes.txt");
    ASSERT_TRUE(qf_save({.name = "notes.txt", .text = "note"}));
    EXPECT_EQ(contents(m_card / "DCIM" / "NOTES.TXT"), "note");
    choose(m_card / "DCIM" / "C0002.MP4");
    auto copied = qf_save({.name = "C0001.MP4", .project = "p", .n = 0});
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(contents(m_card / "DCIM" / "C0002.MP4"), before);
    EXPECT_EQ(contents(clip()), before);
}

TEST_F(Save, NeverWritesOverTheOriginalInABindMountOfItsFolder) {
    fs::path bound = m_home / "bound";
    fs::create_directories(bound);
    if (::mount(m_work.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "a bind mount needs root: " << std::strerror(errno);
    expect_original_refused(bound / "A001.mp4");
    ::umount2(bound.c_str(), MNT_DETACH);
}

TEST_F(Save, CopiesTheWholeClip) {
    fs::path out = m_home / "copy.mp4";
    std::ofstream(out) << "replaced";
    choose(out);
    auto saved = qf_save({.name = "A001.mp4", .project = "p", .n = 0});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["bytes"], fs::file_size(clip()));
    EXPECT_EQ((*saved)["name"], "copy.mp4");
    EXPECT_EQ(contents(out), contents(clip()));
}

TEST_F(Save, WriteAndCopyFailuresCarryTheSystemsText) {
    choose(m_home / "no" / "such" / "folder.txt");
    EXPECT_EQ(qf_save({.name = "a", .text = "t"}).error(),
              "couldn't save it there: No such file or directory (os error 2)");
    EXPECT_EQ(qf_save({.name = "a", .project = "p", .n = 0}).error(),
              "couldn't save the copy there: No such file or directory (os error 2)");

    // Page text never goes into a named pipe (the call would wait for a reader)
    // nor through a link.
    fs::path pipe = m_home / "pipe.txt", target = m_home / "target.txt", link = m_home / "link.txt";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::ofstream(target) << "keep";
    fs::create_symlink(target, link);
    choose(pipe);
    EXPECT_EQ(qf_save({.name = "a", .text = "t"}).error(),
              "couldn't save it there: No such device or address (os error 6)");
    EXPECT_EQ(qf_save({.name = "a", .project = "p", .n = 0}).error(),
              "couldn't save the copy there: No such device or address (os error 6)");
    choose(link);
    EXPECT_EQ(qf_save({.name = "a", .text = "t"}).error(),
              "couldn't save it there: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(qf_save({.name = "a", .project = "p", .n = 0}).error(),
              "couldn't save the copy there: Too many levels of symbolic links (os error 40)");
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(Save, CutsAPart) {
    fs::path part = m_home / "part.mp4";
    choose(part);
    auto saved = qf_save({.name = "A001 part.mp4", .project = "p", .n = 0, .a = 2.0, .b = 4.0});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["bytes"], fs::file_size(part));
    EXPECT_GT(fs::file_size(part), 0u);
    EXPECT_LT(fs::file_size(part), fs::file_size(clip()));

    // The cut job's own text, unchanged; the points are passed on as given.
    EXPECT_EQ(qf_save({.name = "x.mp4", .project = "p", .n = 0, .a = 4.0, .b = 2.0}).error(),
              "The out point has to come after the in point.");
}

TEST_F(Save, TheCommandRowReadsItsArguments) {
    auto call = [](json args) {
        std::promise<CommandResult> answer;
        auto result = answer.get_future();
        EXPECT_TRUE(dispatch_command({"qf_save", CallPayload::from_json(std::move(args)),
                                      [&answer](CommandResult r) { answer.set_value(std::move(r)); }}));
        return result.get();
    };
    auto probe = call({{"name", ""}, {"n", nullptr}, {"compress", nullptr}});
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->body, R"({"cut":true,"save":true})");

    fs::path out = m_home / "page.txt";
    choose(out);
    auto saved = call({{"name", "page.txt"}, {"text", "x"}, {"project", "p"}, {"n", 0}, {"a", 0.5}, {"b", 1},
                       {"compress", false}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->body, json({{"bytes", 1}, {"name", "page.txt"}, {"ok", true}, {"path", out.string()}}).dump());

    auto bad = call({{"name", "x"}, {"n", -1}});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("invalid args `n` for command `qf_save`"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace app
