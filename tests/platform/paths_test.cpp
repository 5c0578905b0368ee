#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fat_card.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

// The program's folders of a test's own, in a fresh folder: data, cache and
// runtime; the environment as it was comes back after.
class LinkFolders : public testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("qf-links-" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        for (const char* name : {"data", "cache", "run"}) fs::create_directories(m_root / name);
        m_env.emplace(std::map<std::string, std::optional<std::string>>{
            {"XDG_DATA_HOME", (m_root / "data").string()},
            {"XDG_CACHE_HOME", (m_root / "cache").string()},
            {"XDG_RUNTIME_DIR", (m_root / "run").string()}});
        m_target = m_root / "tree-\xe9" / "lib";  // Latin-1: not UTF-8
        fs::create_directories(m_target);
    }
    void TearDown() override {
        m_env.reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // One of the variables above, put back at the end with the others.
    static void point(const std::string& name, const fs::path& folder) { ::setenv(name.c_str(), folder.c_str(), 1); }

    fs::path m_root, m_target;
    std::error_code m_ignored;
    std::optional<qf_test::ScopedEnv> m_env;
};

// A UTF-8 path is its own; another is named through a link. What keeps the
// name (a desktop entry) gets one only in the data folder, which lasts: one
// on an exFAT card takes none, and the text says so. What names it again at
// every start (the extension's folder) takes the first of the program's
// folders that holds one, a folder whose own path is not UTF-8 holds none,
// and the text says why for each folder, an unset XDG_RUNTIME_DIR too.
TEST_F(LinkFolders, APathThatIsNotUtf8IsNamedThroughALinkWhereOneCanBeMade) {
    for (auto* name_path : {&platform::utf8_path_to, &platform::utf8_path_for_now}) {
        EXPECT_EQ(name_path(m_root, "web-extensions-a"), m_root);
        auto link = name_path(m_target, "web-extensions-a");
        ASSERT_TRUE(link) << link.error();
        EXPECT_EQ(*link, m_root / "data" / "app.quillfen.desktop" / "web-extensions-a");
        EXPECT_EQ(fs::read_symlink(*link), m_target);
    }

    qf_test::FatCard card(m_root / "card.img", m_root / "card", 16, qf_test::CardKind::exfat);
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    point("XDG_DATA_HOME", card.root());
    const std::string target = (m_root / "tree-\xef\xbf\xbd" / "lib").string();
    const std::string data = (card.root() / "app.quillfen.desktop").string();
    const std::string no_links = ": Function not implemented (os error 38)";
    auto link = platform::utf8_path_to(m_target, "web-extensions-b");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), "only UTF-8 paths are read, and no link to " + target + " could be made (" + data +
                                no_links + ")");
    EXPECT_FALSE(fs::exists(m_root / "cache" / "app.quillfen.desktop" / "web-extensions-b", m_ignored));
    EXPECT_FALSE(fs::exists(m_root / "run" / "app.quillfen.desktop" / "web-extensions-b", m_ignored));

    link = platform::utf8_path_for_now(m_target, "web-extensions-b");
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(*link, m_root / "cache" / "app.quillfen.desktop" / "web-extensions-b");
    EXPECT_EQ(fs::read_symlink(*link), m_target);

    fs::path odd_cache = m_root / "cache-\xff";
    fs::create_directories(odd_cache);
    point("XDG_CACHE_HOME", odd_cache);
    link = platform::utf8_path_for_now(m_target, "web-extensions-b");
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(*link, m_root / "run" / "app.quillfen.desktop" / "web-extensions-b");

    const std::string cache = (m_root / "cache-\xef\xbf\xbd" / "app.quillfen.desktop").string() +
                              ": not a UTF-8 path either";
    struct Case {
        std::optional<std::string> runtime;
        std::string why;
    };
    for (const Case& c : std::vector<Case>{
             {(card.root() / "run").string(), (card.root() / "run" / "app.quillfen.desktop").string() + no_links},
             {std::nullopt, "the runtime folder: XDG_RUNTIME_DIR unset"},
             {"", "the runtime folder: XDG_RUNTIME_DIR unset"},
             {"run", "the runtime folder: XDG_RUNTIME_DIR is not an absolute path"},
         }) {
        SCOPED_TRACE(c.why);
        if (c.runtime) point("XDG_RUNTIME_DIR", *c.runtime);
        else ::unsetenv("XDG_RUNTIME_DIR");
        link = platform::utf8_path_for_now(m_target, "web-extensions-b");
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error(), "only UTF-8 paths are read, and no link to " + target + " could be made (" + data +
                                    no_links + "; " + cache + "; " + c.why + ")");
    }
}

// The links go once what they name is gone and the program that made them
// has ended, as their records prove; a link nobody recorded stays.
TEST_F(LinkFolders, ALinkGoesWithItsTreeAndOnlyTheProgramsOwn) {
    fs::path gone = m_root / "old-\xe9" / "lib";
    fs::create_directories(gone);
    pid_t child = ::fork();
    if (child == 0) {  // the maker, which must have ended
        bool made = platform::utf8_path_to(m_target, "web-extensions-kept") &&
                    platform::utf8_path_to(gone, "web-extensions-gone");
        ::_exit(made ? 0 : 1);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fs::path folder = m_root / "data" / "app.quillfen.desktop";
    fs::create_symlink(gone, folder / "web-extensions-users");  // not the program's
    auto mine = platform::utf8_path_to(gone, "web-extensions-mine");  // this process still runs
    ASSERT_TRUE(mine) << mine.error();

    platform::remove_dangling_links();
    for (const char* name : {"web-extensions-kept", "web-extensions-gone", "web-extensions-users", "web-extensions-mine"})
        EXPECT_TRUE(fs::is_symlink(folder / name)) << name;  // every tree is still there

    fs::remove_all(gone.parent_path());
    platform::remove_dangling_links();
    EXPECT_TRUE(fs::is_symlink(folder / "web-extensions-kept"));
    EXPECT_FALSE(fs::is_symlink(folder / "web-extensions-gone"));
    EXPECT_TRUE(fs::is_symlink(folder / "web-extensions-users"));
    EXPECT_TRUE(fs::is_symlink(folder / "web-extensions-mine"));
}

}  // namespace
