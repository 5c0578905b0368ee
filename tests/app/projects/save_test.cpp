#include "app/projects/save.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>

#include "../temp_data_home.h"
#include "app/commands.h"
#include "app/projects/store.h"
#include "app/settings.h"
#include "support/fat_card.h"
#include "support/file_size_limit.h"
#include "support/small_disk.h"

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

// The saves that write a file: page text, a copy of the clip and a part of it.
struct SaveKind {
    std::string name;
    SaveArgs args;
};
const SaveKind replacing_saves[] = {
    {"text", {.name = "x", .text = "new text"}},
    {"copy", {.name = "x", .project = "p", .n = 0}},
    {"part", {.name = "x", .project = "p", .n = 0, .a = 2.0, .b = 4.0}},
};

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

    // Names up to the file system's limit (255 bytes) are saved under exactly
    // that name, as text, a copy and a part: the temporary beside gives way.
    // A folder for each: a FAT folder holds few such names.
    void expect_long_names_saved(const fs::path& base) {
        for (size_t length : {234, 250, 255}) {
            SCOPED_TRACE(testing::Message() << length << " bytes");
            const fs::path folder = base / std::to_string(length);
            fs::create_directories(folder);
            const std::string name = std::string(length - 4, 'n') + ".MP4";
            const fs::path chosen = folder / name;
            choose(chosen);
            auto text = qf_save({.name = name, .text = "note"});
            ASSERT_TRUE(text) << text.error();
            EXPECT_EQ((*text)["name"], name);
            EXPECT_EQ(contents(chosen), "note");
            auto copied = qf_save({.name = name, .project = "p", .n = 0});
            ASSERT_TRUE(copied) << copied.error();
            EXPECT_EQ(contents(chosen), contents(clip()));
            auto part = qf_save({.name = name, .project = "p", .n = 0, .a = 2.0, .b = 4.0});
            ASSERT_TRUE(part) << part.error();
            EXPECT_GT(fs::file_size(chosen), 0u);
            EXPECT_LT(fs::file_size(chosen), fs::file_size(clip()));
            EXPECT_EQ(names_in(folder, {name}), std::vector<std::string>{});
        }
    }
    // Lets other users read the test's files, the project and the clip among them.
    void open_to_others() {
        for (const auto& entry : fs::recursive_directory_iterator(m_home))
            fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
        fs::permissions(m_home, fs::perms(0755));
    }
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
    fs::create_symlink(m_work, m_home / "linked");
    for (const fs::path& chosen : {fs::path(clip()), m_home / "link.mp4", m_work / "." / ".." / "work" / "A001.mp4",
                                   m_home / "hard.mp4", m_home / "linked" / "A001.mp4"}) {
        SCOPED_TRACE(chosen);
        expect_original_refused(chosen);
    }
}

