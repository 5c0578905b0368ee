/*
 * Tests about_reply, which builds the About reply from the "crates" and "npm" members of a licence
 * document, a fixed "native" list and the program version. It also tests the licence document
 * built into the program, licence_document.
 */
#include "app/desktop/about.h"

#include <gtest/gtest.h>

#include "common/json_text.h"

namespace app {
namespace {

using nlohmann::json;

TEST(About, ReplyIsByteExactWithKeysInOrder) {
    // The rows' keys are deliberately out of order, so the test shows that the output sorts them.
    const char* doc = R"({"npm":[],"crates":[{"v":"1.0","on":["linux-x86_64","b"],"n":"zlib","l":"Zlib"}]})";
    std::string native = R"([{"l":"LGPL-2.1-or-later","n":"FFmpeg","v":"5.1.9"},)"
                         R"({"l":"MIT","n":"whisper.cpp and ggml","v":"1.9.1"}])";
    // The output is sorted at every level: the top-level keys, and the keys inside each row (v,
    // on, n, l become l, n, on, v). The order of items in the "on" array is kept.
    EXPECT_EQ(common::dump_json(about_reply(doc)),
              R"({"crates":[{"l":"Zlib","n":"zlib","on":["linux-x86_64","b"],"v":"1.0"}],"native":)" + native +
                  R"(,"npm":[],"version":"0.3.5"})");
    // A document that does not parse, or lacks a member, answers null there; "native" stays.
    EXPECT_EQ(common::dump_json(about_reply("{oops")),
              R"({"crates":null,"native":)" + native + R"(,"npm":null,"version":"0.3.5"})");
    EXPECT_EQ(common::dump_json(about_reply(R"({"crates":[]})")),
              R"({"crates":[],"native":)" + native + R"(,"npm":null,"version":"0.3.5"})");
    // A JSON array parses but has no members, so both come out null.
    EXPECT_EQ(common::dump_json(about_reply("[1]")),
              R"({"crates":null,"native":)" + native + R"(,"npm":null,"version":"0.3.5"})");
}

TEST(About, BuildDocumentListsThisPlatformsLibraries) {
    // Parsing the built document with json::parse throws if it is not valid JSON.
    json doc = json::parse(licence_document());
    json reply = about_reply(licence_document());
    EXPECT_EQ(reply["crates"], doc["crates"]);
    EXPECT_EQ(reply["npm"], json::array());
    EXPECT_EQ(reply["version"], program_version());
    std::set<std::string> names;
    for (const json& row : doc["crates"]) {
        SCOPED_TRACE(row.dump());
        names.insert(row["n"].get<std::string>());
        EXPECT_FALSE(row["v"].get<std::string>().empty());
        EXPECT_FALSE(row["l"].get<std::string>().empty());
        // Each row is marked for exactly one platform, a Linux one.
        ASSERT_EQ(row["on"].size(), 1u);
        EXPECT_TRUE(row["on"][0].get<std::string>().starts_with("linux-"));
    }
    // The named libraries must all appear among the crates rows.
    for (const char* needed : {"FFmpeg", "whisper.cpp and ggml", "GTK", "WebKitGTK", "libcurl", "OpenSSL"})
        EXPECT_TRUE(names.contains(needed)) << needed;
    // Only the major and minor parts of the first native version are pinned. The second native
    // version is pinned in full.
    EXPECT_TRUE(reply["native"][0]["v"].get<std::string>().starts_with("5.1."));
    EXPECT_EQ(reply["native"][1]["v"], "1.9.1");
}

}  // namespace
}  // namespace app
