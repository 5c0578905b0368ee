/*
 * Tests qf_put, which sends a byte range of a file as an HTTP PUT and answers with JSON holding
 * the status, the etag, the part's MD5 and a short body. Most tests run a TestServer whose handler
 * reads the request and writes a scripted reply. Others run a local nginx that writes parts to
 * disk, or a child process that can start no thread. After every call, whether it succeeded or
 * failed, the fixture's idle check requires that no registration and no sent count is left behind.
 */
#include "app/transfers/upload.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <system_error>
#include <thread>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "app/transfers/progress.h"
#include "support/md5_hex.h"
#include "support/nginx_storage.h"
#include "support/test_server.h"
#include "test_support.h"

namespace {

using qf_test::answer;
using qf_test::md5_hex;
using qf_test::TestConnection;
using qf_test::TestRequest;
using qf_test::TestServer;

// 1 << 20, that is 1048576 bytes.
constexpr uint64_t mib = 1 << 20;

// ordered_json keeps the keys in the order status, etag, md5, body, so the expected text can be
// compared with qf_put's answer as a plain string.
std::string reply(long status, std::string_view etag, std::string_view md5, std::string_view body) {
    nlohmann::ordered_json value;
    value["status"] = status;
    value["etag"] = etag;
    value["md5"] = md5;
    value["body"] = body;
    return value.dump();
}

class PutTest : public ::testing::Test {
protected:
    // Every part uses the key "k1", no page headers and no digest computed before sending.
    app::PutArgs part(uint64_t offset, uint64_t len, const std::string& url) {
        return app::PutArgs{"k1", file.string(), offset, len, url, {}, false};
    }
    void make_file(size_t size) {
        content = qf_test::pattern_bytes(size);
        qf_test::write_file(file, content);
    }
    // Both the registration table and the sent counts must be empty once a call has returned.
    bool idle() {
        bool none = live.transfers.with([](auto& r) { return r.entries.empty(); });
        return none && live.sent.copy().empty();
    }

    qf_test::TempFolder temp;
    std::filesystem::path file = temp.path() / "clip.mxf";
    std::string content;
    app::Live live;
};

TEST_F(PutTest, SendsRangeWithDigestHeadersAndProgress) {
    make_file(4 * mib);
    // An offset and length that aren't whole MiB make the range cross chunk edges: here the 3 MiB
    // + 1 bytes span four chunks.
    const uint64_t offset = 1000, len = 3 * mib + 1;
    std::string expected = content.substr(offset, len);
    TestRequest seen;
    std::string received;
    uint64_t sent_midway = 0, sent_at_end = 0;
    TestServer server([&](const TestRequest& request, TestConnection& connection) {
        seen = request;
        received = connection.read(mib + 1);
        // Sampled after the server has taken 1 MiB + 1 bytes, so the count must already cover at
        // least the second chunk.
        sent_midway = live.sent.copy()["k1"];
        received += connection.read(len - received.size());
        sent_at_end = live.sent.copy()["k1"];
        connection.write(answer(200, "stored", "ETag: \"abc-1\"\r\n"));
        return true;
    });
    auto args = part(offset, len, server.url("/up?part=1"));
    args.headers = {{"Content-Type", "video/mxf"}, {"X-Token", "t 1"}};
    args.premd5 = true;

    auto result = app::qf_put(live, args);

    ASSERT_TRUE(result) << result.error();
    // The server's body "stored" is absent from the answer, and the md5 is that of the bytes in
    // the range, here 3 MiB + 1 bytes from offset 1000.
    EXPECT_EQ(*result, reply(200, "\"abc-1\"", md5_hex(expected), ""));
    EXPECT_EQ(received, expected);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/up?part=1");
    EXPECT_EQ(seen.version, "HTTP/1.1");
    EXPECT_EQ(seen.header("User-Agent"), "QuillfenDesktop/0.3.5");
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(len));
    EXPECT_EQ(seen.header("X-Part-MD5"), md5_hex(expected));
    EXPECT_EQ(seen.header("Content-Type"), "video/mxf");
    EXPECT_EQ(seen.header("X-Token"), "t 1");
    // The length is known in advance, so the body is sent with Content-Length only, without asking
    // for 100-continue or using chunks.
    EXPECT_FALSE(seen.header("Expect"));
    EXPECT_FALSE(seen.header("Transfer-Encoding"));
    // The count moves per chunk handed over: byte 1 MiB + 1 lies in the second chunk.
    EXPECT_TRUE((std::set<uint64_t>{2 * mib, 3 * mib, 3 * mib + 1}.contains(sent_midway))) << sent_midway;
    EXPECT_EQ(sent_at_end, len);
    EXPECT_TRUE(idle());
}

