/*
 * Tests the proxy commands. proxy_output_path names a proxy from the clip's stem plus ".mov",
 * placed in a chosen folder or in a "Proxy" folder beside the clip. qf_proxy_find lists a saved
 * project's clips with their proxy state, qf_proxy_make encodes one clip, and qf_proxy_stop asks a
 * running job to end. The ProxyCommands fixture keeps projects under a temporary data home, copies
 * a clip into a work folder and passes each qf-proxy-progress event to m_on_event, so a test can
 * call the commands mid-job. ProxyCommandsOnCard repeats the overwrite checks on a mounted card
 * image whose names ignore case.
 */
#include "engine/commands/proxy_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "app/events.h"
#include "engine/commands/job_stop_commands.h"
#include "app/projects/store.h"
#include "engine/job_stops.h"
#include "app/temp_data_home.h"
#include "support/fat_card.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string fixture(const std::string& name) { return std::string(QF_FIXTURE_DIR) + "/" + name; }

// Reads the whole file as bytes so that clips can be compared before and after a make.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Collects only filenames into a set, so comparisons ignore directory order.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(ProxyOutputPath, BesideTheClipOrInTheFolder) {
    struct Case { std::string clip; std::optional<std::string> folder; std::string want; };
    // An empty folder counts as none, and only the last ending is swapped, so clip.tar.mov keeps
    // the stem clip.tar. A relative clip gives a relative proxy, and an empty clip path falls back
    // to the stem "proxy".
    const Case cases[] = {
        {"/Volumes/CARD/CLIPS/A001C003.MXF", std::nullopt, "/Volumes/CARD/CLIPS/Proxy/A001C003.mov"},
        {"/Volumes/CARD/CLIPS/A001C003.MXF", "/Users/me/Proxies", "/Users/me/Proxies/A001C003.mov"},
        {"/Volumes/CARD/CLIPS/A001C003.MXF", "", "/Volumes/CARD/CLIPS/Proxy/A001C003.mov"},
        {"/a/clip.tar.mov", std::nullopt, "/a/Proxy/clip.tar.mov"},
        {"A001.MXF", std::nullopt, "Proxy/A001.mov"},
        {"", std::nullopt, "Proxy/proxy.mov"},
        {"", "/p", "/p/proxy.mov"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip + " in " + c.folder.value_or("(none)"));
        EXPECT_EQ(proxy_output_path(c.clip, c.folder).string(), c.want);
    }
}

class ProxyCommands : public TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        m_work = m_home / "work";
        fs::create_directories(m_work);
        fs::copy_file(fixture("tenmono.mov"), m_work / "A001.mov");
        // Only progress events are kept. m_on_event runs after the push, so it can read the event
        // as m_events.back().
        set_event_sink([this](const std::string& name, const std::string& payload) {
            if (name != "qf-proxy-progress") return;
            m_events.push_back(json::parse(payload));
            if (m_on_event) m_on_event(m_events.back());
        });
    }
    void TearDown() override {
        // The sink is cleared before the base TearDown, so no later event reaches this fixture's
        // members.
        set_event_sink(nullptr);
        TempDataHome::TearDown();
    }

    std::string clip() const { return (m_work / "A001.mov").string(); }

    fs::path m_work;
    std::vector<json> m_events;                  // guarded by the sink's own lock
    std::function<void(const json&)> m_on_event;  // runs inside the sink
};

