/*
 * Tests the two hand-offs to the system. outside_link turns a requested URL into the normalised
 * link handed out, or into an error message. shown_folder and exists_reply resolve paths under the
 * downloadDir setting. The ShowFolder fixture builds a small downloads tree inside TempDataHome's
 * home and stores it as downloadDir before each test.
 */
#include "app/desktop/opening.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/settings.h"
#include "../temp_data_home.h"

namespace app {
namespace {

namespace fs = std::filesystem;
// The only mail address outside_link lets out. The match is exact, so a capitalised local part is
// refused.
const std::string support = "support@quillfen.example";

TEST(Opening, OnlyHttpsAndMailToSupportGoOutside) {
    struct Case {
        std::string url, expected;  // the link handed to the system, or "error: ..."
    };
    // Links come back normalised rather than echoed. The scheme and host are lower-cased, an empty
    // path becomes a slash, international labels become punycode, and a space in the mail body is
    // percent-encoded.
    for (const Case& c : std::vector<Case>{
             {"https://quillfen.example/help", "https://quillfen.example/help"},
             {"HTTPS://QUILLFEN.Example", "https://quillfen.example/"},
             // International hosts the window itself takes.
             {"https://ab--c.例え.jp/", "https://ab--c.xn--r8jz45g.jp/"},
             {"https://-x.例え.jp/", "https://-x.xn--r8jz45g.jp/"},
             {"https://a..b.例え.jp/", "https://a..b.xn--r8jz45g.jp/"},
             {"mailto:support@quillfen.example?subject=Clip%20help&body=hi there",
              "mailto:support@quillfen.example?subject=Clip%20help&body=hi%20there"},
             {"mailto:Support@quillfen.example", "error: only a message to support@quillfen.example opens"},
             {"mailto:someone@else.example", "error: only a message to support@quillfen.example opens"},
             {"http://quillfen.example/", "error: only https links open outside"},
             {"file:///etc/passwd", "error: only https links open outside"},
             {"javascript:alert(1)", "error: only https links open outside"},
             {"quillfen.example/help", "error: relative URL without a base"},
         }) {
        SCOPED_TRACE(c.url);
        auto link = outside_link(c.url, support);
        // The error arm gets an "error: " prefix, so success and failure fit one expected column.
        EXPECT_EQ(link ? *link : "error: " + link.error(), c.expected);
    }
}

class ShowFolder : public TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        m_downloads = m_home / "dl";
        fs::create_directories(m_downloads / "shoot" / "day1");
        std::ofstream(m_downloads / "shoot" / "clip.mxf") << "x";
        ASSERT_TRUE(store_put("downloadDir", m_downloads.string()).has_value());
    }
    fs::path m_downloads;
};

// A file, whether it exists or not, shows the folder it is in, while a folder shows itself. The
// parent folder must exist, and an empty name is an error.
TEST_F(ShowFolder, OpensTheFolderOrTheFileItsIn) {
    struct Case {
        std::string rel, expected;
    };
    std::string base = m_downloads.string();
    for (const Case& c : std::vector<Case>{
             {"shoot/clip.mxf", base + "/shoot"},
             {"shoot/day1", base + "/shoot/day1"},
             {"shoot/not-yet.mxf", base + "/shoot"},
             {"gone/clip.mxf", "error: that folder isn't there"},
             {"", "error: the file needs a name"},
         }) {
        SCOPED_TRACE(c.rel);
        auto folder = shown_folder(c.rel);
        EXPECT_EQ(folder ? *folder : "error: " + folder.error(), c.expected);
    }
}

TEST_F(ShowFolder, ExistsOnlyForRegularFiles) {
    // One link points at the real clip, the other at a name that was never created.
    fs::create_symlink(m_downloads / "shoot" / "clip.mxf", m_downloads / "link.mxf");
    fs::create_symlink(m_downloads / "nothing", m_downloads / "dangling.mxf");
    std::string base = m_downloads.string();
    // The reply is a JSON array in the order the paths were given. An entry is true only for a
    // regular file, including one reached through a link. It is false for a folder, a missing
    // path, a dangling link or an empty string.
    EXPECT_EQ(exists_reply({}), "[]");
    EXPECT_EQ(exists_reply({base + "/shoot/clip.mxf", base + "/shoot", base + "/nope", base + "/link.mxf",
                            base + "/dangling.mxf", ""}),
              "[true,false,false,true,false,false]");
}

}  // namespace
}  // namespace app
