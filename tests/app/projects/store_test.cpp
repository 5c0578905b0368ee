/*
 * Tests the project store through its public calls, each inside a fresh temporary data folder that
 * XDG_DATA_HOME points to. They check which ids are accepted, the order of the value check and the
 * id check, the exact size limit, the compact form on disk, how the list is ordered, and which
 * damaged or unusual files read as absent. Further tests cover folder errors, writes from many
 * threads and from two processes at once, and saving through a temporary name that is already a
 * link. Raw helpers write and read bytes under the projects folder directly, so the tests can set
 * up files the store would never write itself.
 */
#include "app/projects/store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "common/text.h"
#include "support/test_child.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ProjectStore : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing six X's in place, so the pattern must be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/qf-store-XXXXXX";
        m_data = mkdtemp(pattern);
        // The overwrite flag 1 replaces any XDG_DATA_HOME already in the environment, so every
        // store call in the test resolves to this folder.
        setenv("XDG_DATA_HOME", m_data.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_DATA_HOME");
        fs::remove_all(m_data);
    }
    fs::path folder() const { return m_data / "app.quillfen.desktop" / "projects"; }
    void write_raw(const std::string& name, const std::string& bytes) {
        fs::create_directories(folder());
        // Binary mode writes the bytes exactly as given, including the invalid UTF-8 that the
        // damaged-file tests need.
        std::ofstream(folder() / name, std::ios::binary) << bytes;
    }
    std::string read_raw(const std::string& name) {
        std::ifstream in(folder() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The folder's own listing order of the ".json" names, as the store sees it.
    std::vector<std::string> listing() {
        std::vector<std::string> names;
        DIR* dir = opendir(folder().c_str());
        // readdir order depends on the filesystem, so the tests build their expected tie order
        // from this listing instead of assuming alphabetical order.
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // The suffix match is case-sensitive, so "upper.JSON" never appears here.
            if (name.ends_with(".json")) names.push_back(name);
        }
        closedir(dir);
        return names;
    }

    fs::path m_data;
};

