/*
 * Tests the search for clips that have moved. locate_scan takes wants (old path, name, size) and
 * places (roots to walk, an optional index command, a time limit) and answers one list of
 * candidate paths per want. It reports progress as "qf-locate" events, which the fixture catches
 * through set_event_sink with their arrival times, so tests can check counts and timing. qf_locate
 * wraps the scan with a Live registry entry that can be cancelled. read_wants parses requests and
 * search_roots picks the folders to walk.
 */
#include "app/projects/locate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "app/events.h"
#include "app/live.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One parsed qf-locate payload with the steady-clock time the sink received it; the cadence check
// measures from these times.
struct Event {
    json payload;
    Clock::time_point at;
};

class Locate : public testing::Test {
protected:
    // mkdtemp gives a fresh base folder per test, so the tests' trees never meet.
    void SetUp() override {
        char pattern[] = "/tmp/qf-locate-XXXXXX";
        m_base = mkdtemp(pattern);
        fs::permissions(m_base, fs::perms(0755));  // the unprivileged child walks it too
        set_event_sink([this](const std::string& name, const std::string& payload) {
            if (name != "qf-locate") return;
            Event event{json::parse(payload), Clock::now()};
            // The hook is copied under the lock and called after it is released: a hook that
            // sleeps, as the abort test's does, would otherwise hold m_mutex, and one that took
            // m_mutex itself would deadlock.
            std::function<void(const Event&)> hook;
            {
                std::lock_guard lock(m_mutex);
                m_events.push_back(event);
                m_texts.push_back(payload);
                hook = m_hook;
            }
            if (hook) hook(event);
        });
    }
    void TearDown() override {
        // The sink is cleared before the folder goes, so no event reaches this fixture after
        // teardown.
        set_event_sink({});
        fs::remove_all(m_base);
    }

    // A file of exactly size bytes; answers its path.
    std::string file(const std::string& rel, size_t size) {
        fs::path path = m_base / rel;
        fs::create_directories(path.parent_path());
        // The scan matches on exact size, so the content is just size filler bytes.
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        return path.string();
    }
    fs::path dir(const std::string& rel) {
        fs::create_directories(m_base / rel);
        return m_base / rel;
    }
    std::vector<Event> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Walk events (dirs above 0, the closing one aside) come at least 0.3 s
    // apart, the first 0.3 s after the start. Counted from the start: the
    // sink sees an event some time after the scan read its clock, and a loaded
    // machine may delay one event more than the next.
    void expect_walk_cadence(Clock::time_point start) {
        auto all = events();
        int walked = 0;
        // The loop stops before the last event, the closing one. Example: with events of dirs 0,
        // 3, 7, 9, event 1 must come at least 0.3 s after start and event 2 at least 0.6 s; event
        // 0 (dirs 0) and event 3 are not checked.
        for (size_t i = 0; i + 1 < all.size(); ++i) {
            if (all[i].payload["dirs"] == 0) continue;
            ++walked;
            EXPECT_GE(all[i].at - start, walked * std::chrono::milliseconds(300)) << "event " << i;
        }
    }

    fs::path m_base;
    std::mutex m_mutex;
    std::vector<Event> m_events;     // guarded by m_mutex
    // Raw payload texts, compared verbatim where key order and spacing matter.
    std::vector<std::string> m_texts;  // guarded by m_mutex
    std::function<void(const Event&)> m_hook;  // guarded by m_mutex
};

using Lists = std::vector<std::vector<std::string>>;