// On a folder that minds case (ext4), a name that differs from the clip's only
// in case is another file, whether one is there or not; so is a name that a
// card folding two characters into one ("ß", "SS") would still tell apart.
TEST_F(Save, ANameThatDiffersOnlyInCaseIsAnotherFileWhereCaseCounts) {
    m_clip = m_work / "straße.mp4";
    fs::copy_file(fixture("numbered.mp4"), m_clip);
    ASSERT_TRUE(qf_project_set("p", {{"clips", json::array({{{"path", clip()}}})}, {"saved", 1}}));
    std::ofstream(m_work / "STRASSE.mp4") << "a different file";
    std::ofstream(m_work / "Straße.MP4") << "a different file";
    fs::create_symlink(m_work, m_home / "linked");
    const std::string before = contents(clip());
    for (const fs::path& chosen : {m_work / "Straße.MP4", m_work / "STRASSE.mp4", m_work / "STRASSE.MP4",
                                   m_home / "linked" / "strasse.mp4",
                                   m_home / "straße.MP4", m_work / "folder.mp4" / "straße.mp4"}) {
        SCOPED_TRACE(chosen);
        choose(chosen);
        auto copied = qf_save({.name = "straße.mp4", .project = "p", .n = 0});
        ASSERT_TRUE(copied) << copied.error();
        EXPECT_EQ(contents(chosen), before);
        auto text = qf_save({.name = "notes.txt", .text = "note", .project = "p", .n = 0});
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(contents(chosen), "note");
        EXPECT_EQ(contents(clip()), before);
    }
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

TEST_F(Save, ALongNameIsSavedUnderThatName) { expect_long_names_saved(m_home / "long"); }

// A file saved over keeps what cp keeps when it writes over a file: its mode,
// group, extended attributes and other names. Every kind of save, the part
// (written by the cut job) too.
TEST_F(Save, AReplacedFileKeepsItsModeGroupAttributesAndLinks) {
    const gid_t other_group = ::geteuid() == 0 ? 65534 : ::getegid();
    struct Destination { std::string name; mode_t mode; gid_t group; bool attribute; bool linked; };
    const Destination destinations[] = {
        {"private.mp4", 0600, ::getegid(), false, false},
        {"script.mp4", 0755, ::getegid(), false, false},
        {"shared.mp4", 0640, other_group, true, false},
        {"linked.mp4", 0644, ::getegid(), false, true},
    };
    for (const SaveKind& kind : replacing_saves) {
        for (const Destination& d : destinations) {
            SCOPED_TRACE(kind.name + " over " + d.name);
            const fs::path folder = m_home / "kept" / kind.name, chosen = folder / d.name;
            fs::create_directories(folder);
            std::ofstream(chosen) << "the older file";
            ASSERT_EQ(::chmod(chosen.c_str(), d.mode), 0);
            ASSERT_EQ(::chown(chosen.c_str(), uid_t(-1), d.group), 0);
            if (d.attribute && ::setxattr(chosen.c_str(), "user.note", "kept", 4, 0) != 0)
                GTEST_SKIP() << "no extended attributes here: " << std::strerror(errno);
            if (d.linked) fs::create_hard_link(chosen, folder / "other-name.mp4");

            choose(chosen);
            auto saved = qf_save(kind.args);
            ASSERT_TRUE(saved) << saved.error();
            struct stat status {};
            ASSERT_EQ(::lstat(chosen.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, d.mode);
            EXPECT_EQ(status.st_gid, d.group);
            EXPECT_EQ(status.st_nlink, d.linked ? 2u : 1u);
            if (d.attribute) {
                char value[16] = {};
                EXPECT_EQ(::getxattr(chosen.c_str(), "user.note", value, sizeof value), 4);
                EXPECT_STREQ(value, "kept");
            }
            const std::string now = contents(chosen);
            if (kind.name == "part") {
                EXPECT_GT(now.size(), 1000u);
            } else {
                EXPECT_EQ(now, kind.name == "text" ? "new text" : contents(clip()));
            }
            if (d.linked) {
                EXPECT_EQ(contents(folder / "other-name.mp4"), now);
            }
        }
        std::set<std::string> names{"other-name.mp4"};
        for (const Destination& d : destinations) names.insert(d.name);
        EXPECT_EQ(names_in(m_home / "kept" / kind.name, names), std::vector<std::string>{});
    }
}

// Answers what qf_save gave in a child process run as the user nobody, with
// nobody's group: "saved" or the error text; none where a test can't leave
// root or never was root (another user's files can't be made then).
std::optional<std::string> save_as_nobody(const std::function<common::Result<json>()>& save) {
    if (::geteuid() != 0) return std::nullopt;
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(out[0]);
        std::string answer;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            answer = "(no other user)";
        } else {
            auto saved = save();
            answer = saved ? "saved" : saved.error();
        }
        (void)!::write(out[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        answer.append(buffer, size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (answer == "(no other user)") return std::nullopt;
    return answer;
}

// Where no temporary can be made or renamed beside the file, a user who may
// write the file still saves over it, in place as cp does: a group's file in
// a folder only its owner may change, another user's file in a sticky folder.
TEST_F(Save, AFileTheUserMayWriteIsSavedInPlaceWhereNoTemporaryCanBeRenamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root to make";
    open_to_others();
    struct Case { std::string folder; mode_t folder_mode; mode_t file_mode; gid_t file_group; };
    const Case cases[] = {
        {"closed", 0755, 0664, 65534},  // the group's file, the folder root's alone
        {"sticky", 01777, 0666, 0},     // root's file that anyone may write, in a sticky folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path folder = m_home / c.folder;
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        const std::string name = "theirs-" + std::to_string(::getpid()) + ".mp4";
        const fs::path chosen = folder / name;
        std::ofstream(chosen) << "the older file";
        ASSERT_EQ(::chown(chosen.c_str(), 0, c.file_group), 0);
        ASSERT_EQ(::chmod(chosen.c_str(), c.file_mode), 0);
        choose(chosen);

        auto text = save_as_nobody([] { return qf_save({.name = "x", .text = "new text"}); });
        if (!text) GTEST_SKIP() << "no unprivileged user to save as";
        EXPECT_EQ(*text, "saved");
        EXPECT_EQ(contents(chosen), "new text");
        EXPECT_EQ(save_as_nobody([] { return qf_save({.name = "x", .project = "p", .n = 0}); }), "saved");
        EXPECT_EQ(contents(chosen), contents(clip()));

        struct stat status {};
        ASSERT_EQ(::lstat(chosen.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_gid, c.file_group);
        EXPECT_EQ(status.st_mode & 07777, c.file_mode);
        EXPECT_EQ(names_in(folder, {name}), std::vector<std::string>{});
        // Nor is a temporary left where it was made instead.
        const fs::path elsewhere = fs::temp_directory_path();
        for (const auto& entry : fs::directory_iterator(elsewhere))
            EXPECT_FALSE(entry.path().filename().string().starts_with(fs::path(name).stem().string() + "."))
                << entry.path();
    }
}

// A folder that may be searched but not listed (0711) tells nothing of how it
// compares names: the clip's name in the folder beside the clip's is another
// file, and is saved; the clip itself is still refused.
TEST_F(Save, AFolderThatCantBeListedHidesNoClip) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folders need root to make";
    const fs::path shoots = m_home / "shoots", clip_path = shoots / "day1" / "C0001.MP4",
                   other = shoots / "day2" / "C0001.MP4";
    fs::create_directories(clip_path.parent_path());
    fs::create_directories(other.parent_path());
    fs::copy_file(fixture("numbered.mp4"), clip_path);
    std::ofstream(other) << "another file";
    m_clip = clip_path;
    ASSERT_TRUE(qf_project_set("p", {{"clips", json::array({{{"path", clip()}}})}, {"saved", 1}}));
    open_to_others();
    ASSERT_EQ(::chown(other.parent_path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(shoots.c_str(), 0711), 0);
    const std::string before = contents(clip());

    choose(other);
    auto text = save_as_nobody([] { return qf_save({.name = "x", .text = "note", .project = "p", .n = 0}); });
    if (!text) GTEST_SKIP() << "no unprivileged user to save as";
    EXPECT_EQ(*text, "saved");
    EXPECT_EQ(contents(other), "note");
    EXPECT_EQ(save_as_nobody([] { return qf_save({.name = "x", .project = "p", .n = 0}); }), "saved");
    EXPECT_EQ(contents(other), before);
    choose(shoots / "day2" / ".." / "day1" / "C0001.MP4");
    EXPECT_EQ(save_as_nobody([] { return qf_save({.name = "x", .text = "note", .project = "p", .n = 0}); }),
              "That is the original clip — choose another name. The original is never changed.");
    EXPECT_EQ(contents(clip()), before);
}

// The access list as getfacl shows it, with numeric ids.
std::string access_list(const fs::path& path) {
    FILE* pipe = ::popen(("getfacl -cpn '" + path.string() + "' 2>/dev/null").c_str(), "r");
    if (!pipe) return "(no getfacl)";
    std::string out;
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    return ::pclose(pipe) == 0 ? out : "(no getfacl)";
}

bool has_access_list(const fs::path& path) {
    return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

// A replaced file keeps its access list exactly, and one that had none gets
// none: not the default list of its folder, which would let others read it.
// Every kind of save, on a file system of the test's own.
TEST_F(Save, AReplacedFileKeepsItsAccessListOrItsLackOfOne) {
    qf_test::SmallDisk disk(m_home / "acl.img", m_home / "acl", 32 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own could be mounted here";
    if (std::system("command -v setfacl >/dev/null") != 0) GTEST_SKIP() << "no setfacl here";
    for (const SaveKind& kind : replacing_saves) {
        const fs::path folder = disk.root() / kind.name, plain = folder / "p.mp4", listed = folder / "listed.mp4";
        fs::create_directories(folder);
        std::ofstream(plain) << "the older file";
        std::ofstream(listed) << "the older file";
        ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
        ASSERT_EQ(std::system(("setfacl -m u:bin:r '" + listed.string() + "' && setfacl -d -m u:daemon:rw '" +
                               folder.string() + "'").c_str()),
                  0);
        const std::string listed_before = access_list(listed);
        for (const fs::path& chosen : {plain, listed}) {
            SCOPED_TRACE(kind.name + " over " + chosen.filename().string());
            choose(chosen);
            auto saved = qf_save(kind.args);
            ASSERT_TRUE(saved) << saved.error();
        }
        EXPECT_FALSE(has_access_list(plain)) << access_list(plain);
        struct stat status {};
        ASSERT_EQ(::lstat(plain.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_TRUE(has_access_list(listed));
        EXPECT_EQ(access_list(listed), listed_before);
        EXPECT_NE(access_list(listed).find("user:2:r--"), std::string::npos) << access_list(listed);
    }
}

// A file with other names is written in place, as cp does: with no second
// copy of it on the disk, so a disk with room for the new content but not for
// two takes it, under every name.
TEST_F(Save, AFileWithOtherNamesIsSavedInPlaceOnANearlyFullDisk) {
    qf_test::SmallDisk disk(m_home / "full.img", m_home / "full", 32 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own could be mounted here";
    const std::string clip_bytes = contents(clip());
    const fs::path chosen = disk.root() / "linked.mp4", other = disk.root() / "other-name.mp4";
    std::ofstream(chosen, std::ios::binary) << std::string(clip_bytes.size(), 'o');
    fs::create_hard_link(chosen, other);
    // Room for half the file: a temporary of it would not fit.
    {
        const int filler = ::open((disk.root() / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(filler, 0);
        ASSERT_EQ(::posix_fallocate(filler, 0, off_t(disk.free() - clip_bytes.size() / 2)), 0);
        ::close(filler);
        ::sync();
    }
    ASSERT_LT(disk.free(), clip_bytes.size());

    choose(chosen);
    const std::string text(clip_bytes.size(), 't');
    auto saved = qf_save({.name = "x", .text = text});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(contents(chosen), text);
    EXPECT_EQ(contents(other), text);
    auto copied = qf_save({.name = "x", .project = "p", .n = 0});
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(contents(chosen), clip_bytes);
    EXPECT_EQ(contents(other), clip_bytes);
    // Content that does not fit even in place is refused before the old is touched.
    auto refused = qf_save({.name = "x", .text = std::string(clip_bytes.size() + disk.free() + (1 << 20), 'b')});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "couldn't save it there: No space left on device (os error 28)");
    EXPECT_EQ(contents(chosen), clip_bytes);
    EXPECT_EQ(contents(other), clip_bytes);
    EXPECT_EQ(names_in(disk.root(), {"linked.mp4", "other-name.mp4", "filler", "lost+found"}),
              std::vector<std::string>{});
}

// A part is made beside the file first; written in place over a file with
// other names, it takes the room it needs before the old content is touched,
// so a disk with room for the part but not for it twice refuses it and keeps
// the file whole.
TEST_F(Save, APartThatDoesNotFitInPlaceKeepsTheFileWithOtherNames) {
    choose(m_home / "probe.mp4");
    ASSERT_TRUE(qf_save({.name = "x", .project = "p", .n = 0, .a = 0.0, .b = 10.0}));
    const uint64_t part = fs::file_size(m_home / "probe.mp4");
    qf_test::SmallDisk disk(m_home / "part.img", m_home / "part", 32 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own could be mounted here";
    const fs::path chosen = disk.root() / "linked.mp4", other = disk.root() / "other-name.mp4";
    std::ofstream(chosen, std::ios::binary) << "old";
    fs::create_hard_link(chosen, other);
    {
        const int filler = ::open((disk.root() / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(filler, 0);
        ASSERT_EQ(::posix_fallocate(filler, 0, off_t(disk.free() - part * 19 / 10)), 0);
        ::close(filler);
        ::sync();
    }
    choose(chosen);
    auto refused = qf_save({.name = "x", .project = "p", .n = 0, .a = 0.0, .b = 10.0});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "making the part: No space left on device (os error 28)");
    EXPECT_EQ(contents(chosen), "old");
    EXPECT_EQ(contents(other), "old");
    EXPECT_EQ(names_in(disk.root(), {"linked.mp4", "other-name.mp4", "filler", "lost+found"}),
              std::vector<std::string>{});
}

// A camera card of its own, mounted through FUSE: names ignore case, and
// inode numbers follow the name a file is asked by. The clip is DCIM/{name}.
class SaveOnCard : public Save {
protected:
    void SetUp() override { mount_card(qf_test::CardKind::fat, "C0001.MP4"); }
    void TearDown() override {
        m_mount.reset();
        Save::TearDown();
    }
    void mount_card(qf_test::CardKind kind, const std::string& name) {
        Save::SetUp();
        m_card = m_home / "card";
        m_mount.emplace(m_home / "card.img", m_card, 16, kind);
        if (!m_mount->mounted()) GTEST_SKIP() << m_mount->why_not();
        fs::create_directories(m_card / "DCIM");
        m_clip = m_card / "DCIM" / name;
        std::ofstream(m_clip, std::ios::binary) << contents(fixture("numbered.mp4"));  // the card keeps no modes
        ASSERT_TRUE(qf_project_set("p", {{"clips", json::array({{{"path", m_clip.string()}}})}, {"saved", 1}}));
    }

    fs::path m_card;
    std::optional<qf_test::FatCard> m_mount;
};

class SaveOnExfatCard : public SaveOnCard {
protected:
    void SetUp() override { mount_card(qf_test::CardKind::exfat, "straße.mp4"); }
};

// A bind mount while the test runs; bound() is false where mounting needs root.
class BindMount {
public:
    BindMount(const fs::path& from, const fs::path& to) : m_to(to) {
        fs::create_directories(to);
        m_bound = ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (!m_bound) m_why_not = std::strerror(errno);
    }
    ~BindMount() {
        if (m_bound) ::umount2(m_to.c_str(), MNT_DETACH);
    }
    bool bound() const { return m_bound; }
    const std::string& why_not() const { return m_why_not; }

private:
    fs::path m_to;
    bool m_bound = false;
    std::string m_why_not;
};

// The card's driver gives "DCIM" and "dcim" inodes of their own, so only the
// names, compared as the card compares them, tell that a path is the clip.
TEST_F(SaveOnCard, AnySpellingOfTheClipsPathIsTheClip) {
    if (!fs::exists(m_card / "dcim" / "c0001.mp4")) GTEST_SKIP() << "this card's file system minds case";
    const std::string before = contents(clip());
    for (const fs::path& chosen : {m_card / "DCIM" / "C0001.mp4", m_card / "DCIM" / "c0001.mp4",
                                   m_card / "dcim" / "C0001.MP4", m_card / "DCIM" / ".." / "dcim" / "C0001.MP4",
                                   m_card / "Dcim" / "c0001.mp4"}) {
        SCOPED_TRACE(chosen);
        expect_original_refused(chosen);
    }
    // A project that stored the folder spelled otherwise than the card lists it.
    m_clip = m_card / "dcim" / "C0001.MP4";
    ASSERT_TRUE(qf_project_set("p", {{"clips", json::array({{{"path", clip()}}})}, {"saved", 1}}));
    for (const fs::path& chosen : {m_card / "DCIM" / "C0001.MP4", m_card / "dcim" / "c0001.mp4"}) {
        SCOPED_TRACE(chosen);
        expect_original_refused(chosen);
    }
    EXPECT_EQ(contents(m_card / "DCIM" / "C0001.MP4"), before);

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

TEST_F(SaveOnCard, ALongNameIsSavedUnderThatName) { expect_long_names_saved(m_card / "LONG"); }

TEST_F(Save, NeverWritesOverTheOriginalInABindMountOfItsFolder) {
    BindMount bound(m_work, m_home / "bound");
    if (!bound.bound()) GTEST_SKIP() << "a bind mount needs root: " << bound.why_not();
    expect_original_refused(m_home / "bound" / "A001.mp4");
}

// A bind mount of the card, or of a folder on it, is the same card: paths are
// compared from the card's own root, whichever mount they pass through, and
// each name as the card resolves it.
TEST_F(SaveOnCard, BindMountsOfTheCardReachTheClipInAnySpelling) {
    if (!fs::exists(m_card / "dcim" / "c0001.mp4")) GTEST_SKIP() << "this card's file system minds case";
    const fs::path card = m_home / "bcard", dir = m_home / "bdir", lower = m_home / "blower";
    BindMount whole(m_card, card), folder(m_card / "DCIM", dir), spelled(m_card / "dcim", lower);
    if (!whole.bound() || !folder.bound() || !spelled.bound())
        GTEST_SKIP() << "a bind mount needs root: " << whole.why_not();
    const std::string before = contents(clip());
    for (const fs::path& chosen : {card / "dcim" / "C0001.MP4", dir / "c0001.mp4", card / "Dcim" / "c0001.mp4",
                                   card / "DCIM" / "C0001.MP4", dir / "C0001.MP4", lower / "C0001.mp4"}) {
        SCOPED_TRACE(chosen);
        expect_original_refused(chosen);
    }
    // A project that named the clip through a bind mount.
    m_clip = dir / "C0001.MP4";
    ASSERT_TRUE(qf_project_set("p", {{"clips", json::array({{{"path", clip()}}})}, {"saved", 1}}));
    for (const fs::path& chosen : {m_card / "dcim" / "c0001.mp4", card / "DCIM" / "C0001.mp4", lower / "c0001.MP4"}) {
        SCOPED_TRACE(chosen);
        expect_original_refused(chosen);
    }
    EXPECT_EQ(contents(m_card / "DCIM" / "C0001.MP4"), before);

    // Other names through the mounts are saved.
    choose(lower / "C0002.MP4");
    auto copied = qf_save({.name = "C0001.MP4", .project = "p", .n = 0});
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(contents(m_card / "DCIM" / "C0002.MP4"), before);
    std::ofstream(m_card / "NOTES.TXT") << "an older and longer note";
    choose(card / "notes.txt");
    ASSERT_TRUE(qf_save({.name = "notes.txt", .text = "note", .project = "p", .n = 0}));
    EXPECT_EQ(contents(m_card / "NOTES.TXT"), "note");
}

// exFAT folds case by the card's own up-case table, where "ß" and "ẞ" are two
// letters: beside the clip "straße.mp4", "straẞe.MP4" is the card's
// "STRAẞE.mp4", another file, which is saved; "STRAßE.MP4" is the clip.
TEST_F(SaveOnExfatCard, ANameIsWhatTheCardResolvesItTo) {
    const fs::path folder = m_card / "DCIM", chosen = folder / "straẞe.MP4";
    std::ofstream(folder / "STRAẞE.mp4") << "another file";
    if (contents(chosen) != "another file") GTEST_SKIP() << "this card folds otherwise";
    const std::string before = contents(clip());
    choose(chosen);
    // Read back by the chosen spelling: the driver's node of another spelling may outlive a rename.
    auto text = qf_save({.name = "notes.txt", .text = "note", .project = "p", .n = 0});
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(contents(chosen), "note");
    auto copied = qf_save({.name = "straße.mp4", .project = "p", .n = 0});
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_TRUE(contents(chosen) == before);
    EXPECT_TRUE(contents(clip()) == before);
    EXPECT_EQ(names_in(folder, {"straße.mp4", "straẞe.MP4", "STRAẞE.mp4"}), std::vector<std::string>{});
    for (const fs::path& refused : {folder / "STRAßE.MP4", m_card / "dcim" / "Straße.mp4"}) {
        SCOPED_TRACE(refused);
        expect_original_refused(refused);
    }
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
}

// Nothing is written through a link or into a pipe, a device or a folder, nor
// put in its place (a pipe would hold the call until a reader came): one rule
// and one answer for every kind of save.
TEST_F(Save, ALinkPipeDeviceOrFolderAtTheChosenNameIsRefused) {
    const fs::path target = m_home / "target.txt", link = m_home / "link.txt", dangling = m_home / "dangling.txt",
                   pipe = m_home / "pipe.txt", folder = m_home / "folder.txt";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, link);
    fs::create_symlink(m_home / "nothing", dangling);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_directories(folder);
    const SaveKind kinds[] = {
        {"text", {.name = "a", .text = "t"}},
        {"data", {.name = "a", .data_b64 = "QUJD"}},
        {"text beside a clip", {.name = "a", .text = "t", .project = "p", .n = 0}},
        {"copy", {.name = "a", .project = "p", .n = 0}},
        {"part", {.name = "a", .project = "p", .n = 0, .a = 2.0, .b = 4.0}},
    };
    for (const fs::path& chosen : {link, dangling, pipe, folder, fs::path("/dev/null")}) {
        for (const SaveKind& kind : kinds) {
            SCOPED_TRACE(kind.name + " to " + chosen.string());
            choose(chosen);
            auto saved = qf_save(kind.args);
            EXPECT_EQ(saved ? "(saved)" : saved.error(), not_a_file_text);
        }
    }
    EXPECT_EQ(contents(target), "keep");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_FALSE(fs::exists(m_home / "nothing"));
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(names_in(m_home, {"target.txt", "link.txt", "dangling.txt", "pipe.txt", "folder.txt", "work",
                                "downloads", "app.quillfen.desktop"}),
              std::vector<std::string>{});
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
