/*
 * Tests how a download started by the page is named and announced. download_file_name picks a base
 * name from the proposal or the address. free_download_path numbers that name until no entry holds
 * it. The two payload helpers build the JSON for the started and finished events.
 */
#include "app/desktop/page_downloads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(PageDownloads, NameFromTheProposalOrTheAddress) {
    struct Case {
        const char* proposed;
        const char* address;
        const char* name;
    };
    // A proposal keeps only its last path part, with colons and backslashes turned into
    // underscores. An empty proposal or .. falls back to the address's last segment, still
    // percent-encoded, and to download when there is none. A byte that is not valid UTF-8 becomes
    // the replacement character.
    for (const Case& c : std::vector<Case>{
             {"a:b.tar.gz", "https://s.example/x", "a_b.tar.gz"},
             {"dir/report.pdf", "https://s.example/x", "report.pdf"},
             {"back\\slash.txt", "https://s.example/x", "back_slash.txt"},
             {"", "https://s.example/files/clip%20one.mov?x=1", "clip%20one.mov"},
             {"..", "https://s.example/files/a:b", "a_b"},
             {"", "https://s.example/files/", "download"},
             {"", "data:text/plain,hi", "download"},
             {"caf\xc3", "https://s.example/", "caf\xef\xbf\xbd"},
         }) {
        SCOPED_TRACE(c.proposed);
        EXPECT_EQ(download_file_name(c.proposed, c.address), c.name);
    }
}

class FreeNames : public testing::Test {
protected:
    void SetUp() override {
        // The folder name carries the process id and is wiped before and after each test, so
        // concurrent runs and leftovers do not collide.
        m_folder = fs::temp_directory_path() / ("qf-page-downloads-" + std::to_string(::getpid()));
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }
    void make(const std::string& name) { std::ofstream(m_folder / name) << "x"; }
    std::string free_name(const std::string& name) { return free_download_path(m_folder, name).filename().string(); }

    fs::path m_folder;
};

TEST_F(FreeNames, NumberedBeforeTheEndingAndNeverOverALink) {
    EXPECT_EQ(free_name("a_b.tar.gz"), "a_b.tar.gz");
    make("a_b.tar.gz");
    // The number goes before the last ending only, and counts up from 2 past each taken name.
    EXPECT_EQ(free_name("a_b.tar.gz"), "a_b.tar 2.gz");
    make("a_b.tar 2.gz");
    EXPECT_EQ(free_name("a_b.tar.gz"), "a_b.tar 3.gz");

    // A name that is all ending, or has no ending, is numbered at its end. A trailing dot counts
    // as an empty ending, which gives dot 2.
    make(".profile");
    EXPECT_EQ(free_name(".profile"), ".profile 2");
    make("download");
    EXPECT_EQ(free_name("download"), "download 2");
    make("dot.");
    EXPECT_EQ(free_name("dot."), "dot 2.");

    // A link pointing nowhere still holds its name: writing there would create its target.
    fs::create_symlink(m_folder / "elsewhere" / "target.txt", m_folder / "report.txt");
    EXPECT_EQ(free_name("report.txt"), "report 2.txt");
}

TEST_F(FreeNames, Payloads) {
    fs::path chosen = m_folder / "report 2.txt";
    EXPECT_EQ(download_started_payload(m_folder, chosen, "https://s.example/report.txt").dump(),
              json({{"folder", m_folder.filename().string()},
                    {"name", "report 2.txt"},
                    {"phase", "started"},
                    {"url", "https://s.example/report.txt"}})
                  .dump());
    // When the folder is the root there is no folder name, and folder is null.
    EXPECT_EQ(download_started_payload("/", "/x", "u")["folder"], json());
    // nlohmann::json's default object keeps keys sorted, so dump always lists ok, path, phase,
    // url.
    EXPECT_EQ(download_finished_payload(false, std::nullopt, "u").dump(),
              R"({"ok":false,"path":null,"phase":"finished","url":"u"})");
    // Path bytes that are not valid UTF-8 come out as the replacement character.
    EXPECT_EQ(download_finished_payload(true, fs::path("/d/caf\xc3.txt"), "u").dump(),
              "{\"ok\":true,\"path\":\"/d/caf\xef\xbf\xbd.txt\",\"phase\":\"finished\",\"url\":\"u\"}");
}

}  // namespace
}  // namespace app