// Three calls are traced: no header at all, then the page's own value passed through, then the
// computed digest sent in place of the page's value.
TEST_F(PutTest, WithoutPremd5NoDigestHeaderUnlessThePageSendsOne) {
    make_file(100);
    std::vector<std::optional<std::string>> digests;
    TestServer server([&](const TestRequest& request, TestConnection& connection) {
        digests.push_back(request.header("X-Part-MD5"));
        connection.read(std::stoull(*request.header("Content-Length")));
        connection.write(answer(204));
        return true;
    });
    auto args = part(0, 100, server.url("/a"));
    ASSERT_TRUE(app::qf_put(live, args));
    args.headers = {{"X-Part-MD5", "page"}};
    ASSERT_TRUE(app::qf_put(live, args));
    args.premd5 = true;  // the computed digest replaces the page's
    ASSERT_TRUE(app::qf_put(live, args));
    ASSERT_EQ(digests.size(), 3u);
    EXPECT_FALSE(digests[0]);
    EXPECT_EQ(digests[1], "page");
    EXPECT_EQ(digests[2], md5_hex(content));
}

// A length of 0 and part_limit + 1 are both refused before any registration, as the last_id of 0
// shows.
TEST_F(PutTest, RejectsPartLengthsOutsideTheLimit) {
    make_file(10);
    for (uint64_t len : {uint64_t(0), app::part_limit + 1}) {
        SCOPED_TRACE(len);
        auto result = app::qf_put(live, part(0, len, "http://127.0.0.1:9/"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "a part is between 1 and 67108864 bytes");
    }
    EXPECT_EQ(live.transfers.copy().last_id, 0u);
}

// Each case scripts a reply that is hard to read and checks that qf_put still answers within the
// minute. Traced: a 403 sent after 100000 of 8 MiB bytes gives an empty md5, since the part wasn't
// fully sent. Error bodies are cut to 2000 bytes, and a bad byte at index 1999 becomes U+FFFD.
// Success bodies are never read, so endless, trickling or missing ones return at once. An etag
// holding a control byte is dropped.
TEST_F(PutTest, AnswersEveryStatusWithTheStartOfARefusal) {
    make_file(8 * mib);
    std::string long_body = std::string(4000, 'a') + "\xff" + std::string(1000, 'b');
    struct Case {
        std::string name;
        uint64_t len;
        std::function<void(const TestRequest&, TestConnection&)> serve;
        std::string want;
    };
    auto read_all = [](const TestRequest& request, TestConnection& connection) {
        connection.read(std::stoull(*request.header("Content-Length")));
    };
    std::vector<Case> cases = {
        {"refused before the body ends", 8 * mib,
         [](const TestRequest&, TestConnection& c) {
             c.read(100000);
             c.write(answer(403, "denied", "Connection: close\r\n"));
             c.close_now();
         },
         reply(403, "", "", "denied")},
        {"long error body, invalid byte", 10,
         [&](const TestRequest& r, TestConnection& c) {
             read_all(r, c);
             c.write(answer(404, std::string(1999, 'x') + "\xff" + long_body));
         },
         reply(404, "", md5_hex(content.substr(0, 10)), std::string(1999, 'x') + "\xEF\xBF\xBD")},
        {"endless error body", 10,
         [&](const TestRequest& r, TestConnection& c) {
             read_all(r, c);
             c.write("HTTP/1.1 500 X\r\nConnection: close\r\n\r\n");
             std::string block(65536, 'e');
             while (c.write(block)) {
             }
         },
         reply(500, "", md5_hex(content.substr(0, 10)), std::string(2000, 'e'))},
        {"endless success body", 10,
         [&](const TestRequest& r, TestConnection& c) {
             read_all(r, c);
             c.write("HTTP/1.1 200 X\r\nETag: \"e\"\r\n\r\n");
             std::string block(65536, 's');
             while (c.write(block)) {
             }
         },
         reply(200, "\"e\"", md5_hex(content.substr(0, 10)), "")},
        {"success body that trickles", 10,
         [&](const TestRequest& r, TestConnection& c) {
             read_all(r, c);
             c.write("HTTP/1.1 200 X\r\nETag: \"t\"\r\nContent-Length: 100000\r\n\r\n");
             // A byte a second, until the client lets go.
             while (c.write("t") && !c.wait_peer_gone_for(std::chrono::seconds(1))) {
             }
         },
         reply(200, "\"t\"", md5_hex(content.substr(0, 10)), "")},
        {"success head, then nothing", 10,
         [&](const TestRequest& r, TestConnection& c) {
             read_all(r, c);
             c.write("HTTP/1.1 200 X\r\nETag: \"n\"\r\nContent-Length: 100\r\n\r\n");
             c.wait_peer_gone();
         },
         reply(200, "\"n\"", md5_hex(content.substr(0, 10)), "")},
        {"success body is not read; etag with a control byte", 10,
         [&](const TestRequest& r, TestConnection& c) {
             read_all(r, c);
             c.write(answer(201, "created", "ETag: \"a\x01" "b\"\r\n"));
         },
         reply(201, "", md5_hex(content.substr(0, 10)), "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server([&](const TestRequest& request, TestConnection& connection) {
            c.serve(request, connection);
            return false;
        });
        auto call = std::async(std::launch::async, [&] { return app::qf_put(live, part(0, c.len, server.url("/p"))); });
        // If qf_put hangs, the abort makes it return, so the case fails its checks instead of
        // blocking the test run.
        if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) app::qf_abort(live, "k1");
        auto result = call.get();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, c.want);
        EXPECT_TRUE(idle());
    }
}