// The card folder is moved between volumes, and wants name it by its old path. The expected lists
// show the matching rules: case is ignored (also for É), white space around the wanted name (tab,
// em space) is dropped, a leading space in the file's own name is not, and composed and decomposed
// accents differ.
TEST_F(Locate, CardMovedToAnotherVolume) {
    const std::string clip = "CARD/PRIVATE/XDROOT/Clip/";
    std::string keep = file("vol-in/keep.MXF", 50);
    file("vol-old/" + clip + "C0001.MXF", 100);
    file("vol-old/" + clip + "C0002.MXF", 200);
    file("vol-old/" + clip + "\xC3\x89" "CLAIR.MXF", 30);  // ÉCLAIR.MXF
    // Its own leading space keeps this file from matching the want "c0003.mxf".
    file("vol-old/" + clip + " C0003.MXF", 40);             // its own leading space: no match
    file("vol-old/" + clip + "cafe\xCC\x81.mxf", 60);       // decomposed é: no match for the composed name
    dir("vol-new");
    fs::rename(m_base / "vol-old/CARD", m_base / "vol-new/CARD");
    std::string moved = (m_base / "vol-new" / clip).string();
    // Only where the walk never looks.
    file("vol-new/Library/hidden-by-skip.mxf", 70);
    file("vol-new/node_modules/hidden-by-skip.mxf", 70);
    file("vol-new/.cache/hidden-by-skip.mxf", 70);
    // A file 13 numbered folders below the root is still reached; the one under folder 14 is not.
    std::string at14 = file("vol-new/1/2/3/4/5/6/7/8/9/10/11/12/13/deep14.mxf", 80);
    file("vol-new/1/2/3/4/5/6/7/8/9/10/11/12/13/14/deep15.mxf", 90);

    std::vector<LocateWant> wants = {
        {(m_base / "vol-old" / clip / "C0001.MXF").string(), "C0001.MXF", 100},
        {(m_base / "vol-old" / clip / "C0002.MXF").string(), " \t c0002.mxf\xE2\x80\x83", 200},  // em space
        {keep, "keep.MXF", 50},
        {keep, "keep.MXF", 51},  // in place but resized: searched, and its old file no longer fits
        {"/nowhere/x.mxf", " \xE2\x80\x83 ", 1},
        {"/nowhere/y.mxf", "", 1},
        {"/nowhere/e.mxf", "\xC3\xA9" "clair.mxf", 30},
        {"/nowhere/c.mxf", "c0003.mxf", 40},
        {"/nowhere/f.mxf", "caf\xC3\x89.MXF", 60},
        {"/nowhere/h.mxf", "hidden-by-skip.mxf", 70},
        {"/nowhere/d14.mxf", "deep14.mxf", 80},
        {"/nowhere/d15.mxf", "deep15.mxf", 90},
    };
    LocatePlaces places{{m_base / "vol-new", m_base / "vol-in"}, {}};
    auto start = Clock::now();
    // Lists come back in the order of wants; a blank or whitespace-only name finds nothing.
    Lists lists = locate_scan(wants, common::CancelToken(), places);
    Lists expected = {
        {moved + "C0001.MXF"}, {moved + "C0002.MXF"}, {keep}, {}, {}, {},
        {moved + "\xC3\x89" "CLAIR.MXF"}, {}, {}, {}, {at14}, {},
    };
    EXPECT_EQ(lists, expected);

    auto all = events();
    ASSERT_GE(all.size(), 2u);
    // "of" counts 9 of the 12 wants: the two blank names and keep.MXF, still in place at size 50,
    // are left out. "found" ends at 4 (C0001, C0002, ÉCLAIR, deep14); the in-place keep is not
    // counted.
    EXPECT_EQ(m_texts.front(), R"({"dirs":0,"found":0,"of":9})");
    EXPECT_EQ(all.back().payload["found"], 4);
    EXPECT_EQ(all.back().payload["of"], 9);
    EXPECT_EQ(all.back().payload["dirs"], 20);  // skip-listed and hidden folders are not counted; 14 levels are
    expect_walk_cadence(start);
}

