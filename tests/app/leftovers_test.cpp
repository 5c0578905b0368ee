// What a killed process of the program leaves behind goes at the next start,
// and only that: files of the user named like the program's temporaries stay.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/projects/store.h"
#include "app/settings.h"
#include "engine/cut.h"
#include "engine/job_file.h"
#include "engine/sound_check.h"
#include "support/child_process.h"
#include "support/test_child.h"

namespace app {
namespace {

namespace fs = std::filesystem;

const std::vector<int> renames{SYS_rename, SYS_renameat, SYS_renameat2};
const std::vector<int> unlinks{SYS_unlink, SYS_unlinkat};

struct Work {
    std::vector<int> killed_at;  // the calls the kernel kills the child at
    std::function<void(const fs::path& videos)> run;
};

// Each killed before its last step: the temporaries are whole and in place.
const std::map<std::string, Work>& works() {
    static const std::map<std::string, Work> table{
        {"sound check", {unlinks, [](const fs::path&) {  // the work file's removal
             (void)engine::qf_sound(std::string(QF_FIXTURE_DIR) + "/speech.wav", std::nullopt, false);
         }}},
        {"cut", {renames, [](const fs::path& videos) {  // the part's publishing
             (void)engine::cut_job({std::string(QF_FIXTURE_DIR) + "/clip.mp4", (videos / "b.mp4").string(), 0.5, 1.5});
         }}},
        {"compressed cut", {renames, [](const fs::path& videos) {
             (void)engine::cut_job(
                 {std::string(QF_FIXTURE_DIR) + "/clip.mp4", (videos / "c.mp4").string(), 0.5, 1.5, true});
         }}},
        {"project write", {renames, [](const fs::path&) {
             (void)qf_project_set("p1", {{"saved", 2}, {"pad", std::string(100000, 'x')}});
         }}},
        {"settings write", {renames, [](const fs::path&) { (void)store_put("theme", "dark"); }}},
    };
    return table;
}

// Run as a child by the test below: one of the works, killed in the middle.
TEST(LeftoversChild, IsKilledInTheMiddle) {
    const char* name = std::getenv("QF_TEST_WORK");
    const char* videos = std::getenv("QF_TEST_VIDEOS");
    if (!qf_test::in_test_child() || !name || !videos) GTEST_SKIP() << "only as the child of a leftovers test";
    const Work& work = works().at(name);
    ASSERT_TRUE(qf_test::kill_at_calls(work.killed_at));
    work.run(videos);
    std::_Exit(3);  // not reached: the kernel ends it first
}

// The files below a folder, as "path: text"; the folders the program makes
// for itself are left out.
std::set<std::string> contents(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_directory()) continue;
        std::ifstream in(entry.path());
        found.insert(name + ": " + std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return found;
}

class Leftovers : public testing::Test {
protected:
    void SetUp() override {
        m_home = fs::temp_directory_path() / ("qf-leftovers-" + std::to_string(::getpid()));
        fs::remove_all(m_home);
        for (const char* folder : {"data", "cache", "tmp", "Videos"}) fs::create_directories(m_home / folder);
        m_saved = {{"XDG_DATA_HOME", getenv_or("XDG_DATA_HOME")},
                   {"XDG_CACHE_HOME", getenv_or("XDG_CACHE_HOME")},
                   {"TMPDIR", getenv_or("TMPDIR")}};
        ::setenv("XDG_DATA_HOME", (m_home / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (m_home / "cache").c_str(), 1);
        ::setenv("TMPDIR", (m_home / "tmp").c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [key, value] : m_saved) {
            if (value) ::setenv(key.c_str(), value->c_str(), 1);
            else ::unsetenv(key.c_str());
        }
        fs::remove_all(m_home);
    }
    static std::optional<std::string> getenv_or(const char* key) {
        const char* value = std::getenv(key);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }

    fs::path m_home;
    std::map<std::string, std::optional<std::string>> m_saved;
};

TEST_F(Leftovers, AfterAKillTheNextStartLeavesNothingBehindButWhatIsTheUsers) {
    ASSERT_TRUE(qf_project_set("p1", {{"saved", 1}}));
    ASSERT_TRUE(store_put("zoom", 1.2));
    const fs::path data = m_home / "data" / "app.quillfen.desktop";
    // The user's own files, named as the program names its temporaries.
    for (const fs::path& file : {m_home / "Videos" / "b.0123456789abcdef.part.mp4",
                                 m_home / "Videos" / "c.0123456789abcdef.part.mp4",
                                 m_home / "tmp" / "qf-part-123.0123456789abcdef.mkv",
                                 data / "projects" / "p1.json.123-1.tmp", data / "state.json.123-1.tmp"})
        std::ofstream(file) << "theirs";
    const auto before = contents(m_home);
    for (const auto& [name, work] : works()) {
        SCOPED_TRACE(name);
        qf_test::ChildProcess child("LeftoversChild.IsKilledInTheMiddle",
                                    {"QF_TEST_WORK=" + name, "QF_TEST_VIDEOS=" + (m_home / "Videos").string()});
        EXPECT_EQ(child.wait(), 128 + SIGSYS);
        std::set<std::string> killed;  // what the killed work left besides its records
        std::ranges::set_difference(contents(m_home), before, std::inserter(killed, killed.end()));
        std::erase_if(killed, [](const std::string& e) { return e.starts_with("data/app.quillfen.desktop/made/"); });
        EXPECT_FALSE(killed.empty());

        engine::remove_job_leftovers();  // as the next start does
        EXPECT_EQ(contents(m_home), before);
    }
}

}  // namespace
}  // namespace app