// A 64 MiB part outlasts the stall in both cases, so the abort always lands while the body is
// still being sent or the error body is still awaited.
TEST_F(PutTest, AbortEndsAStalledSendOrAStalledErrorBody) {
    make_file(64 * mib);
    struct Case {
        std::string name;
        std::function<void(TestConnection&)> stall;
    };
    std::vector<Case> cases = {
        {"body never read", [](TestConnection& c) { c.wait_peer_gone(); }},
        {"error body stalls",
         [](TestConnection& c) {
             c.write("HTTP/1.1 500 X\r\nContent-Length: 100000\r\n\r\npartial");
             c.wait_peer_gone();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> arrived;
        TestServer server([&](const TestRequest&, TestConnection& connection) {
            arrived.set_value();
            c.stall(connection);
            return false;
        });
        auto call = std::async(std::launch::async, [&] { return app::qf_put(live, part(0, 64 * mib, server.url("/s"))); });
        // Waiting for the request makes the abort land on a registered, running send rather than
        // before it starts.
        arrived.get_future().wait();
        EXPECT_EQ(app::qf_abort(live, "k1"), "null");
        auto result = call.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "cancelled");
        EXPECT_TRUE(idle());
    }
}

// A length of 1001 on a 1000-byte file fails in two ways. With the digest first, the reading pass
// ends early with an exact error. Without it, the failure comes during the send as a dropped
// connection. Missing files, pipes and folders fail at the open, file URLs fail as a dropped
// connection, and so does a header value holding CRLF.
TEST_F(PutTest, FailuresBeforeAndDuringTheSend) {
    make_file(1000);
    TestServer server([&](const TestRequest& request, TestConnection& connection) {
        connection.read(std::stoull(*request.header("Content-Length")));
        connection.write(answer(200));
        return true;
    });
    const std::string path = file.string();
    const std::string pipe = (temp.path() / "pipe").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        std::string name;
        app::PutArgs args;
        std::string want_prefix;
        bool exact;
    };
    auto with = [&](auto change) {
        auto args = part(0, 1000, server.url("/f"));
        change(args);
        return args;
    };
    std::vector<Case> cases = {
        {"end of part past the file, digest first", with([](auto& a) { a.len = 1001, a.premd5 = true; }),
         "couldn't read " + path + ": early eof", true},
        {"end of part past the file", with([](auto& a) { a.len = 1001; }), "the connection dropped: ", false},
        {"missing file", with([&](auto& a) { a.path = path + ".gone"; }),
         "couldn't open " + path + ".gone: No such file or directory (os error 2)", true},
        {"named pipe", with([&](auto& a) { a.path = pipe; }), "couldn't open " + pipe + ": not a regular file", true},
        {"named pipe, digest first", with([&](auto& a) { a.path = pipe, a.premd5 = true; }),
         "couldn't open " + pipe + ": not a regular file", true},
        {"folder", with([&](auto& a) { a.path = temp.path().string(); }),
         "couldn't open " + temp.path().string() + ": not a regular file", true},
        {"file URL", with([&](auto& a) { a.url = "file://" + path + ".copy"; }), "the connection dropped: ", false},
        {"header that would forge another", with([](auto& a) { a.headers = {{"X-A", "1\r\nX-B: 2"}}; }),
         "the connection dropped: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = app::qf_put(live, c.args);
        ASSERT_FALSE(result);
        if (c.exact) EXPECT_EQ(result.error(), c.want_prefix);
        else EXPECT_TRUE(result.error().starts_with(c.want_prefix)) << result.error();
        EXPECT_TRUE(idle());
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".copy"));
}