TEST_F(ProxyCommands, FindListsEveryClip) {
    // An empty project name is a probe. An unknown project fails, while a project with no clips
    // list answers with an empty list.
    EXPECT_EQ(qf_proxy_find("", std::nullopt)->dump(), R"({"engine":true})");
    EXPECT_EQ(qf_proxy_find("nope", std::nullopt).error(), "That project isn't on this computer.");
    ASSERT_TRUE(qf_project_set("bare", json{{"saved", 1}}));
    EXPECT_EQ(qf_proxy_find("bare", std::nullopt)->dump(), R"({"clips":[],"engine":true})");

    fs::path folder = m_home / "proxies";
    fs::create_directories(folder);
    std::ofstream(folder / "A001.mov") << "proxy bytes";
    // A zero-byte file counts as no proxy, as B002's entry shows with has false and bytes 0.
    std::ofstream(folder / "B002.mov");  // empty: no proxy
    std::string b002 = (m_work / "B002.mxf").string();
    // The project has four entries: the work clip, a clip that doesn't exist, an object without a
    // path, and a bare number. Each is listed under its index n.
    ASSERT_TRUE(qf_project_set("p", json{{"clips", json::array({{{"path", clip()}}, {{"path", b002}}, {{"x", 1}}, 5})}}));
    auto found = qf_proxy_find("p", folder.string());
    ASSERT_TRUE(found) << found.error();
    // The bytes value 11 is the length of "proxy bytes". The missing B002.mxf still gets the proxy
    // path B002.mov from its name alone, and the entries without a path get no name and the stem
    // "proxy".
    json want = {{"clips",
                  {{{"bytes", 11}, {"has", true}, {"n", 0}, {"name", "A001.mov"}, {"proxy", (folder / "A001.mov").string()}, {"running", false}},
                   {{"bytes", 0}, {"has", false}, {"n", 1}, {"name", "B002.mxf"}, {"proxy", (folder / "B002.mov").string()}, {"running", false}},
                   {{"bytes", 0}, {"has", false}, {"n", 2}, {"name", nullptr}, {"proxy", (folder / "proxy.mov").string()}, {"running", false}},
                   {{"bytes", 0}, {"has", false}, {"n", 3}, {"name", nullptr}, {"proxy", (folder / "proxy.mov").string()}, {"running", false}}}},
                 {"engine", true}};
    EXPECT_EQ(*found, want);
    // Without a folder: "Proxy" beside the clip, and the relative path for no path.
    auto beside = qf_proxy_find("p", std::nullopt);
    // Without a folder, the proxy goes beside the clip, and a clip with no path gets the relative
    // Proxy/proxy.mov.
    EXPECT_EQ((*beside)["clips"][0]["proxy"], (m_work / "Proxy" / "A001.mov").string());
    EXPECT_EQ((*beside)["clips"][2]["proxy"], "Proxy/proxy.mov");
}

TEST_F(ProxyCommands, MakeRefusesBeforeAnyJob) {
    ASSERT_TRUE(qf_project_set("p", json{{"clips", json::array({{{"path", (m_work / "gone.mxf").string()}},
                                                               {{"path", 3}}, "text", {{"path", clip()}}})}}));
    ASSERT_TRUE(qf_project_set("noclips", json{{"saved", 2}}));
    struct Case { std::string project; uint64_t n; std::string error; };
    // Each of these is refused before any job starts. n 4 is past the four entries, n 1 has a
    // number as its path, n 2 is text rather than an object, and n 0 names a missing file. "../x"
    // is refused like an unknown project.
    const Case cases[] = {
        {"nope", 0, "That project isn't on this computer."},
        {"../x", 0, "That project isn't on this computer."},
        {"noclips", 0, "That clip isn't in this project."},
        {"p", 4, "That clip isn't in this project."},
        {"p", 1, "That clip isn't in this project."},
        {"p", 2, "That clip isn't in this project."},
        {"p", 0, "That clip isn't where it was when the project was saved. Put the card back and try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project + ":" + std::to_string(c.n));
        auto made = qf_proxy_make({.project = c.project, .n = c.n});
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), c.error);
        // A refusal leaves no job key behind, and no progress event is sent for any case.
        EXPECT_FALSE(engine::proxy_jobs().contains(engine::proxy_job_key(c.project, c.n)));
    }
    EXPECT_TRUE(m_events.empty());
}