// Nine files share name and size. A want's list is capped at eight. A name differing only in case
// gets the same list, and size 20 picks out the one larger file.
TEST_F(Locate, ExactSizesAndAtMostEightCandidates) {
    std::vector<std::string> tens;
    for (int i = 1; i <= 9; ++i) tens.push_back(file("root/d" + std::to_string(i) + "/clip.mxf", 10));
    std::string twenty = file("root/other/CLIP.MXF", 20);
    std::vector<LocateWant> wants = {
        {"/gone/a", "clip.mxf", 10},
        {"/gone/b", "clip.mxf", 20},
        {"/gone/c", "Clip.mxf", 10},
        {"/gone/n", "never.mxf", 1},  // keeps the walk going to the end
    };
    Lists lists = locate_scan(wants, common::CancelToken(), {{m_base / "root"}, {}});
    ASSERT_EQ(lists.size(), 4u);
    EXPECT_EQ(lists[0].size(), 8u);
    EXPECT_EQ(lists[2], lists[0]);
    for (const auto& path : lists[0]) EXPECT_NE(std::find(tens.begin(), tens.end(), path), tens.end()) << path;
    EXPECT_EQ(lists[1], std::vector<std::string>{twenty});
    EXPECT_TRUE(lists[3].empty());
}

TEST_F(Locate, IndexPhaseWithPlocateOnAPrivateDatabase) {
    std::string hidden = file("tree/.stash/C0009.MXF", 5);
    std::string globby = file("tree/Library/clip[1].mxf", 6);
    std::string visible = file("tree/card/C0010.MXF", 7);
    std::string db = (m_base / "index.db").string();
    // The private database covers only the tree, with pruning off, so the hidden .stash and the
    // Library folder the walk skips are indexed too.
    std::string build = "updatedb -U '" + (m_base / "tree").string() + "' -o '" + db +
                        "' --prunefs '' --prunepaths '' --prunenames '' --prune-bind-mounts no -l no";
    ASSERT_EQ(std::system(build.c_str()), 0);

    std::vector<LocateWant> wants = {
        {"/gone/1", "c0009.mxf", 5},
        {"/gone/2", "CLIP[1].MXF", 6},
        {"/gone/3", "c0010.mxf", 7},
        {"/gone/4", "missing.mxf", 8},
    };
    // The index tool is called case-insensitively on base names; "clip[1]" must still be matched
    // literally despite its brackets.
    LocatePlaces places{{m_base / "tree"}, {"/usr/bin/plocate", "-d", db, "-i", "-b", "--"}};
    Lists lists = locate_scan(wants, common::CancelToken(), places);
    // The visible file is reached by the index and by the walk, and listed once.
    EXPECT_EQ(lists, (Lists{{hidden}, {globby}, {visible}, {}}));

    auto all = events();
    ASSERT_GE(all.size(), 6u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(all[i].payload["dirs"], 0) << i;  // the start and one per name
    // After the index phase (events 1 to 4) three of the four wants are already found.
    EXPECT_EQ(all[4].payload["found"], 3);
    // The walk adds nothing: the visible file, found both ways, is counted once.
    EXPECT_EQ(m_texts.back().substr(m_texts.back().find(",\"found")), R"(,"found":3,"of":4})");

    // Without the tool the walk still finds what it can see.
    places.index_command = {(m_base / "no-such-tool").string()};
    // With the tool missing, the hidden and skip-listed files are out of reach and only the walk's
    // find remains.
    lists = locate_scan(wants, common::CancelToken(), places);
    EXPECT_EQ(lists, (Lists{{}, {}, {visible}, {}}));
}

// A root given as a symlink is followed, and results keep its spelling. Links met during the walk
// are not: the ".." loop, the link to another folder and the link to a file are all passed over.
TEST_F(Locate, LinksAreNotFollowedButARootLinkIs) {
    std::string inside = file("real/a.mxf", 3);
    file("elsewhere/b.mxf", 4);
    fs::create_directory_symlink("..", m_base / "real/loop");
    fs::create_directory_symlink(m_base / "elsewhere", m_base / "real/to-elsewhere");
    fs::create_symlink(inside, m_base / "real/a-link.mxf");
    fs::create_directory_symlink(m_base / "real", m_base / "root-link");
    std::vector<LocateWant> wants = {{"/gone/a", "a.mxf", 3}, {"/gone/b", "b.mxf", 4}, {"/gone/l", "a-link.mxf", 3}};
    Lists lists = locate_scan(wants, common::CancelToken(), {{m_base / "root-link"}, {}});
    EXPECT_EQ(lists, (Lists{{(m_base / "root-link/a.mxf").string()}, {}, {}}));
}

TEST_F(Locate, UnreadableFolderIsPassedOver) {
    // Tests run as root, who reads everything: the search runs in a child as nobody.
    file("root/locked/x.mxf", 1);
    std::string open = file("root/open/y.mxf", 2);
    // Root reads every folder whatever its mode, so as root the child drops to uid and gid 65534
    // instead, and the folder stays 0700.
    bool root = geteuid() == 0;
    fs::permissions(m_base / "root/locked", fs::perms(root ? 0700 : 0));
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        std::string out;
        // Any text other than the scan's JSON, such as these two marker strings, fails the
        // comparison in the parent.
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) {
            out = "no unprivileged user";
        } else if (access((m_base / "root/locked").c_str(), R_OK) == 0) {
            out = "still privileged";
        } else {
            std::vector<LocateWant> wants = {{"/gone/x", "x.mxf", 1}, {"/gone/y", "y.mxf", 2}};
            out = json(locate_scan(wants, common::CancelToken(), {{m_base / "root"}, {}})).dump();
        }
        [[maybe_unused]] auto n = write(pipe_fds[1], out.data(), out.size());
        // _exit ends the forked child without running the test framework's exit handlers a second
        // time.
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status;
    waitpid(child, &status, 0);
    // Restored so TearDown's remove_all can enter and delete the folder.
    fs::permissions(m_base / "root/locked", fs::perms(0700));
    EXPECT_EQ(out, json(Lists{{}, {open}}).dump());
}