// Accepted ids are 1 to 48 ASCII letters, digits or hyphens. Length 49, empty, '.', '_', space,
// non-ASCII and path separators are rejected with the same text by set and delete, and get returns
// null.
TEST_F(ProjectStore, IdRule) {
    struct Case {
        std::string id;
        bool valid;
    } cases[] = {
        {std::string(48, 'a'), true},
        {std::string(49, 'a'), false},
        {"", false},
        {"Ab-09-zZ", true},
        {"-", true},
        {"a.b", false},
        {"a_b", false},
        {"a b", false},
        {"caf\xC3\xA9", false},
        {"../x", false},
        {"a/b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto set = qf_project_set(c.id, json{{"saved", 1}});
        if (c.valid) {
            ASSERT_TRUE(set) << set.error();
            EXPECT_EQ(qf_project_get(c.id), (json{{"saved", 1}}));
            ASSERT_TRUE(qf_project_delete(c.id));
            EXPECT_EQ(qf_project_get(c.id), json(nullptr));
        } else {
            EXPECT_EQ(set.error(), "that isn't a project");
            EXPECT_EQ(qf_project_delete(c.id).error(), "that isn't a project");
            EXPECT_EQ(qf_project_get(c.id), json(nullptr));
        }
    }
    // Case stays distinct.
    ASSERT_TRUE(qf_project_set("ab", json{{"v", "small"}}));
    ASSERT_TRUE(qf_project_set("AB", json{{"v", "large"}}));
    EXPECT_EQ(qf_project_get("ab")["v"], "small");
    EXPECT_EQ(qf_project_get("AB")["v"], "large");
}

// A non-object value reports the object error even when the id is also bad. The check on
// "good.json" confirms that nothing was written.
TEST_F(ProjectStore, ValueIsCheckedBeforeId) {
    for (const json& value : {json::array({1}), json("text"), json(3), json(nullptr)}) {
        for (const std::string id : {"good", "bad id"}) {
            SCOPED_TRACE(value.dump() + " " + id);
            EXPECT_EQ(qf_project_set(id, value).error(), "a project is an object");
        }
    }
    EXPECT_FALSE(fs::exists(folder() / "good.json"));
}

TEST_F(ProjectStore, SizeLimitIsExact) {
    // The frame is the 10-byte compact form of {"pad":""}, so padding with bytes minus 10 'x's
    // gives a dump of exactly that size. For example, 12 gives {"pad":"xx"}.
    const std::string frame = R"({"pad":""})";
    auto value_of_size = [&](size_t bytes) { return json{{"pad", std::string(bytes - frame.size(), 'x')}}; };
    ASSERT_TRUE(qf_project_set("big", value_of_size(project_max_bytes)));
    // The file size equals the limit, so the store writes the compact dump with no trailing
    // newline.
    EXPECT_EQ(fs::file_size(folder() / "big.json"), project_max_bytes);
    EXPECT_TRUE(read_project("big"));  // what may be written may be read

    // The old value is written first so the next line can show that a rejected oversize save
    // leaves it untouched and leaves no .tmp file behind.
    ASSERT_TRUE(qf_project_set("big", json{{"old", true}}));
    EXPECT_EQ(qf_project_set("big", value_of_size(project_max_bytes + 1)).error(),
              "that project is too large to save");
    EXPECT_EQ(read_raw("big.json"), R"({"old":true})");
    EXPECT_FALSE(fs::exists(folder() / "big.json.tmp"));
}

TEST_F(ProjectStore, StoresCompactWithKeysInByteOrder) {
    json value = json::parse(R"({"b": 1, "a": {"d": [1, 2], "c": "x"}})");
    ASSERT_TRUE(qf_project_set("p", value));
    // Keys come out sorted by byte and without whitespace, both on disk and from get.
    EXPECT_EQ(read_raw("p.json"), R"({"a":{"c":"x","d":[1,2]},"b":1})");
    EXPECT_EQ(qf_project_get("p").dump(), R"({"a":{"c":"x","d":[1,2]},"b":1})");
}

// Expected order is nine (9.5), then the two 7s in folder order, then five. Next come none and
// text in folder order, as a missing or string "saved" ranks with zero. minus (-1) is last. Every
// file written after the "Left out" comment must be skipped silently.
TEST_F(ProjectStore, ListsLargestSavedFirstAndTiesInFolderOrder) {
    write_raw("five.json", R"({"n":"five","saved":5})");
    write_raw("nine.json", R"({"n":"nine","saved":9.5})");
    write_raw("none.json", R"({"n":"none"})");
    write_raw("text.json", R"({"n":"text","saved":"12"})");
    write_raw("minus.json", R"({"n":"minus","saved":-1})");
    write_raw("tie-a.json", R"({"n":"tie-a","saved":7})");
    write_raw("tie-b.json", R"({"n":"tie-b","saved":7})");
    // Left out without error.
    write_raw("array.json", "[1,2]");
    write_raw("broken.json", R"({"n":)");
    write_raw("trailing.json", R"({"n":1} x)");
    write_raw("upper.JSON", R"({"n":"upper"})");
    write_raw("left.json.tmp", R"({"n":"tmp"})");
    write_raw("latin1.json", "{\"n\":\"caf\xE9\"}");
    write_raw(".json", R"({"n":"dot"})");
    write_raw("deep.json", std::string(200, '[') + std::string(200, ']'));
    fs::create_directories(folder() / "dir.json");

    // Ties and equal keys follow the folder's own listing order.
    std::vector<std::string> ties, zeros;
    for (const auto& name : listing()) {
        // substr drops the 5 characters of ".json" to get the id.
        if (name.starts_with("tie-")) ties.push_back(name.substr(0, name.size() - 5));
        if (name == "none.json" || name == "text.json") zeros.push_back(name.substr(0, name.size() - 5));
    }
    std::vector<std::string> expected = {"nine"};
    expected.insert(expected.end(), ties.begin(), ties.end());
    expected.push_back("five");
    expected.insert(expected.end(), zeros.begin(), zeros.end());
    expected.push_back("minus");

    auto list = qf_project_list();
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> names;
    // Converting project["n"] to a string would throw on a non-string. Every listed file carries a
    // string "n".
    for (const auto& project : *list) names.push_back(project["n"]);
    EXPECT_EQ(names, expected);
}

TEST_F(ProjectStore, DamagedFileReadsAsAbsent) {
    // Invalid UTF-8, a cut-off object, an array, two values and an empty file all read as absent.
    for (const std::string& bytes : {std::string("{\"n\":\"\xFF\"}"), std::string("{\"n\""), std::string("[]"),
                                    std::string("{} {}"), std::string()}) {
        SCOPED_TRACE(bytes);
        write_raw("bad.json", bytes);
        EXPECT_FALSE(read_project("bad"));
        EXPECT_EQ(qf_project_get("bad"), json(nullptr));
    }
    // Leading whitespace and a trailing newline around a single object are still accepted.
    write_raw("fine.json", " {\"n\":1}\n");
    EXPECT_EQ(read_project("fine"), (json{{"n", 1}}));
}

TEST_F(ProjectStore, DeleteOfAbsentProjectIsNull) {
    ASSERT_TRUE(qf_project_set("p", json::object()));
    // The first round deletes an existing project and the second deletes an absent one. Both
    // succeed with a null value.
    for (int round = 0; round < 2; ++round) {
        auto deleted = qf_project_delete("p");
        ASSERT_TRUE(deleted) << deleted.error();
        EXPECT_EQ(*deleted, json(nullptr));
        EXPECT_FALSE(fs::exists(folder() / "p.json"));
    }
}

TEST_F(ProjectStore, FolderErrorsAreTheSystemText) {
    // A regular file standing where the data folder should be makes every path under it fail with
    // ENOTDIR.
    std::ofstream(m_data / "blocker") << "a file where a folder should be";
    setenv("XDG_DATA_HOME", (m_data / "blocker").c_str(), 1);
    std::string expected = common::os_error_text(ENOTDIR);
    // list, set and delete report exactly the system's text for that errno, while get still
    // returns null.
    EXPECT_EQ(qf_project_list().error(), expected);
    EXPECT_EQ(qf_project_set("p", json::object()).error(), expected);
    EXPECT_EQ(qf_project_delete("p").error(), expected);
    EXPECT_EQ(qf_project_get("p"), json(nullptr));
}

TEST_F(ProjectStore, SimultaneousWritesOfOneIdEachLandWhole) {
    constexpr int writers = 8, rounds = 25;
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the failures need no lock.
    std::vector<std::string> failures(writers);
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            // Each writer has a different length (20000 + w) and letter ('a' to 'h'), so a mix of
            // two writes would not match any single writer's pad.
            json value = {{"writer", w}, {"pad", std::string(20000 + w, 'a' + w)}};
            for (int r = 0; r < rounds; ++r) {
                auto done = qf_project_set("shared", value);
                if (!done) failures[w] = done.error();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int w = 0; w < writers; ++w) EXPECT_EQ(failures[w], "") << "writer " << w;
    auto project = read_project("shared");
    ASSERT_TRUE(project);
    // The stored writer number selects the pad the file must hold in full.
    int w = (*project)["writer"];
    EXPECT_EQ((*project)["pad"], std::string(20000 + w, 'a' + w));
}

// Runs a call that must not hang on a thread of its own; a hang fails the
// test at once instead of at the test's time-out.
template <class Call>
auto within_a_minute(Call call) {
    // The shared promise stays alive for the detached thread even after this function has returned
    // or the process is exiting.
    auto done = std::make_shared<std::promise<decltype(call())>>();
    auto answer = done->get_future();
    std::thread([done, call] { done->set_value(call()); }).detach();
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the call hung";
        // A hung detached thread cannot be stopped or joined. _Exit ends the process without
        // destructors or TearDown, so the temporary folder stays behind.
        std::_Exit(1);
    }
    return answer.get();
}