TEST_F(ProxyCommands, MakeHoldsTheClipWhileItRuns) {
    ASSERT_TRUE(qf_project_set("p", json{{"clips", json::array({{{"path", clip()}}})}}));
    common::Result<json> second;
    json found_while;
    bool stop_answer = false;
    // At the last progress event the job still holds its key. A second make is therefore refused,
    // find reports the clip running, and the stop is accepted without changing the result.
    m_on_event = [&](const json& event) {
        if (event["progress"] != 1.0) return;  // after the packet loop: a stop no longer changes the outcome
        second = qf_proxy_make({.project = "p", .n = 0});
        found_while = *qf_proxy_find("p", std::nullopt);
        stop_answer = qf_proxy_stop("p", 0);
    };
    auto made = qf_proxy_make({.project = "p", .n = 0});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(second.error(), "That clip's proxy is already being made.");
    EXPECT_EQ(found_while["clips"][0]["running"], true);
    EXPECT_TRUE(stop_answer);
    EXPECT_EQ(m_events.back(), (json{{"n", 0}, {"progress", 1.0}, {"project", "p"}}));
    EXPECT_EQ((*made)["output"], (m_work / "Proxy" / "A001.mov").string());
    EXPECT_EQ((*made)["check"]["ok"], true);

    // Ended: the key is gone, and a new job is accepted.
    EXPECT_FALSE(qf_proxy_stop("p", 0));
    // Once the job has ended, find reports a proxy that exists and is not running.
    auto found = qf_proxy_find("p", std::nullopt);
    EXPECT_EQ((*found)["clips"][0]["running"], false);
    EXPECT_EQ((*found)["clips"][0]["has"], true);
    // The hook is cleared so the next make doesn't repeat the nested calls. That make is accepted
    // because the key was released.
    m_on_event = nullptr;
    EXPECT_TRUE(qf_proxy_make({.project = "p", .n = 0}));
}

TEST_F(ProxyCommands, PageWordsChooseFormatAndSize) {
    ASSERT_TRUE(qf_project_set("p", json{{"clips", json::array({{{"path", clip()}}})}}));
    struct Case { std::optional<std::string> format, size; std::string encoder; int width; };
    // Only lower-case words change anything. "H264" and "Quarter" fall back to ProRes at half
    // size, while "h264" and "quarter" choose H.264 at a quarter. Widths of 80 and 40 mean the
    // clip is 160 wide.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "prores_ks", 80},
        {"H264", "Quarter", "prores_ks", 80},
        {"prores", "half", "prores_ks", 80},
        {"h264", "quarter", "libopenh264", 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format.value_or("(none)") + " " + c.size.value_or("(none)"));
        // Every case writes the same output path, so each replaces the previous case's proxy.
        auto made = qf_proxy_make({.project = "p", .n = 0, .format = c.format, .size = c.size,
                                   .folder = (m_home / "out").string()});
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ((*made)["encoder"], c.encoder);
        EXPECT_EQ((*made)["width"], c.width);
        EXPECT_EQ((*made)["output"], (m_home / "out" / "A001.mov").string());
    }
}

