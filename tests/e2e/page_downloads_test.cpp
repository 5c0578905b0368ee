// Downloads the page starts in the real window: a link with "download" and
// attachment answers land in the download folder under free names, with one
// start and one end event each.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/settings.h"
#include "app/window.h"
#include "page_driver.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace e2e;

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

json downloads_heard() { return ok(page("return window.__dl;")); }

size_t ends_heard() {
    size_t n = 0;
    for (const auto& event : downloads_heard()) n += event["phase"] == "finished";
    return n;
}

// Starts a download with the script and waits for its end event.
void download(const std::string& script) {
    size_t before = ends_heard();
    page(script + " return true;");
    ASSERT_TRUE(spin_until([&] { return ends_heard() > before; }, std::chrono::seconds(30)));
}

json started(const std::string& folder, const std::string& name, const std::string& url) {
    return {{"folder", folder}, {"name", name}, {"phase", "started"}, {"url", url}};
}

json finished(bool ok, const fs::path& path, const std::string& url) {
    return {{"ok", ok}, {"path", path.string()}, {"phase", "finished"}, {"url", url}};
}

TEST(PageDownloads, LinksAndAttachmentsLandInTheDownloadFolderUnderFreeNames) {
    fs::path folder = scratch_folder("page downloads");
    ASSERT_TRUE(store_put("downloadDir", json(folder.string())).has_value());
    load_page(site_origin + "/app?downloads");
    page("window.__dl = []; window.__mark = 1;"
         "await __QF_BRIDGE.listen('qf-download', (e) => window.__dl.push(e.payload)); return true;");
    const std::string link = "const a = document.createElement('a'); a.href = '/files/report.txt'; a.download = '';"
                             "document.body.appendChild(a); a.click();";
    const std::string report = site_origin + "/files/report.txt";

    download(link);
    download(link);
    download("location.href = '/attach';");
    EXPECT_EQ(downloads_heard(), json::array({
                                     started("page downloads", "report.txt", report),
                                     finished(true, folder / "report.txt", report),
                                     started("page downloads", "report 2.txt", report),
                                     finished(true, folder / "report 2.txt", report),
                                     started("page downloads", "notes.txt", site_origin + "/attach"),
                                     finished(true, folder / "notes.txt", site_origin + "/attach"),
                                 }));
    EXPECT_EQ(contents(folder / "report.txt"), "report body\n");
    EXPECT_EQ(contents(folder / "report 2.txt"), "report body\n");
    EXPECT_EQ(contents(folder / "notes.txt"), "attached notes\n");
    EXPECT_EQ(ok(page("return window.__mark;")), 1);  // the attachment did not replace the page

    // A download that fails (no file system takes the name) ends once, as failed;
    // the next one's end shows that nothing else came.
    page("window.__dl = []; return true;");
    download("location.href = '/long';");
    download(link);
    json heard = downloads_heard();
    ASSERT_EQ(heard.size(), 4u) << heard.dump();
    std::string long_name = std::string(300, 'n') + ".bin";
    EXPECT_EQ(heard[0], started("page downloads", long_name, site_origin + "/long"));
    EXPECT_EQ(heard[1]["ok"], false);
    EXPECT_EQ(heard[1]["phase"], "finished");
    EXPECT_EQ(heard[1]["url"], site_origin + "/long");
    EXPECT_EQ(heard[3], finished(true, folder / "report 3.txt", report));
    (void)store_put("downloadDir", std::nullopt);
}

}  // namespace
}  // namespace app