TEST_F(ProjectStore, OnlyRegularFilesOfBoundedSizeAreRead) {
    write_raw("fine.json", R"({"saved":1})");
    // Opening a FIFO for reading blocks until a writer appears, so a read that opens it without
    // checking the file type would hang.
    ASSERT_EQ(mkfifo((folder() / "pipe.json").c_str(), 0600), 0);
    // This link leads to an endless stream, so a read without a size bound would never finish.
    fs::create_symlink("/dev/zero", folder() / "zero.json");
    // The file is 10 bytes over the limit because of the frame around the 'x's.
    std::string huge = R"({"pad":")" + std::string(project_max_bytes, 'x') + R"("})";
    write_raw("huge.json", huge);
    for (const char* id : {"pipe", "zero", "huge"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(within_a_minute([id] { return qf_project_get(id); }), json(nullptr));
    }
    auto list = within_a_minute([] { return qf_project_list(); });
    ASSERT_TRUE(list) << list.error();
    // Only the regular, in-bounds file appears in the list.
    EXPECT_EQ(*list, json::array({{{"saved", 1}}}));
}

TEST_F(ProjectStore, ALinkedTemporaryIsNotWrittenThrough) {
    fs::path outside = m_data / "outside.txt";
    std::ofstream(outside) << "not the store's";
    fs::create_directories(folder());
    // A link planted at the temporary name points outside the store. The save must still succeed
    // and must not write through the link.
    fs::create_symlink(outside, folder() / "p.json.tmp");
    ASSERT_TRUE(qf_project_set("p", json{{"saved", 2}}));
    EXPECT_EQ(read_raw("p.json"), R"({"saved":2})");
    EXPECT_FALSE(fs::is_symlink(folder() / "p.json"));
    EXPECT_TRUE(fs::is_symlink(folder() / "p.json.tmp"));  // not the writer's own: left alone
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not the store's");
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// Two processes of the program on one data folder (a second login) save one
// project and put settings at the same time, each many times over.
constexpr int shared_rounds = 200;

// One process's share: every save and put must succeed. The two start together.
void write_shared_folder(int writer) {
    // The fixture sets XDG_DATA_HOME in the parent, and the child receives the same value through
    // its environment.
    const fs::path data = std::getenv("XDG_DATA_HOME");
    // The ready files act as a rendezvous. Each process marks itself ready, then polls for the
    // other's file for up to 6000 × 5 ms = 30 s, and goes ahead even after a timeout.
    std::ofstream(data / ("ready-" + std::to_string(writer)));
    const fs::path other = data / ("ready-" + std::to_string(1 - writer));
    for (int tries = 0; !fs::exists(other) && tries < 6000; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const json value = {{"writer", writer}, {"pad", std::string(20000 + writer, 'a' + writer)}};
    for (int i = 0; i < shared_rounds; ++i) {
        json round = value;
        // The round number makes the final save traceable to one writer's last iteration.
        round["i"] = i;
        auto saved = qf_project_set("shared", round);
        ASSERT_TRUE(saved) << "save " << i << ": " << saved.error();
        // Each process puts only its own key. Both keys reaching 199 at the end shows that each
        // put kept the other process's latest key.
        auto put = store_put("count-" + std::to_string(writer), i);
        ASSERT_TRUE(put) << "put " << i << ": " << put.error();
    }
}

// The other process of ProjectStore.TwoProcessesShareOneDataFolder.
TEST(SharedDataFolderChild, Writes) {
    // In an ordinary test run this test is skipped. It runs only when started as the child
    // process.
    if (!qf_test::in_test_child()) GTEST_SKIP() << "the second process of TwoProcessesShareOneDataFolder";
    write_shared_folder(1);
}

TEST_F(ProjectStore, TwoProcessesShareOneDataFolder) {
    // The child runs just this one test against the same data folder.
    pid_t child = qf_test::start_test_child("SharedDataFolderChild.Writes", {"XDG_DATA_HOME=" + m_data.string()});
    ASSERT_GT(child, 0);
    write_shared_folder(0);
    // Exit status 0 means every assertion in the child passed.
    EXPECT_EQ(qf_test::wait_test_child(child), 0);

    // The last save of all is one writer's last, whole.
    auto project = read_project("shared");
    ASSERT_TRUE(project);
    int w = (*project)["writer"];
    EXPECT_EQ((*project)["pad"], std::string(20000 + w, 'a' + w));
    // The last save must come from round shared_rounds - 1, which is 199.
    EXPECT_EQ((*project)["i"], shared_rounds - 1);
    // No put wrote back a store without the other process's latest key.
    json store = store_read();
    EXPECT_EQ(store["count-0"], shared_rounds - 1);
    EXPECT_EQ(store["count-1"], shared_rounds - 1);
    // Neither the projects folder nor its parent may hold a leftover .tmp file from either
    // process.
    for (const fs::path& dir : {folder(), folder().parent_path()}) {
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

}  // namespace
}  // namespace app
