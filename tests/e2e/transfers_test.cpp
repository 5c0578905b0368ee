// Uploads and downloads started by the page through the bridge of the real
// window, against HTTP servers on 127.0.0.1 that the test runs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "app/transfers/download.h"
#include "app/transfers/test_support.h"
#include "page_driver.h"
#include "support/md5_hex.h"
#include "support/test_server.h"

namespace app::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using qf_test::answer;
using qf_test::md5_hex;
using qf_test::TestConnection;
using qf_test::TestRequest;
using qf_test::TestServer;

// One mebibyte, 1 << 20 = 1048576 bytes, so 3 * mib below is 3145728.
constexpr uint64_t mib = 1 << 20;

// The page's call: the reply with the member names in the order the page sees them.
std::string invoke(const std::string& command, const json& args) {
    // The command name goes into the script unescaped inside single quotes, and args.dump() is
    // valid as a JavaScript object literal. Object.keys is captured because nlohmann::json sorts
    // object members, so comparing the reply alone could not show the order the page sees.
    return "const r = await __QF_BRIDGE.invoke('" + command + "', " + args.dump() +
           "); return {keys: Object.keys(r), reply: r};";
}

TEST(PageTransfers, PutSendsAFileRangeAndAnswersInOrder) {
    wait_for_page();
    fs::path folder = scratch_folder("put");
    const std::string content = qf_test::pattern_bytes(3 * mib, 11);
    qf_test::write_file(folder / "take 1.mxf", content);
    // The range 12345 to 12345 + 2097159 = 2109504 lies inside the 3145728-byte file, so the whole
    // slice exists.
    const uint64_t offset = 12345, len = 2 * mib + 7;
    const std::string expected = content.substr(offset, len);

    // The server callback runs on the server's own thread, so what it records is shared with the
    // test thread only under this mutex.
    std::mutex mutex;
    TestRequest seen;   // guarded by mutex
    std::string body;   // guarded by mutex
    TestServer server([&](const TestRequest& request, TestConnection& connection) {
        // A request without Content-Length reads zero body bytes.
        size_t length = std::stoull(request.header("Content-Length").value_or("0"));
        std::string received = connection.read(length);
        {
            std::lock_guard lock(mutex);
            seen = request;
            body = received;
        }
        return connection.write(answer(200, "stored", "ETag: \"e2e-1\"\r\n"));
    });

    json args = {{"key", "e2e-put"}, {"path", (folder / "take 1.mxf").string()}, {"offset", offset},
                 {"len", len}, {"url", server.url("/up?part=2")},
                 {"headers", {{"X-Part", "2"}, {"Content-Type", "application/mxf"}}}, {"premd5", true}};
    json outcome = ok(page(invoke("qf_put", args)));
    // Checks member order separately from the values compared on the next line.
    EXPECT_EQ(outcome["keys"], json({"status", "etag", "md5", "body"}));
    // A 2xx answer keeps no body.
    EXPECT_EQ(outcome["reply"], json({{"status", 200}, {"etag", "\"e2e-1\""}, {"md5", md5_hex(expected)}, {"body", ""}}));

    // The lock is held for the rest of the test, including the failing qf_put below.
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/up?part=2");
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(len));
    EXPECT_EQ(seen.header("X-Part"), "2");
    EXPECT_EQ(seen.header("Content-Type"), "application/mxf");
    EXPECT_EQ(seen.header("X-Part-MD5"), md5_hex(expected));
    // The request must carry no Expect header at all.
    EXPECT_EQ(seen.count("Expect"), 0);
    EXPECT_EQ(body.size(), len);
    EXPECT_TRUE(body == expected) << "the received bytes differ";
    EXPECT_EQ(md5_hex(body), md5_hex(expected));

    // A failure reaches the page as the command's text.
    args["path"] = (folder / "gone.mxf").string();
    // The reply has no usable value here; only its err text is compared, and it names the missing
    // path and the OS error.
    EXPECT_EQ(page(invoke("qf_put", args))["err"],
              "couldn't open " + (folder / "gone.mxf").string() + ": No such file or directory (os error 2)");
}

TEST(PageTransfers, GetFetchesPiecesIntoTheDownloadFolder) {
    wait_for_page();
    fs::path folder = scratch_folder("downloads");
    // Setting the store answers null, which compares equal to an empty json().
    ASSERT_EQ(ok(page("return await __QF_BRIDGE.invoke('qf_store_set', {key: 'downloadDir', value: " +
                      json(folder.string()).dump() + "});")),
              json());
    EXPECT_EQ(ok(page("return await __QF_BRIDGE.invoke('qf_download_root');")), folder.string());

    // Three pieces on two connections.
    const std::string content = qf_test::pattern_bytes(17 * mib + 5, 23);
    std::mutex mutex;
    std::set<std::string> ranges;  // guarded by mutex
    TestServer server([&](const TestRequest& request, TestConnection& connection) {
        std::string range = request.header("Range").value_or("");
        uint64_t start = 0, end = 0;
        // Answers 416 when the header is missing or malformed, the start is after the end, or the
        // end is at or past the last byte. For example, "bytes=0-8388607" parses to start 0 and
        // end 8388607.
        if (std::sscanf(range.c_str(), "bytes=%lu-%lu", &start, &end) != 2 || start > end || end >= content.size())
            return connection.write(answer(416));
        {
            std::lock_guard lock(mutex);
            ranges.insert(range);
        }
        std::string head = fmt::format("Content-Range: bytes {}-{}/{}\r\n", start, end, content.size());
        // The range is inclusive, so the body length is end - start + 1, which is 8388608 for the
        // first piece.
        return connection.write(answer(206, std::string_view(content).substr(start, end - start + 1), head));
    });

    // The rel path holds a subfolder, so the file is expected at folder/"day 1"/"take.bin".
    json args = {{"key", "e2e-get"}, {"url", server.url("/files/take.bin?sig=1")}, {"rel", "day 1/take.bin"},
                 {"size", content.size()}, {"conns", 2}};
    json outcome = ok(page(invoke("qf_get", args)));
    EXPECT_EQ(outcome["keys"], json({"bytes", "ms", "path", "pieces"}));
    json reply = outcome["reply"];
    fs::path destination = folder / "day 1" / "take.bin";
    EXPECT_EQ(reply["bytes"], content.size());
    EXPECT_EQ(reply["path"], destination.string());
    // Ties the reply to the planner's own count, and the next line pins that count to 3 for this
    // size.
    EXPECT_EQ(reply["pieces"], plan_pieces(content.size()).pieces);
    EXPECT_EQ(reply["pieces"], 3);
    EXPECT_TRUE(reply["ms"].is_number()) << reply.dump();

    EXPECT_TRUE(qf_test::read_file(destination) == content) << "the downloaded bytes differ";
    std::set<std::string> names;
    // Lists every entry beside the result, so a leftover file of any name fails the comparison.
    for (const auto& entry : fs::directory_iterator(destination.parent_path())) names.insert(entry.path().filename());
    EXPECT_EQ(names, std::set<std::string>{"take.bin"});  // no data file or resume note left
    std::lock_guard lock(mutex);
    // The last range ends at 17825797 - 1 = 17825796.
    EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-8388607", "bytes=8388608-16777215",
                                             fmt::format("bytes=16777216-{}", content.size() - 1)}));
}

}  // namespace
}  // namespace app::e2e