// A proxy is named for the clip's stem with ".mov", so one asked into the
// clip's own folder may be the clip itself. Where case counts (ext4), a clip
// "Clip.MOV" gets a proxy "Clip.mov" of its own beside it.
TEST_F(ProxyCommands, AProxyIsNeverWrittenOverItsClip) {
    const std::string camera = contents(fixture("tenmono.mov"));
    // Writes a copy of the camera bytes at path, creating its folder first, and returns the path.
    auto put = [&camera](const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << camera;
        return path.string();
    };
    const std::string upper = put(m_work / "Clip.MOV");
    const std::string beside_older = put(m_home / "older" / "Clip.MOV");
    // An older proxy that is not the clip is simply replaced by case 1.
    std::ofstream(m_home / "older" / "Clip.mov") << "an older proxy";
    const std::string take = put(m_work / "Take.mov");
    fs::create_directories(m_home / "links");
    fs::create_hard_link(take, m_home / "links" / "Take.mov");  // a replace writes over it in place
    // This symlink is a second way into m_work, used by case 4.
    fs::create_symlink(m_work, m_home / "linked");
    ASSERT_TRUE(qf_project_set(
        "p", json{{"clips", json::array({{{"path", upper}}, {{"path", beside_older}}, {{"path", take}}})}}));
    struct Case { std::string name; uint64_t n; fs::path folder; bool made; };
    // Every Take.mov case reaches the clip's own file, whether by its folder, a symlink, a ".."
    // step or a hard link, and each is refused.
    const Case cases[] = {
        {"Clip.MOV in its own folder", 0, m_work, true},
        {"Clip.MOV beside an older Clip.mov", 1, m_home / "older", true},
        {"Take.mov in its own folder", 2, m_work, false},
        {"Take.mov through a link to its folder", 2, m_home / "linked", false},
        {"Take.mov through ..", 2, m_home / "links" / ".." / "work", false},
        {"Take.mov over a hard link of it", 2, m_home / "links", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = qf_proxy_make({.project = "p", .n = c.n, .folder = c.folder.string()});
        if (c.made) {
            ASSERT_TRUE(made) << made.error();
            EXPECT_EQ((*made)["output"], (c.folder / "Clip.mov").string());
            EXPECT_EQ((*made)["check"]["ok"], true);
        } else {
            EXPECT_EQ(made ? "(made)" : made.error(), "The proxy cannot be written over the camera file.");
        }
    }
    // Every clip, including the hard-linked Take.mov, keeps its camera bytes.
    for (const std::string& clip : {upper, beside_older, take})
        EXPECT_TRUE(contents(clip) == camera) << clip << " changed";
    // The only new file in m_work is case 0's Clip.mov; nothing was written for Take.mov.
    EXPECT_EQ(names_in(m_work), (std::set<std::string>{"A001.mov", "Clip.MOV", "Clip.mov", "Take.mov"}));
    EXPECT_EQ(names_in(m_home / "links"), (std::set<std::string>{"Take.mov"}));
}

// The clip on a card of its own, whose names ignore case.
class ProxyCommandsOnCard : public ProxyCommands {
protected:
    // The card is an image mounted at m_home/card. The test is skipped when the image can't be
    // mounted, or when the lower-case path fails to reach C0001.MOV, which is the check that names
    // on the card ignore case.
    void SetUp() override {
        ProxyCommands::SetUp();
        m_card.emplace(m_home / "card.img", m_home / "card");
        if (!m_card->mounted()) GTEST_SKIP() << m_card->why_not();
        fs::create_directories(m_card->root() / "DCIM");
        std::ofstream(m_card->root() / "DCIM" / "C0001.MOV", std::ios::binary) << contents(fixture("tenmono.mov"));
        if (!fs::exists(m_card->root() / "dcim" / "c0001.mov")) GTEST_SKIP() << "this card's file system minds case";
    }
    void TearDown() override {
        // The card is released before the base TearDown runs.
        m_card.reset();
        ProxyCommands::TearDown();
    }

    std::optional<qf_test::FatCard> m_card;
};

// The card's driver gives "DCIM" and "dcim" inodes of their own: only the
// names, compared as the card compares them, tell that the proxy is the clip.
TEST_F(ProxyCommandsOnCard, AProxyAskedIntoTheClipsFolderInAnySpellingIsRefused) {
    // Each case stores the clip under one spelling and asks for the proxy in the clip's own folder
    // under another spelling, including through "Dcim/..". Every case must be refused, leaving
    // DCIM holding only the untouched clip.
    const fs::path card = m_card->root();
    const std::string camera = contents(fixture("tenmono.mov"));
    struct Case { std::string stored; fs::path folder; };
    const Case cases[] = {
        {"DCIM/C0001.MOV", card / "DCIM"},
        {"DCIM/C0001.MOV", card / "dcim"},
        {"DCIM/C0001.MOV", card / "Dcim" / ".." / "dcim"},
        // Projects that stored the clip spelled otherwise than the card lists it.
        {"dcim/C0001.MOV", card / "DCIM"},
        {"dcim/c0001.mov", card / "Dcim"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored + " into " + c.folder.string());
        // Saving the project again for each case changes the stored spelling.
        ASSERT_TRUE(qf_project_set("p", json{{"clips", json::array({{{"path", (card / c.stored).string()}}})}}));
        auto made = qf_proxy_make({.project = "p", .n = 0, .folder = c.folder.string()});
        EXPECT_EQ(made ? "(made)" : made.error(), "The proxy cannot be written over the camera file.");
        EXPECT_TRUE(contents(card / "DCIM" / "C0001.MOV") == camera) << "the clip changed";
        EXPECT_EQ(names_in(card / "DCIM"), std::set<std::string>{"C0001.MOV"});
    }
    // Its own folder on the card takes the proxy.
    auto made = qf_proxy_make({.project = "p", .n = 0});
    ASSERT_TRUE(made) << made.error();
    // With no folder, the last stored spelling, dcim/c0001.mov, decides the path. The proxy lands
    // in dcim/Proxy/c0001.mov, a separate file from the clip.
    EXPECT_EQ((*made)["output"], (card / "dcim" / "Proxy" / "c0001.mov").string());
    EXPECT_EQ((*made)["check"]["ok"], true);
    EXPECT_TRUE(contents(card / "DCIM" / "C0001.MOV") == camera) << "the clip changed";
}

}  // namespace
}  // namespace app
