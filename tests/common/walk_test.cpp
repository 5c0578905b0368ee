/*
 * Tests walk_tree on small trees built in a fresh /tmp folder. A fixture helper records each visit
 * as "relative-path:depth:kind". The cases cover depth-first order, pruning of hidden names, and
 * reporting symlinks without following them. They also cover max_depth, how the start path is
 * treated, prune callbacks, skip and stop steps, and deadlines.
 */
#include "common/walk.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace common {
namespace {

namespace fs = std::filesystem;

// Each test gets its own root from mkdtemp, removed in TearDown.
class Walk : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern has to be a writable array, not a
        // string literal.
        char pattern[] = "/tmp/qf-walk-XXXXXX";
        m_root = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(m_root); }

    // Creates any missing parent folders first, then writes a one-byte file.
    void file(const std::string& rel) {
        fs::create_directories((m_root / rel).parent_path());
        std::ofstream(m_root / rel) << "x";
    }
    // Paths below the root as "rel:depth:kind", in visiting order.
    std::vector<std::string> seen(const WalkOptions& options, const fs::path& start = {}) {
        std::vector<std::string> out;
        // An empty start means the walk begins at the fixture root; every visit returns go_on, so
        // nothing is skipped by the callback.
        walk_tree(start.empty() ? m_root : start, options, [&](const WalkEntry& entry) {
            // The kind letter is picked by the enum value's position in this string; the tests
            // expect 'd' for folders, 'f' for files and 'l' for links.
            const char* kinds = "dflo";
            // Paths are relative to the fixture root, so the root itself shows as ".".
            out.push_back(entry.path.lexically_relative(m_root).string() + ":" + std::to_string(entry.depth) + ":" +
                          kinds[static_cast<int>(entry.kind)]);
            return WalkStep::go_on;
        });
        return out;
    }

    fs::path m_root;
};

TEST_F(Walk, DepthFirstPrunesHiddenAndKeepsLinksUnfollowed) {
    file("a/b/c.txt");
    file("a/d.txt");
    file("e/.hidden/f.txt");
    file("e/.g.txt");
    file("e/h.txt");
    fs::create_directory_symlink(m_root / "a", m_root / "e/link-to-a");
    fs::create_directory_symlink("..", m_root / "a/b/loop");

    // With default options, the hidden folder, the hidden file and both links' contents must be
    // absent, while each link appears once as an 'l' entry at its own depth.
    auto entries = seen({});
    std::map<std::string, size_t> at;
    for (size_t i = 0; i < entries.size(); ++i) at[entries[i]] = i;
    std::vector<std::string> expected = {".:0:d",         "a:1:d",       "a/b:2:d",    "a/b/c.txt:3:f",
                                         "a/b/loop:3:l",  "a/d.txt:2:f", "e:1:d",      "e/h.txt:2:f",
                                         "e/link-to-a:2:l"};
    // Matching sizes means the walk saw nothing beyond the expected nine entries.
    ASSERT_EQ(at.size(), expected.size()) << testing::PrintToString(entries);
    for (const auto& want : expected) EXPECT_TRUE(at.count(want)) << want;
    // The root must be visited first.
    EXPECT_EQ(at[".:0:d"], 0u);
    // A folder's subtree follows it at once, before its siblings.
    for (const std::string folder : {"a", "a/b", "e"}) {
        SCOPED_TRACE(folder);
        auto is_folder = [&](const std::string& e) { return e.starts_with(folder + ":"); };
        // Finds the folder's own entry, then steps over the block of its descendants right after
        // it; no descendant may appear later, which is what depth-first order requires.
        size_t start = std::find_if(entries.begin(), entries.end(), is_folder) - entries.begin();
        size_t next = start + 1;
        while (next < entries.size() && entries[next].starts_with(folder + "/")) ++next;
        for (size_t i = next; i < entries.size(); ++i) EXPECT_FALSE(entries[i].starts_with(folder + "/"));
    }
}