TEST_F(Locate, AbortMidWalkAnswersWhatWasFound) {
    std::string first = file("root1/a.mxf", 10);
    file("root2/a.mxf", 20);
    Live live;
    std::vector<size_t> registered;
    int walk_events = 0;
    {
        std::lock_guard lock(m_mutex);
        m_hook = [&](const Event& event) {
            // Counts the registry's entries at each event; the test expects the scan's single
            // entry throughout.
            registered.push_back(live.transfers.with([](TransferRegistry& r) { return r.entries.size(); }));
            if (event.payload["dirs"] == 0) return;
            // The first walk event comes after the slow index tool; hold the walk
            // long enough that the next entry reports too, then abort there.
            if (++walk_events == 1) std::this_thread::sleep_for(std::chrono::milliseconds(320));
            else live.transfers.with([](TransferRegistry& r) { cancel_key(r, "locate"); });
        };
    }
    std::vector<LocateWant> wants = {{"/gone/a", "a.mxf", 10}, {"/gone/b", "A.MXF", 20}};
    // The "index command" only sleeps 0.35 s, so the walk starts late and finds nothing through
    // the index.
    LocatePlaces places{{m_base / "root1", m_base / "root2"}, {"/bin/sh", "-c", "sleep 0.35", "sh"}};
    auto reply = qf_locate(wants, live, places);
    ASSERT_TRUE(reply) << reply.error();
    // Cancelled after root1: root1's file is answered, and the want only root2 would have met
    // stays empty.
    EXPECT_EQ(reply->dump(), json(Lists{{first}, {}}).dump());
    EXPECT_EQ(m_texts.back(), R"({"dirs":1,"found":1,"of":2})");
    for (size_t count : registered) EXPECT_EQ(count, 1u);
    // The registry entry is removed once qf_locate answers, even after a cancel.
    EXPECT_TRUE(live.transfers.with([](TransferRegistry& r) { return r.entries.empty(); }));
}