// After the 307 the whole 3 MiB body is read again from the file and sent to /new, and the md5
// covers all of it.
TEST_F(PutTest, FollowsARedirectAndSendsTheBodyAgain) {
    make_file(3 * mib);
    std::vector<std::string> targets;
    std::string received;
    TestServer server([&](const TestRequest& request, TestConnection& connection) {
        targets.push_back(request.target);
        if (request.target == "/old") {
            connection.write(answer(307, "", "Location: /new\r\nConnection: close\r\n"));
            return false;
        }
        received = connection.read(std::stoull(*request.header("Content-Length")));
        connection.write(answer(200));
        return true;
    });
    auto result = app::qf_put(live, part(0, 3 * mib, server.url("/old")));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, reply(200, "", md5_hex(content), ""));
    EXPECT_EQ(targets, (std::vector<std::string>{"/old", "/new"}));
    EXPECT_EQ(received, content);
}

// Headers that frame or route the request stay the client's: the page's
// copy is refused before anything is sent, except a Content-Length that only
// repeats "len", which is dropped.
TEST_F(PutTest, HeadersThatFrameTheRequestAreRefused) {
    make_file(100);
    std::vector<TestRequest> seen;
    TestServer server([&](const TestRequest& request, TestConnection& connection) {
        seen.push_back(request);
        connection.read(std::stoull(*request.header("Content-Length")));
        connection.write(answer(201));
        return true;
    });
    struct Case {
        std::map<std::string, std::string> headers;
        std::string error;  // empty: sent
    };
    // Header names are matched without regard to case, and the error quotes the name as the page
    // wrote it. " 100 " equals len once its spaces are trimmed, so it is dropped, and the server
    // sees exactly one Content-Length.
    std::vector<Case> cases = {
        {{{"Content-Length", "10"}}, "the page can't set the header Content-Length"},
        {{{"content-length", " 100 "}, {"X-Part", "1"}}, ""},
        {{{"Transfer-Encoding", "chunked"}}, "the page can't set the header Transfer-Encoding"},
        {{{"HOST", "elsewhere"}}, "the page can't set the header HOST"},
        {{{"Connection", "close"}}, "the page can't set the header Connection"},
        {{{"Expect", "100-continue"}}, "the page can't set the header Expect"},
        {{{"Upgrade", "h2c"}}, "the page can't set the header Upgrade"},
        {{{"te", "trailers"}}, "the page can't set the header te"},
        {{{"Trailer", "X-Sum"}}, "the page can't set the header Trailer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.begin()->first);
        seen.clear();
        auto args = part(0, 100, server.url("/h"));
        args.headers = {c.headers.begin(), c.headers.end()};
        auto result = app::qf_put(live, args);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].count("Content-Length"), 1);
            EXPECT_EQ(seen[0].header("Content-Length"), "100");
            EXPECT_EQ(seen[0].header("X-Part"), "1");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
            EXPECT_TRUE(seen.empty());
        }
        EXPECT_TRUE(idle());
    }
    // Only the one accepted case registered, so last_id is 1.
    EXPECT_EQ(live.transfers.copy().last_id, 1u);  // refused calls never registered
}