// An entry at exactly max_depth is reported but not entered, and -1 means no limit: with 1 the
// walk sees "1" but not "1/2", and with -1 it reaches the file at depth 4.
TEST_F(Walk, DepthLimitSeesButDoesNotEnter) {
    file("1/2/3/deep.txt");
    struct Case {
        int max_depth;
        std::vector<std::string> expected;
    } cases[] = {
        {0, {".:0:d"}},
        {1, {".:0:d", "1:1:d"}},
        {3, {".:0:d", "1:1:d", "1/2:2:d", "1/2/3:3:d"}},
        {-1, {".:0:d", "1:1:d", "1/2:2:d", "1/2/3:3:d", "1/2/3/deep.txt:4:f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_depth);
        EXPECT_EQ(seen({.max_depth = c.max_depth}), c.expected);
    }
}

// A start path that is a symlink is followed and entered at depth 0. A hidden-named start gives
// nothing, as does a missing one, and a start that is a file is reported alone.
TEST_F(Walk, RootIsFollowedAndJudgedByItsName) {
    file("real/x.txt");
    file(".secret/y.txt");
    fs::create_directory_symlink(m_root / "real", m_root / "alias");
    EXPECT_EQ(seen({}, m_root / "alias"), (std::vector<std::string>{"alias:0:d", "alias/x.txt:1:f"}));
    EXPECT_EQ(seen({}, m_root / ".secret"), std::vector<std::string>{});
    EXPECT_EQ(seen({}, m_root / "missing"), std::vector<std::string>{});
    EXPECT_EQ(seen({}, m_root / "real/x.txt"), (std::vector<std::string>{"real/x.txt:0:f"}));
}

TEST_F(Walk, PruneSkipAndStop) {
    file("Library/in-library.txt");
    file("keep/Library");  // a file of that name is not pruned
    file("skip/inside.txt");
    WalkOptions options;
    // The prune callback gets the entry name and kind, so only a folder named Library is pruned
    // and a file of that name still appears.
    options.prune = [](std::string_view name, EntryKind kind) {
        return kind == EntryKind::folder && name == "Library";
    };
    std::vector<std::string> out;
    WalkEnd end = walk_tree(m_root, options, [&](const WalkEntry& entry) {
        out.push_back(entry.path.lexically_relative(m_root).string());
        // Returning skip still reports "skip" but keeps the walk out of it, so "skip/inside.txt"
        // is never seen.
        return entry.name == "skip" ? WalkStep::skip : WalkStep::go_on;
    });
    EXPECT_EQ(end, WalkEnd::finished);
    // The sort is there because only membership is checked here, not sibling order.
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<std::string>{".", "keep", "keep/Library", "skip"}));

    int visits = 0;
    // Stop on the second visit must end the walk at once with stopped, so the callback runs
    // exactly twice.
    end = walk_tree(m_root, {}, [&](const WalkEntry&) { return ++visits == 2 ? WalkStep::stop : WalkStep::go_on; });
    EXPECT_EQ(end, WalkEnd::stopped);
    EXPECT_EQ(visits, 2);
}

TEST_F(Walk, DeadlineEndsTheWalk) {
    file("a/b.txt");
    int visits = 0;
    // A deadline already passed ends the walk before even the root is visited.
    WalkOptions past{.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1)};
    EXPECT_EQ(walk_tree(m_root, past, [&](const WalkEntry&) { ++visits; return WalkStep::go_on; }),
              WalkEnd::timed_out);
    EXPECT_EQ(visits, 0);
    WalkOptions future{.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1)};
    EXPECT_EQ(walk_tree(m_root, future, [&](const WalkEntry&) { ++visits; return WalkStep::go_on; }),
              WalkEnd::finished);
    // The counter carries over from zero, so 3 is the root, "a" and "a/b.txt".
    EXPECT_EQ(visits, 3);
}

}  // namespace
}  // namespace common
