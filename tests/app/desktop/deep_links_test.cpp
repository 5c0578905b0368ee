/*
 * Tests how links and files handed to the program are handled. deep_link_target turns
 * custom-scheme links into page addresses, and url_to_file_path turns file URLs into local paths.
 * on_run_event passes opened files to the page as an event and also collects them for
 * qf_take_opened. on_deep_link must survive payloads it cannot use.
 */
#include "app/desktop/deep_links.h"

#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/events.h"
#include "platform/main_thread.h"

namespace app {
namespace {

using nlohmann::json;
const std::string origin = "https://quillfen.example";

TEST(DeepLinks, TargetsOfLinks) {
    struct Case {
        std::vector<std::string> links;
        std::optional<std::string> target;
    };
    // The token after "t/" keeps only letters and digits, at most 16 of them, and a token left
    // empty gives no target. The scheme's case does not matter, but the case of "t" does, and the
    // "//" is required. "auth" keeps its query and fragment. Among several links, the first one
    // with a target wins.
    for (const Case& c : std::vector<Case>{
             {{"quillfen://t/AbC-12_3/x"}, origin + "/t/AbC123x"},
             {{"quillfen://t/abcdefghijklmnopqrst"}, origin + "/t/abcdefghijklmnop"},
             {{"quillfen://t/"}, std::nullopt},
             {{"quillfen://t/---"}, std::nullopt},
             {{"quillfen://auth?code=1#done"}, origin + "/gear-list-app-prototype.html?code=1#done"},
             {{"quillfen://t/abc?x=1"}, origin + "/t/abc?x=1"},
             {{"QUILLFEN://t/abc"}, origin + "/t/abc"},
             {{"quillfen://T/abc"}, std::nullopt},
             {{"quillfen://other/abc"}, std::nullopt},
             {{"quillfen:t/abc"}, std::nullopt},
             {{"https://quillfen.example/t/abc"}, std::nullopt},
             {{"quillfen://other/x", "not a link", "quillfen://t/second", "quillfen://t/third"}, origin + "/t/second"},
         }) {
        SCOPED_TRACE(c.links.front());
        EXPECT_EQ(deep_link_target(c.links, origin), c.target);
    }
}

TEST(DeepLinks, FileUrlsBecomePaths) {
    // Percent-encoded bytes are decoded as UTF-8.
    EXPECT_EQ(url_to_file_path("file:///media/cam/A%20clip%C3%A9.MXF"), "/media/cam/A clipé.MXF");
    // The "localhost" host is accepted and dropped.
    EXPECT_EQ(url_to_file_path("file://localhost/tmp/x"), "/tmp/x");
    // A byte that is not valid UTF-8 becomes the Unicode replacement character.
    EXPECT_EQ(url_to_file_path("file:///tmp/bad%FF"), "/tmp/bad\xEF\xBF\xBD");
    // Any other host is refused.
    EXPECT_EQ(url_to_file_path("file://server/share/x"), std::nullopt);
    EXPECT_EQ(url_to_file_path("quillfen://t/abc"), std::nullopt);
    EXPECT_EQ(url_to_file_path("https://a.example/x"), std::nullopt);
}

TEST(DeepLinks, OpenedFilesReachThePageTwice) {
    platform::mark_main_thread();
    std::vector<std::pair<std::string, std::string>> events;
    auto previous = set_event_sink([&](const std::string& name, const std::string& payload) {
        events.emplace_back(name, payload);
    });
    (void)take_opened_files();
    on_run_event({"quillfen://t/abc"});  // a link alone is not a file
    EXPECT_TRUE(events.empty());
    // Only the file URLs go into the event, in the order given.
    on_run_event({"file:///a/one%20two.mxf", "quillfen://t/abc", "file:///b/c%C3%A9.mts"});
    on_run_event({"file:///a/one%20two.mxf"});
    // One event per run event that carried files.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "qf-open-files");
    EXPECT_EQ(events[0].second, R"(["/a/one two.mxf","/b/cé.mts"])");
    EXPECT_EQ(events[1].second, R"(["/a/one two.mxf"])");

    const CommandRow* row = find_command(command_table(), "qf_take_opened");
    ASSERT_NE(row, nullptr);
    auto args = read_args(*row, CallPayload::from_json(json::object()));
    ASSERT_TRUE(args.has_value());
    auto taken = std::get<SyncHandler>(row->handler)(*args);
    ASSERT_TRUE(taken.has_value());
    // qf_take_opened returns every file gathered so far, in order and with repeats.
    EXPECT_EQ(taken->body, R"(["/a/one two.mxf","/b/cé.mts","/a/one two.mxf"])");
    // Taking empties the list, so a second take returns an empty array.
    EXPECT_EQ(std::get<SyncHandler>(row->handler)(*args)->body, "[]");
    set_event_sink(previous);
}

TEST(DeepLinks, BadPayloadsAreIgnored) {
    platform::mark_main_thread();
    // Covers empty text, non-array JSON, a non-string item, one URL that does not parse, and
    // truncated JSON.
    for (std::string payload : {"", "{}", "[1]", "[\"quillfen://t/abc\", \"not a url\"]", "[\"quillfen://t/abc\""}) {
        SCOPED_TRACE(payload);
        on_deep_link(payload);  // no window here: nothing to do, and no crash
    }
}

}  // namespace
}  // namespace app