// A storage that answers before it has the whole body may read the rest in
// any way: that connection never carries another request.
TEST_F(PutTest, AConnectionAnsweredBeforeItsBodyEndedIsNotUsedAgain) {
    make_file(16 * mib);
    std::mutex mutex;
    std::vector<std::pair<std::string, const TestConnection*>> arrivals;  // guarded by mutex
    TestServer server([&](const TestRequest& request, TestConnection& connection) {
        {
            std::lock_guard lock(mutex);
            arrivals.emplace_back(request.target, &connection);
        }
        size_t length = std::stoull(*request.header("Content-Length"));
        // /early answers 201 after 10 bytes of the 16 MiB body, then reads the rest.
        if (request.target == "/early") {
            connection.read(10);
            connection.write(answer(201));
            connection.read(length - 10);  // the rest, as a careful server takes it
            return true;
        }
        connection.read(length);
        return connection.write(answer(201));
    });
    // qf_put still reports the early 201 as its answer.
    auto early = app::qf_put(live, part(0, 16 * mib, server.url("/early")));
    ASSERT_TRUE(early) << early.error();
    EXPECT_EQ(nlohmann::json::parse(*early)["status"], 201);
    for (const char* target : {"/next", "/then"}) {
        auto next = app::qf_put(live, part(0, 100, server.url(target)));
        ASSERT_TRUE(next) << next.error();
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(arrivals.size(), 3u);
    // Connections live as long as the server, so their addresses tell them apart.
    EXPECT_NE(arrivals[1].second, arrivals[0].second);
    EXPECT_EQ(arrivals[2].second, arrivals[1].second);  // a connection that ended well is kept
}

// Against nginx, which frames requests as storage does: a page Content-Length
// that would end the body early never reaches it, so the rest of the part can't
// become a request of its own, and the pooled connection answers the next
// uploads truly.
TEST_F(PutTest, AStorageThatChecksFramingStoresWholePartsOnly) {
    // The file's tail is a full second PUT, so a body cut short after 10 bytes would make it a
    // request of its own.
    qf_test::NginxStorage storage(temp.path() / "nginx");
    const std::string tail = "PUT /up/smuggled.bin HTTP/1.1\r\nHost: s\r\nContent-Length: 4\r\n\r\nevil";
    content = "0123456789" + tail;
    qf_test::write_file(file, content);
    const std::string length = std::to_string(content.size());
    struct Step {
        std::string target;
        std::map<std::string, std::string> headers;
        std::string want;  // the reply or the error text
    };
    // Traced: the short Content-Length is refused, and one matching the file's size is dropped and
    // stored with 201. The folder URL gives 409 with an empty want. Chunked is refused. The last
    // upload overwrites the file with 204.
    std::vector<Step> steps = {
        {"/up/a.bin", {{"Content-Length", "10"}}, "the page can't set the header Content-Length"},
        {"/up/a.bin", {{"Content-Length", length}}, reply(201, "", md5_hex(content), "")},
        {"/up/", {}, ""},  // a collection: refused with 409
        {"/up/a.bin", {{"Transfer-Encoding", "chunked"}}, "the page can't set the header Transfer-Encoding"},
        {"/up/a.bin", {}, reply(204, "", md5_hex(content), "")},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.target + " " + (step.headers.empty() ? "" : step.headers.begin()->first));
        auto args = part(0, content.size(), storage.url(step.target));
        args.headers = {step.headers.begin(), step.headers.end()};
        auto result = app::qf_put(live, args);
        if (step.want.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(nlohmann::json::parse(*result)["status"], 409);
        } else {
            EXPECT_EQ(result ? *result : result.error(), step.want);
        }
        EXPECT_TRUE(idle());
    }
    // The stored file holds every byte, tail included, and no second file was made.
    EXPECT_EQ(qf_test::read_file(storage.file("/up/a.bin")), content);
    EXPECT_FALSE(std::filesystem::exists(storage.file("/up/smuggled.bin")));
}

