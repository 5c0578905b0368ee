/*
 * Tests the media server's request helpers: finding where a request head ends in a buffer, reading
 * method, path, first Range and the body, If-Range and folding flags from a head, strict unsigned
 * decimal parsing, and mapping a target under the session token to a served file, stream or
 * project clip route. The routing test registers a real file through the media base and URL
 * helpers, then resets the base so later tests start without one.
 */
#include "app/server/request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/server/file_routes.h"
#include "app/server/media_base.h"
#include "scratch.h"

namespace app {
namespace {

TEST(MediaRequest, HeadEndIsTheFirstBlankLine) {
    struct Case {
        std::string buffer;
        std::optional<std::pair<size_t, size_t>> end;  // the head's length and the bytes it takes
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", std::pair{14, 18}},
        {"\r\n\r\n", std::pair{0, 2}},
        {"\r\n\r", std::pair{0, 2}},
        // Bare line feeds end lines too, alone or mixed with CRLF.
        {"GET / HTTP/1.1\n\n", std::pair{14, 16}},
        {"GET / HTTP/1.1\nRange: bytes=0-\n\nrest", std::pair{30, 32}},
        {"GET / HTTP/1.1\r\nRange: bytes=0-\n\r\n", std::pair{31, 34}},
        {"GET / HTTP/1.1\r\nRange: bytes=0-\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\n\r", std::nullopt},
        {"GET / HTTP/1.1", std::nullopt},
        {"", std::nullopt},
    };
    // In the first case the head is the 14-byte request line and 18 bytes are taken, covering both
    // line ends, so the second pipelined request stays in the buffer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer);
        auto end = find_head_end(c.buffer);
        // Presence must agree first; the fields are compared only when an end was expected.
        ASSERT_EQ(end.has_value(), c.end.has_value());
        if (!end) continue;
        EXPECT_EQ(end->length, c.end->first);
        EXPECT_EQ(end->taken, c.end->second);
    }
}

TEST(MediaRequest, ParsesMethodPathFirstRangeAndBody) {
    struct Case {
        const char* head;
        const char* method;
        const char* path;
        // nullopt means no Range header was taken; the flags below default to false, so short
        // cases set only the leading fields.
        std::optional<std::string> range;
        bool declares_body = false;
        bool if_range = false;
        bool folded = false;
    } cases[] = {
        {"GET /a/b HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9", "GET", "/a/b", "bytes=0-9"},
        {"GET /a HTTP/1.1\r\nrange:  bytes=1-2 \r\nRange: bytes=3-4", "GET", "/a", "bytes=1-2"},
        {"GET /a HTTP/1.1\r\nRaNgE :bytes=5-\r\nX-Range: no", "GET", "/a", "bytes=5-"},
        {"GET /a HTTP/1.1\r\nno colon here\r\nX-Range: bytes=0-", "GET", "/a", std::nullopt},
        {"GET  /a HTTP/1.1", "GET", "", std::nullopt},  // two spaces: the path piece is empty
        {"DELETE", "DELETE", "", std::nullopt},
        {"", "", "", std::nullopt},
        {"GET /\xff HTTP/1.1", "GET", "/\xEF\xBF\xBD", std::nullopt},
        {"POST /a HTTP/1.1\r\nContent-Length: 5", "POST", "/a", std::nullopt, true},
        {"POST /a HTTP/1.1\r\ntransfer-encoding: chunked", "POST", "/a", std::nullopt, true},
        {"GET /a HTTP/1.1\r\nContent-Length: 0\r\nRange: bytes=0-", "GET", "/a", "bytes=0-", false},
        // Lines that end in a bare line feed.
        {"GET /a HTTP/1.1\nRange: bytes=0-1\nHost: x", "GET", "/a", "bytes=0-1"},
        {"GET /a HTTP/1.1\r\nRange: bytes=0-1\r\nif-range: \"x\"", "GET", "/a", "bytes=0-1", false, true},
        // Obsolete line folding, also of the first header line.
        {"GET /a HTTP/1.1\r\nRange: bytes=0-\r\n 9", "GET", "/a", "bytes=0-", false, false, true},
        {"GET /a HTTP/1.1\r\n\tHost: x", "GET", "/a", std::nullopt, false, false, true},
        {"GET /a HTTP/1.1\n Range: bytes=5-", "GET", "/a", "bytes=5-", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        // Only the first Range counts, its name matched in any case with spaces before the colon
        // allowed and the value trimmed; X-Range never matches, and Content-Length 0 declares no
        // body while 5 or a Transfer-Encoding does.
        MediaRequest request = parse_request_head(c.head);
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.range, c.range);
        EXPECT_EQ(request.declares_body, c.declares_body);
        EXPECT_EQ(request.if_range, c.if_range);
        EXPECT_EQ(request.folded, c.folded);
    }
}

TEST(MediaRequest, DecimalNumbers) {
    // Leading zeros and one leading plus pass; UINT64_MAX is the largest value accepted, and one
    // more is rejected as overflow.
    EXPECT_EQ(parse_decimal_u64("007"), 7u);
    EXPECT_EQ(parse_decimal_u64("+7"), 7u);
    EXPECT_EQ(parse_decimal_u64("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "++1", "-1", " 1", "1a", "18446744073709551616"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parse_decimal_u64(bad), std::nullopt);
    }
}

TEST(MediaRequest, RoutesByPieces) {
    // 32 characters, the same length as a generated key.
    const std::string token(32, 'a');
    auto folder = testing_scratch::scratch_folder("route-target");
    std::string registered_path = (folder / "route-target.mp4").string();
    // The file must exist before its path is registered for a URL.
    std::ofstream(registered_path) << "x";
    // Routes are checked against the token in this base; port 1 is never contacted here.
    set_media_base("http://127.0.0.1:1/" + token + "/");
    auto url = qf_media_url(registered_path);
    ASSERT_TRUE(url) << url.error();
    // The file id is the last piece of the returned URL.
    std::string id = url->get<std::string>().substr(url->get<std::string>().rfind('/') + 1);

    auto is_project = [](const MediaRoute& route, const char* project, uint64_t index) {
        auto* clip = std::get_if<ProjectClipRoute>(&route);
        return clip && clip->project == project && clip->index == index;
    };
    auto is_none = [](const MediaRoute& route) { return std::holds_alternative<NoRoute>(route); };

    // The query string is ignored when routing.
    auto file = route_target("/" + token + "/f/" + id + "?t=1", token);
    ASSERT_TRUE(std::holds_alternative<ServedFileRoute>(file));
    EXPECT_EQ(std::get<ServedFileRoute>(file).path, registered_path);
    // Leading and trailing empty pieces are dropped, unlike an inner one.
    EXPECT_TRUE(std::holds_alternative<ServedFileRoute>(route_target("//" + token + "/f/" + id + "//", token)));

    auto stream = route_target("/" + token + "/h/k1/index.m3u8", token);
    ASSERT_TRUE(std::holds_alternative<StreamRoute>(stream));
    EXPECT_EQ(std::get<StreamRoute>(stream).key, "k1");
    EXPECT_EQ(std::get<StreamRoute>(stream).name, "index.m3u8");

    EXPECT_TRUE(is_project(route_target("/" + token + "/p-1/+3/", token), "p-1", 3));
    // An id that is not registered falls through to the project clip form, here project "f" and
    // clip 12.
    EXPECT_TRUE(is_project(route_target("/" + token + "/f/12", token), "f", 12));  // unregistered id
    EXPECT_TRUE(is_none(route_target("/" + token + "/f/" + std::string(32, 'b'), token)));
    // A negative index and one past UINT64_MAX both give no route, matching parse_decimal_u64.
    EXPECT_TRUE(is_none(route_target("/" + token + "/p/-1", token)));
    EXPECT_TRUE(is_none(route_target("/" + token + "/p/18446744073709551616", token)));
    EXPECT_TRUE(is_none(route_target("/" + token, token)));
    EXPECT_TRUE(is_none(route_target("/", token)));
    // The wrong token gives no route even with a registered id.
    EXPECT_TRUE(is_none(route_target("/" + std::string(32, 'c') + "/f/" + id, token)));
    EXPECT_TRUE(is_none(route_target("/" + token + "/a/b/c/d", token)));
    EXPECT_TRUE(is_none(route_target("/" + token + "//h/k/n", token)));  // empty pieces count
    EXPECT_TRUE(is_none(route_target("/" + token + "/%66/" + id, token)));  // nothing is decoded
    // Clears the base so the registered token no longer routes in later tests.
    set_media_base("");
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace app
