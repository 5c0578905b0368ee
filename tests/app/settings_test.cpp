/*
 * Tests the settings store: store_read gives an empty object when the file is missing or damaged,
 * and store_put rewrites the whole file as sorted compact JSON, or removes the key when given
 * nullopt. Store inherits TempDataHome, so m_file lies in a fresh folder for each test, and adds
 * raw reads and writes of that file's bytes. Failed writes are forced with folder permissions, a
 * file size limit, a descriptor limit, a file where the folder should be and a FIFO where the file
 * should be. Each failure must leave the earlier bytes in place. A theme applier hook records the
 * theme that each write of "theme" applies.
 */
#include "app/settings.h"

#include "support/file_size_limit.h"
#include "temp_data_home.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace app {
namespace {

using nlohmann::json;

class Store : public TempDataHome {
protected:
    // Clears the hook before the folder goes, so a later test never calls a lambda that holds this
    // test's locals.
    void TearDown() override {
        set_theme_applier(nullptr);
        TempDataHome::TearDown();
    }
    void write_raw(const std::string& bytes) {
        std::filesystem::create_directories(m_file.parent_path());
        std::ofstream(m_file, std::ios::binary) << bytes;
    }
    std::string file_bytes() {
        std::ifstream in(m_file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(Store, MissingFileReadsEmptyAndFirstWriteCreatesFolder) {
    EXPECT_EQ(store_read(), json::object());
    // A read alone creates no file.
    EXPECT_FALSE(std::filesystem::exists(m_file.parent_path() / "state.json"));
    ASSERT_TRUE(store_put("k", json("v")));
    EXPECT_EQ(file_bytes(), R"({"k":"v"})");
    // No temporary file is left beside the store after a successful write.
    EXPECT_FALSE(std::filesystem::exists(m_file.parent_path() / "state.json.tmp"));
}

TEST_F(Store, DamagedFilesReadEmptyAndTheNextWriteReplacesThem) {
    // With the enclosing object this makes 130 levels, beyond the 128 that the accepted case below
    // reaches.
    std::string deep = std::string(129, '[') + std::string(129, ']');
    // Refused in turn: a top-level array, empty bytes, trailing text, two objects, a byte not
    // valid in UTF-8, nesting too deep, a cut-off literal and a top-level string.
    for (std::string bytes : {std::string("[1,2]"), std::string(""), std::string(R"({"a":1} x)"),
                              std::string(R"({"a":1}{"b":2})"), std::string("{\"a\":\"\xff\"}"),
                              "{\"a\":" + deep + "}", std::string("nul"), std::string("\"text\"")}) {
        SCOPED_TRACE(bytes.substr(0, 20));
        write_raw(bytes);
        EXPECT_EQ(store_read(), json::object());
    }
    std::string ok_deep = std::string(127, '[') + std::string(127, ']');
    write_raw("{\"a\":" + ok_deep + "} \n\t");
    EXPECT_EQ(store_read().size(), 1u);  // 128 levels with the object itself; white space after is fine
    // The damaged file is replaced, not merged: the write leaves none of "[1]".
    write_raw("[1]");
    ASSERT_TRUE(store_put("b", json(2)));
    EXPECT_EQ(file_bytes(), R"({"b":2})");
}

TEST_F(Store, SortedCompactBytesValuesKeptAsSent) {
    ASSERT_TRUE(store_put("zeta", json::parse(R"({"y":[1,2.5,"x"],"b":null})")));
    ASSERT_TRUE(store_put("Alpha", json("é \" \\ \n \u0001")));
    ASSERT_TRUE(store_put("alpha", json(-3)));
    ASSERT_TRUE(store_put("_", json(true)));
    std::string expected = R"({"Alpha":"é \" \\ \n \u0001","_":true,"alpha":-3,"zeta":{"b":null,"y":[1,2.5,"x"]}})";
    EXPECT_EQ(file_bytes(), expected);
    ASSERT_TRUE(store_put("alpha", json(-3)));  // the same value twice: the same file
    EXPECT_EQ(file_bytes(), expected);
    ASSERT_TRUE(store_put("alpha", std::nullopt));
    // Removing a key that is absent still succeeds and leaves the bytes unchanged.
    ASSERT_TRUE(store_put("never-there", std::nullopt));
    EXPECT_EQ(file_bytes(), R"({"Alpha":"é \" \\ \n \u0001","_":true,"zeta":{"b":null,"y":[1,2.5,"x"]}})");
}

TEST_F(Store, ThemeWritesApplyTheWordFirst) {
    std::vector<Theme> applied;
    set_theme_applier([&](Theme t) { applied.push_back(t); });
    ASSERT_TRUE(store_put("theme", json("dark")));
    ASSERT_TRUE(store_put("theme", json("Dark")));
    ASSERT_TRUE(store_put("theme", json(3)));
    ASSERT_TRUE(store_put("theme", json("light")));
    ASSERT_TRUE(store_put("theme", std::nullopt));
    ASSERT_TRUE(store_put("other", json("dark")));
    // Five writes to "theme" give five calls: "Dark", a number and the removal each apply system,
    // and the write to "other" applies nothing.
    EXPECT_EQ(applied, (std::vector<Theme>{Theme::dark, Theme::system, Theme::system, Theme::light, Theme::system}));
    EXPECT_EQ(store_read(), json::parse(R"({"other":"dark"})"));
    EXPECT_EQ(theme_from_word("system"), Theme::system);
    // theme_from_word matches case exactly, so an uppercase word falls back to system.
    EXPECT_EQ(theme_from_word("LIGHT"), Theme::system);
}

// Each put reads and rewrites the whole file, so the two threads' puts must not overlap, or keys
// from one thread would be lost; 2 × 100 keys are expected.
TEST_F(Store, TwoThreadsWritingDifferentKeysKeepBoth) {
    constexpr int rounds = 100;
    auto writer = [](std::string prefix) {
        for (int i = 0; i < rounds; ++i) ASSERT_TRUE(store_put(prefix + std::to_string(i), json(i)));
    };
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    json store = store_read();
    EXPECT_EQ(store.size(), 2u * rounds);
    for (int i = 0; i < rounds; ++i) {
        EXPECT_EQ(store.value("a" + std::to_string(i), -1), i);
        EXPECT_EQ(store.value("b" + std::to_string(i), -1), i);
    }
}

TEST_F(Store, WriteErrorsLeaveTheFileAsItWas) {
    // Root writes through folder permissions, so in that case a file size limit makes the write
    // fail.
    if (::geteuid() == 0) {
        // root writes through permissions: a file size limit fails the write instead
        ASSERT_TRUE(store_put("k", json(1)));
        auto r = [] {
            // The limit lives only inside the lambda and is lifted before the assertions run; the
            // value of 5000 bytes exceeds the 1000-byte limit.
            qf_test::FileSizeLimit limit(1000);
            return store_put("k", json(std::string(5000, 'x')));
        }();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "File too large (os error 27)");
        EXPECT_EQ(file_bytes(), R"({"k":1})");
        for (const auto& entry : std::filesystem::directory_iterator(m_file.parent_path()))
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
        return;
    }
    ASSERT_TRUE(store_put("k", json(1)));
    ::chmod(m_file.parent_path().c_str(), 0500);
    auto r = store_put("k", json(2));
    ::chmod(m_file.parent_path().c_str(), 0700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Permission denied (os error 13)");
    EXPECT_EQ(file_bytes(), R"({"k":1})");
}

TEST_F(Store, PathErrorWhenTheDataFolderCannotBeMade) {
    // After remove_all, a plain file takes the app folder's name, so creating the folder fails
    // with ENOTDIR.
    write_raw("");  // makes the folders; now put a file where the app folder would be
    std::filesystem::remove_all(m_file.parent_path());
    std::ofstream(m_file.parent_path()) << "x";
    EXPECT_EQ(store_read(), json::object());
    auto r = store_put("k", json(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

// Opens no more than `spare` files until it ends: the next open fails with EMFILE.
class NoFreeDescriptors {
public:
    // dup(0) returns the lowest free descriptor, and the soft limit is set to that number plus
    // spare; for example, with 5 free and spare 1 the limit is 6, so descriptor 5 opens and the
    // next open fails.
    explicit NoFreeDescriptors(int spare = 0) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit tight = m_saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
    rlimit m_saved{};
};

TEST_F(Store, AStoreThatCannotBeReadIsKeptAndTheWriteFails) {
    ASSERT_TRUE(store_put("a", json(1)));
    ASSERT_TRUE(store_put("b", json(2)));
    const std::string before = file_bytes();
    {
        NoFreeDescriptors full;
        // The reader cannot open the file and reports an empty store, while the file itself keeps
        // a and b.
        EXPECT_EQ(store_read(), json::object());  // readers still see an empty store
    }
    {
        // The put fails instead of taking the unreadable store as empty and writing over a and b,
        // as the unchanged bytes checked afterwards show.
        NoFreeDescriptors full(1);  // the write's lock file opens, the store does not
        auto r = store_put("c", json(3));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the settings could not be read: Too many open files (os error 24)");
    }
    EXPECT_EQ(file_bytes(), before);

    // Something other than a file at the name: never opened for reading, and kept.
    std::filesystem::remove(m_file);
    // A FIFO in place of the file: reads give an empty object, and the put refuses without
    // replacing it.
    ASSERT_EQ(::mkfifo(m_file.c_str(), 0600), 0);
    EXPECT_EQ(store_read(), json::object());
    auto r = store_put("c", json(3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the settings could not be read: not a regular file");
    EXPECT_TRUE(std::filesystem::is_fifo(m_file));
}

}  // namespace
}  // namespace app