// Run as a child by the thread-limit test, with no thread to be had, as on a
// machine at its limit; writes what qf_put answered to descriptor 3.
TEST(PutChild, RunsAtAThreadLimit) {
    // The parent sets this variable; run any other way, the test does nothing.
    if (!std::getenv("QF_CHILD_AT_THREAD_LIMIT")) GTEST_SKIP() << "only as the thread-limit test's child";
    auto report = [](const std::string& text) { (void)!::write(3, text.data(), text.size()); };
    // Root is held to no thread limit.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        return report("skip: the test can't leave root");
    // A process limit of zero stops the user from starting any new thread.
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return report("skip: no thread limit can be set");
    try {
        // Checks that the limit really blocks threads; otherwise the child reports a skip instead
        // of a result.
        std::thread([] {}).join();
        return report("skip: threads still start under a limit of none");
    } catch (const std::system_error&) {
    }
    qf_test::TempFolder temp;
    const auto file = temp.path() / "clip.mxf";
    qf_test::write_file(file, "0123456789");
    app::Live live;
    // Nothing listens on port 9 here, yet the expected answer is the failure to start the HTTP
    // client, which comes before any connection.
    auto result = app::qf_put(live, app::PutArgs{"k1", file.string(), 0, 10, "http://127.0.0.1:9/p", {}, false});
    report(result ? *result : result.error());
}

// The parent starts the child with the write end of a pipe as descriptor 3, reads until end of
// file, and then reaps the child.
TEST(PutAtAThreadLimit, NamesTheStepThatFailed) {
    int out[2];
    // O_CLOEXEC keeps the pipe's ends out of the child except as the dup2'd descriptor 3, so the
    // read below ends when the child exits.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t child = qf_test::spawn_test_child("PutChild.RunsAtAThreadLimit", {"QF_CHILD_AT_THREAD_LIMIT=1"}, out[1]);
    ::close(out[1]);
    std::string text;
    char buffer[512];
    // Nothing is read when the spawn failed; the check after it then reports that.
    for (ssize_t n; child > 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    ::close(out[0]);
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that couldn't set up the limit forwards its reason as a skip of this test.
    if (text.starts_with("skip: ")) GTEST_SKIP() << text.substr(6);
    EXPECT_EQ(text, "couldn't start the HTTP client: Resource temporarily unavailable (os error 11)");
}

}  // namespace