TEST_F(Locate, EmptyWantsAndTheTimeLimit) {
    std::string marker = (m_base / "tool-ran").string();
    file("root/a.mxf", 1);
    LocatePlaces places{{m_base / "root"}, {"/usr/bin/touch", marker}};
    Live live;
    // With no wants, the start and closing events are both all zero, and the index tool never runs
    // (no marker file).
    auto reply = qf_locate({}, live, places);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dump(), "[]");
    EXPECT_EQ(m_texts, (std::vector<std::string>{R"({"dirs":0,"found":0,"of":0})", R"({"dirs":0,"found":0,"of":0})"}));
    EXPECT_FALSE(fs::exists(marker));

    // The third field is the time limit; at zero the scan answers an empty list per want and ends
    // with nothing walked.
    places = {{m_base / "root"}, {}, std::chrono::seconds(0)};
    Lists lists = locate_scan({{"/gone/a", "a.mxf", 1}}, common::CancelToken(), places);
    EXPECT_EQ(lists, Lists{{}});
    EXPECT_EQ(m_texts.back(), R"({"dirs":0,"found":0,"of":1})");
}

TEST_F(Locate, ReadsWantsAsObjectsOrTriples) {
    // Extra keys in an object are ignored; a three-element array reads as path, name, size.
    auto ok = read_wants(json::parse(R"([{"path":"/a","name":"a.mxf","size":5,"extra":1},["/b","b.mxf",0]])"));
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].path, "/a");
    EXPECT_EQ((*ok)[0].name, "a.mxf");
    EXPECT_EQ((*ok)[0].size, 5u);
    EXPECT_EQ((*ok)[1].path, "/b");
    EXPECT_EQ((*ok)[1].size, 0u);

    struct Case {
        const char* wants;
        const char* error;
    } cases[] = {
        {R"({"path":"/a"})", "invalid type: map, expected a sequence"},
        {R"([{"path":"/a","name":"a"}])", "missing field `size`"},
        {R"([{"path":"/a","name":"a","size":-1}])", "invalid value: integer `-1`, expected u64"},
        {R"([{"path":"/a","name":"a","size":1.5}])", "invalid type: floating point `1.5`, expected u64"},
        {R"([{"path":"/a","name":"a","size":"1"}])", "invalid type: string \"1\", expected u64"},
        {R"([{"path":1,"name":"a","size":1}])", "invalid type: integer `1`, expected a string"},
        {R"([["/a","a"]])", "invalid length 2, expected struct LocateWant with 3 elements"},
        {R"(["/a"])", "invalid type: string \"/a\", expected struct LocateWant"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wants);
        auto wants = read_wants(json::parse(c.wants));
        ASSERT_FALSE(wants);
        EXPECT_EQ(wants.error(), c.error);
    }
}

TEST_F(Locate, RootsAreTheMountFoldersEntriesThenHome) {
    fs::path media = dir("media"), user = dir("media/alice"), mnt = dir("mnt");
    dir("media/alice/CARD");
    dir("media/other");
    dir("mnt/disk");
    file("mnt/loose.txt", 1);
    fs::create_directory_symlink(m_base / "mnt/disk", m_base / "media/link");
    // Each mount folder contributes its subfolders in the given order. Loose files, symlinks and a
    // folder that is itself a root (alice under media) are skipped, missing folders add nothing,
    // and home comes last. A null home adds nothing.
    auto roots = search_roots({user, m_base / "run-media/alice", media, mnt}, "/home/alice");
    EXPECT_EQ(roots, (std::vector<fs::path>{user / "CARD", media / "other", mnt / "disk", "/home/alice"}));
    EXPECT_EQ(search_roots({m_base / "none"}, nullptr), std::vector<fs::path>{});
}

}  // namespace
}  // namespace app
