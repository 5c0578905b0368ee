#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/fat_card.h"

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
        point("XDG_DATA_HOME", m_root / "data");
        point("XDG_CACHE_HOME", m_root / "cache");
        point("XDG_RUNTIME_DIR", m_root / "run");
        m_target = m_root / "tree-\xe9" / "lib";  // Latin-1: not UTF-8
        fs::create_directories(m_target);
    }
    void TearDown() override {
        for (const auto& [name, value] : m_saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    void point(const std::string& name, const fs::path& folder) {
        if (!m_saved.count(name)) {
            const char* value = std::getenv(name.c_str());
            m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        ::setenv(name.c_str(), folder.c_str(), 1);
    }

    fs::path m_root, m_target;
    std::map<std::string, std::optional<std::string>> m_saved;
};

// A UTF-8 path is its own; another is named through a link in the first of
// the program's folders that can hold one: a data folder on an exFAT card
// takes none, nor does a folder whose own path is not UTF-8.
TEST_F(LinkFolders, APathThatIsNotUtf8IsNamedThroughALinkWhereOneCanBeMade) {
    EXPECT_EQ(platform::utf8_path_to(m_root, "web-extensions-a"), m_root);
    auto link = platform::utf8_path_to(m_target, "web-extensions-a");
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(*link, m_root / "data" / "app.quillfen.desktop" / "web-extensions-a");
    EXPECT_EQ(fs::read_symlink(*link), m_target);

    qf_test::FatCard card(m_root / "card.img", m_root / "card", 16, qf_test::CardKind::exfat);
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    point("XDG_DATA_HOME", card.root());
    link = platform::utf8_path_to(m_target, "web-extensions-b");
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(*link, m_root / "cache" / "app.quillfen.desktop" / "web-extensions-b");
    EXPECT_EQ(fs::read_symlink(*link), m_target);

    fs::path odd_cache = m_root / "cache-\xff";
    fs::create_directories(odd_cache);
    point("XDG_CACHE_HOME", odd_cache);
    link = platform::utf8_path_to(m_target, "web-extensions-b");
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(*link, m_root / "run" / "app.quillfen.desktop" / "web-extensions-b");

    point("XDG_RUNTIME_DIR", card.root() / "run");
    link = platform::utf8_path_to(m_target, "web-extensions-b");
    ASSERT_FALSE(link);
    const std::string data = (card.root() / "app.quillfen.desktop").string();
    const std::string run = (card.root() / "run" / "app.quillfen.desktop").string();
    EXPECT_EQ(link.error(), "only UTF-8 paths are read, and no link to " + (m_root / "tree-\xef\xbf\xbd" / "lib").string() +
                                " could be made (" + data + ": Function not implemented (os error 38); " +
                                (m_root / "cache-\xef\xbf\xbd" / "app.quillfen.desktop").string() +
                                ": not a UTF-8 path either; " + run + ": Function not implemented (os error 38))");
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
