#include "app/transfers/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fmt/format.h>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <xxhash.h>

#include "app/runtime.h"
#include "app/settings.h"
#include "app/transfers/http_client.h"
#include "app/transfers/piece_worker.h"
#include "app/transfers/progress.h"
#include "app/transfers/reservation.h"
#include "common/read_file.h"
#include "support/fat_card.h"
#include "support/small_disk.h"
#include "support/nginx_storage.h"
#include "support/test_server.h"
#include "test_support.h"

namespace {

using qf_test::answer;
using qf_test::TestConnection;
using qf_test::TestRequest;
using qf_test::TestServer;

constexpr uint64_t mib = 1 << 20;

enum class Serve {
    ok, whole, status401, status403, status500, close_mid, wrong_range, other_total, no_range, longer, stall
};

// A ranged-GET server over fixed content; `plan` picks how each request is
// answered from its piece's start and how many times that start was asked.
class RangeServer {
public:
    RangeServer(std::string content, std::function<Serve(uint64_t start, int asked)> plan)
        : m_content(std::move(content)), m_plan(std::move(plan)),
          m_server([this](const TestRequest& r, TestConnection& c) { return serve(r, c); }) {}

    std::string url() const { return m_server.url("/file.bin?sig=1"); }
    std::vector<uint64_t> starts() {
        std::lock_guard lock(m_mutex);
        return m_starts;
    }
    int max_in_flight() const { return m_max; }
    std::vector<TestRequest> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    bool serve(const TestRequest& request, TestConnection& connection) {
        std::string range = request.header("Range").value_or("");
        uint64_t start = 0, end = 0;
        std::sscanf(range.c_str(), "bytes=%lu-%lu", &start, &end);
        int asked;
        {
            std::lock_guard lock(m_mutex);
            m_starts.push_back(start);
            m_requests.push_back(request);
            asked = ++m_asked[start];
        }
        int now = ++m_in_flight;
        for (int seen = m_max; now > seen && !m_max.compare_exchange_weak(seen, now);) {
        }
        // Leave the count before the last byte goes, so the client never sees the end first.
        auto done = [&] { --m_in_flight; };
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // lets pieces overlap
        Serve how = m_plan(start, asked);
        std::string body = m_content.substr(start, end - start + 1);
        std::string content_range = "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                    std::to_string(m_content.size()) + "\r\n";
        switch (how) {
            case Serve::whole: done(); return connection.write(answer(200, m_content));
            case Serve::status401: done(); return connection.write(answer(401, "expired"));
            case Serve::status403: done(); return connection.write(answer(403, "expired"));
            case Serve::status500: done(); return connection.write(answer(500, "busy"));
            case Serve::stall: done(); connection.wait_peer_gone(); return false;
            case Serve::close_mid:
                done();
                connection.write("HTTP/1.1 206 X\r\n" + content_range + "Content-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body.substr(0, body.size() / 2));
                return false;
            case Serve::wrong_range:
                done();
                return connection.write(answer(206, body, "Content-Range: bytes 0-" + std::to_string(body.size() - 1) + "/" +
                                                              std::to_string(m_content.size()) + "\r\n"));
            case Serve::other_total:
                done();
                return connection.write(answer(206, body, "Content-Range: bytes " + std::to_string(start) + "-" +
                                                              std::to_string(end) + "/" +
                                                              std::to_string(m_content.size() + 5) + "\r\n"));
            case Serve::no_range: done(); return connection.write(answer(206, body));
            case Serve::longer: done(); return connection.write(answer(206, body + "XXXX", content_range));
            case Serve::ok: break;
        }
        std::string bytes = answer(206, body, content_range);
        bool ok = connection.write(std::string_view(bytes).substr(0, bytes.size() - 1));
        done();
        return ok && connection.write(std::string_view(bytes).substr(bytes.size() - 1));
    }

    std::string m_content;
    std::function<Serve(uint64_t, int)> m_plan;
    std::mutex m_mutex;
    std::vector<uint64_t> m_starts;           // guarded by m_mutex
    std::vector<TestRequest> m_requests;      // guarded by m_mutex
    std::map<uint64_t, int> m_asked;          // guarded by m_mutex
    std::atomic<int> m_in_flight{0}, m_max{0};
    TestServer m_server;  // last: stops before the rest goes
};

class GetTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(downloads);
        ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(downloads.string())));
        app::set_retry_wait_base(std::chrono::milliseconds(1));
    }
    void TearDown() override { app::set_retry_wait_base(std::chrono::milliseconds(1000)); }

    app::GetArgs args(const std::string& url, std::optional<uint32_t> conns = 1) {
        return app::GetArgs{"d1", url, "cam/clip.mov", content.size(), conns};
    }
    std::optional<app::PartsNote> note() {
        return app::parse_parts_note(qf_test::read_file(downloads / "cam/clip.mov.qfparts.json"));
    }
    // The finished file of the n-th of many downloads.
    std::filesystem::path many_file(int n) const { return downloads / "many" / (std::to_string(n) + ".bin"); }

    qf_test::TempFolder temp;
    std::filesystem::path downloads = temp.path() / "dl";
    std::string content = qf_test::pattern_bytes(20 * mib + 5);  // pieces of 8, 8 and 4 MiB + 5
    app::Live live;
};

TEST(PiecePlan, SizesAndCounts) {
    struct Case {
        uint64_t size, piece;
        uint32_t pieces;
    };
    std::vector<Case> cases = {
        {0, 8 * mib, 1},           {1, 8 * mib, 1},          {20 * mib, 8 * mib, 3},
        {512 * mib, 8 * mib, 64},  {512 * mib + 1, 9 * mib, 57}, {600 * mib, 10 * mib, 60},
        {1024 * mib, 16 * mib, 64}, {4096 * mib, 64 * mib, 64}, {102400 * mib, 64 * mib, 1600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto plan = app::plan_pieces(c.size);
        EXPECT_EQ(plan.piece, c.piece);
        EXPECT_EQ(plan.pieces, c.pieces);
    }
}

TEST(PartsNote, WrittenInOrderAndReadTolerantly) {
    app::PartsNote note{300, 8, {2, 0}, "k\"1", 77};
    EXPECT_EQ(app::parts_note_text(note), R"({"size":300,"piece":8,"done":[2,0],"key":"k\"1","id":77})");
    // The header a validator came from is kept, and every byte of it.
    struct Written {
        app::Validator validator;
        std::string tail;
    };
    std::vector<Written> written = {
        {{app::ValidatorFrom::etag, "W/\"v1\""}, R"(,"etag":"W/\"v1\""})"},
        {{app::ValidatorFrom::etag, "abc123"}, R"(,"etag":"abc123"})"},
        {{app::ValidatorFrom::last_modified, "Mon, 01 Jan 2024 00:00:00 GMT"},
         R"(,"modified":"Mon, 01 Jan 2024 00:00:00 GMT"})"},
        {{app::ValidatorFrom::etag, "\"caf\xE9\x80\xFF\""}, ",\"etag\":\"\\\"caf\xC3\xA9\xC2\x80\xC3\xBF\\\"\"}"},
        {{app::ValidatorFrom::either, "\"old\""}, R"(,"validator":"\"old\""})"},
    };
    for (const auto& w : written) {
        SCOPED_TRACE(w.tail);
        note.validator = w.validator;
        EXPECT_EQ(app::parts_note_text(note), R"({"size":300,"piece":8,"done":[2,0],"key":"k\"1","id":77)" + w.tail);
        auto read = app::parse_parts_note(app::parts_note_text(note));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->validator, w.validator);
    }
    struct Case {
        std::string text;
        bool valid;
    };
    std::vector<Case> cases = {
        {R"({"id":77,"key":"k","done":[1],"piece":8,"size":300,"other":true})", true},
        {R"([300,8,[1],"k",77])", true},
        {R"({"size":300,"size":300,"piece":8,"done":[],"key":"k","id":7})", false},
        {R"({"size":"300","piece":8,"done":[],"key":"k","id":7})", false},
        {R"({"piece":8,"done":[],"key":"k","id":7})", false},
        {R"({"size":300,"piece":8,"done":[4294967296],"key":"k","id":7})", false},
        {R"({"size":300,"piece":8,"done":[],"key":"k","id":7} x)", false},
        {R"([300,8,[1],"k"])", false},
        {R"({"size":300,"piece":8,"done":[],"key":"k","id":7,"validator":"\"v1\""})", true},
        {R"([300,8,[1],"k",77,"\"v1\""])", true},
        {R"({"size":300,"piece":8,"done":[],"key":"k","id":7,"validator":7})", false},
        {R"({"size":300,"piece":8,"done":[],"key":"k","id":7,"validator":"a","validator":"a"})", false},
        {R"({"piece":8,"done":[],"key":"k","id":7,"validator":"a"})", false},
        {R"({"size":300,"piece":8,"done":[],"key":"k","id":7,"etag":"\"a\"","modified":"b"})", false},
        {R"({"size":300,"piece":8,"done":[],"key":"k","id":7,"etag":"\"a\"","etag":"\"a\""})", false},
        {R"({"size":300,"piece":8,"done":[],"key":"k","id":7,"etag":"\u0100"})", false},
        {R"({"size":300,"piece":8,"done":[],"key":"k","id":7,"modified":7})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(app::parse_parts_note(c.text).has_value(), c.valid);
    }
}

TEST(NumberedNames, TheNextNameFitsInOneFileName) {
    const std::filesystem::path folder = "/dl/cam";
    struct Case {
        std::string name;
        uint64_t n;
        std::string want;  // empty: shortened (checked below)
    };
    const std::string long_stem(250, 'x');
    std::vector<Case> cases = {
        {"clip.mov", 1, "clip.mov"},         {"clip.mov", 2, "clip 2.mov"},
        {"clip.mov", 3, "clip 3.mov"},       {".profile", 2, ".profile 2"},
        {"archive.tar.gz", 2, "archive.tar 2.gz"}, {long_stem + ".mov", 1, long_stem + ".mov"},
        {long_stem + ".mov", 2, ""},         {long_stem + ".mov", 3, ""},
        {std::string(300, 'y') + ".mov", 1, ""},
    };
    std::set<std::string> shortened;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 12) + " " + std::to_string(c.n));
        auto name = app::numbered_name(folder / c.name, c.n);
        EXPECT_EQ(name.parent_path(), folder);
        std::string file = name.filename().string();
        if (!c.want.empty()) {
            EXPECT_EQ(file, c.want);
            continue;
        }
        EXPECT_EQ(file.size(), 255u);
        EXPECT_TRUE(file.ends_with(".mov")) << file;
        EXPECT_TRUE(shortened.insert(file).second) << "two candidates share " << file;
        EXPECT_EQ(app::numbered_name(folder / c.name, c.n), name);  // the same on every run
    }
}

TEST_F(GetTest, FetchesEveryPieceWithinTheConnectionLimit) {
    struct Case {
        std::optional<uint32_t> conns;
        int limit;
    };
    for (const auto& c : std::vector<Case>{{0, 1}, {2, 2}, {std::nullopt, 8}}) {
        SCOPED_TRACE(c.limit);
        std::filesystem::remove_all(downloads);
        std::filesystem::create_directories(downloads);
        RangeServer server(content, [](uint64_t, int) { return Serve::ok; });
        auto result = app::qf_get(live, args(server.url(), c.conns));
        ASSERT_TRUE(result) << result.error();
        auto reply = nlohmann::ordered_json::parse(*result);
        std::vector<std::string> keys;
        for (auto& [key, value] : reply.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "ms", "path", "pieces"}));
        EXPECT_EQ(reply["bytes"], content.size());
        EXPECT_EQ(reply["path"], (downloads / "cam/clip.mov").string());
        EXPECT_EQ(reply["pieces"], 3);
        EXPECT_EQ(qf_test::read_file(downloads / "cam/clip.mov"), content);
        EXPECT_FALSE(std::filesystem::exists(downloads / "cam/clip.mov.qfparts.json"));
        EXPECT_FALSE(std::filesystem::exists(downloads / "cam/clip.mov.qfpart"));
        EXPECT_LE(server.max_in_flight(), c.limit);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        std::set<std::string> ranges;
        for (const auto& r : requests) {
            ranges.insert(*r.header("Range"));
            EXPECT_EQ(r.header("Cache-Control"), "no-store");
            EXPECT_EQ(r.header("User-Agent"), "QuillfenDesktop/0.3.5");
        }
        EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-8388607", "bytes=8388608-16777215",
                                                 "bytes=16777216-20971524"}));
        EXPECT_TRUE(live.sent.copy().empty());
    }
}

TEST_F(GetTest, AnswersOfTheStorage) {
    const uint64_t last = 16 * mib;
    struct Case {
        std::string name;
        std::function<Serve(uint64_t, int)> plan;
        std::string error;  // empty: succeeds
        int asks_of_last;
    };
    std::vector<Case> cases = {
        {"ranges ignored", [&](uint64_t s, int) { return s == last ? Serve::whole : Serve::ok; }, "no ranges", 1},
        {"401", [&](uint64_t s, int) { return s == last ? Serve::status401 : Serve::ok; }, "the link ran out", 1},
        {"403", [&](uint64_t s, int) { return s == last ? Serve::status403 : Serve::ok; }, "the link ran out", 1},
        {"500 four times", [&](uint64_t s, int n) { return s == last && n <= 4 ? Serve::status500 : Serve::ok; }, "", 5},
        {"500 always", [&](uint64_t s, int) { return s == last ? Serve::status500 : Serve::ok; }, "storage answered 500", 6},
        {"closed mid-body", [&](uint64_t s, int n) { return s == last && n == 1 ? Serve::close_mid : Serve::ok; }, "", 2},
        {"another range", [&](uint64_t s, int n) { return s == last && n == 1 ? Serve::wrong_range : Serve::ok; }, "", 2},
        {"no Content-Range", [&](uint64_t s, int n) { return s == last && n == 1 ? Serve::no_range : Serve::ok; }, "", 2},
        {"body past the range", [&](uint64_t s, int n) { return s == last && n == 1 ? Serve::longer : Serve::ok; }, "", 2},
        {"always another range", [&](uint64_t s, int) { return s == last ? Serve::wrong_range : Serve::ok; },
         "the storage sent the range \"bytes 0-4194308/20971525\" for bytes 16777216-20971524/20971525", 6},
        {"a file of another size", [&](uint64_t s, int) { return s == last ? Serve::other_total : Serve::ok; },
         "the file on the storage has 20971530 bytes, not 20971525", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(downloads);
        std::filesystem::create_directories(downloads);
        // The last piece first, so a wrong range would land on finished neighbours.
        RangeServer server(content, c.plan);
        auto result = app::qf_get(live, args(server.url(), 3));
        int asks = 0;
        for (uint64_t s : server.starts()) asks += s == last;
        EXPECT_EQ(asks, c.asks_of_last);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(qf_test::read_file(downloads / "cam/clip.mov"), content);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        // Finished pieces stay recorded for a resume.
        auto kept = note();
        ASSERT_TRUE(kept);
        std::set<uint32_t> done(kept->done.begin(), kept->done.end());
        EXPECT_FALSE(done.contains(2));
        auto data = qf_test::read_file(downloads / "cam/clip.mov.qfpart");
        ASSERT_EQ(data.size(), content.size());
        for (uint32_t index : done)
            EXPECT_EQ(data.substr(index * 8 * mib, 8 * mib), content.substr(index * 8 * mib, 8 * mib));
        EXPECT_TRUE(live.sent.copy().empty());
    }
}

TEST_F(GetTest, ResumesOnlyWhenSizeKeyAndFileMatch) {
    struct Case {
        std::string name;
        std::function<void(app::GetArgs&)> change;
        size_t requests;
    };
    std::vector<Case> cases = {
        {"same", [](app::GetArgs&) {}, 1},
        {"other key", [](app::GetArgs& a) { a.key = "d2"; }, 3},
        {"other size", [&](app::GetArgs& a) { a.size = content.size() - 1; }, 3},
        {"data file replaced",
         [&](app::GetArgs&) {
             auto data = downloads / "cam/clip.mov.qfpart";
             auto bytes = qf_test::read_file(data);
             // Same bytes, new inode: made while the old file still holds its number.
             qf_test::write_file(data.string() + ".new", bytes);
             std::filesystem::rename(data.string() + ".new", data);
         },
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(downloads);
        std::filesystem::create_directories(downloads);
        {
            RangeServer refusing(content, [](uint64_t s, int) { return s == 16 * mib ? Serve::status403 : Serve::ok; });
            ASSERT_FALSE(app::qf_get(live, args(refusing.url())));
        }
        auto again = args("");
        c.change(again);
        std::string want = content.substr(0, again.size);
        RangeServer server(want, [](uint64_t, int) { return Serve::ok; });
        again.url = server.url();
        auto result = app::qf_get(live, again);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(server.starts().size(), c.requests);
        EXPECT_EQ(qf_test::read_file(downloads / "cam/clip.mov"), want);
    }
}

TEST_F(GetTest, AbortStopsAStalledBodyOrARetryWait) {
    app::set_retry_wait_base(std::chrono::seconds(60));
    for (Serve how : {Serve::stall, Serve::status500}) {
        SCOPED_TRACE(int(how));
        std::promise<void> asked;
        std::atomic<bool> told{false};
        RangeServer server(content, [&](uint64_t s, int) {
            if (s != 16 * mib) return Serve::ok;
            if (!told.exchange(true)) asked.set_value();
            return how;
        });
        auto call = std::async(std::launch::async, [&] { return app::qf_get(live, args(server.url(), 3)); });
        asked.get_future().wait();
        app::qf_abort(live, "d1");
        auto result = call.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "cancelled");
        EXPECT_TRUE(std::filesystem::exists(downloads / "cam/clip.mov.qfpart"));
        EXPECT_TRUE(note());
    }
}

TEST_F(GetTest, EmptyFilesTakenNamesAndRedirects) {
    RangeServer server(content, [](uint64_t, int) { return Serve::ok; });
    TestServer redirects([&](const TestRequest& request, TestConnection& connection) {
        std::string to = request.target == "/to-file" ? "file:///etc/hostname" : server.url();
        connection.write(answer(302, "", "Location: " + to + "\r\n"));
        return true;
    });

    auto empty = args(server.url());
    empty.size = 0;
    empty.rel = "empty.bin";
    auto result = app::qf_get(live, empty);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(nlohmann::json::parse(*result)["bytes"], 0);
    EXPECT_EQ(std::filesystem::file_size(downloads / "empty.bin"), 0u);
    EXPECT_TRUE(server.starts().empty());

    ASSERT_TRUE(app::qf_get(live, args(redirects.url("/to-storage"))));
    ASSERT_TRUE(app::qf_get(live, args(redirects.url("/to-storage"))));
    EXPECT_EQ(qf_test::read_file(downloads / "cam/clip 2.mov"), content);

    auto refused = app::qf_get(live, args(redirects.url("/to-file")));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("the connection dropped: ")) << refused.error();
}

// The bytes of an attempt that fails are taken back, so the count never runs
// ahead of the file; a piece that keeps failing waits longer each time.
TEST_F(GetTest, CountsBytesOnceAndWaitsLongerAfterEachFailure) {
    const auto base = std::chrono::milliseconds(40);
    app::set_retry_wait_base(base);
    std::mutex mutex;
    std::map<uint64_t, uint64_t> sent_when_asked;               // guarded by mutex
    std::vector<std::chrono::steady_clock::time_point> asks;    // of the last piece; guarded by mutex
    RangeServer server(content, [&](uint64_t s, int n) {
        std::lock_guard lock(mutex);
        if (n == 1) sent_when_asked[s] = live.sent.copy()["d1"];
        if (s == 0) return n == 1 ? Serve::close_mid : Serve::ok;
        if (s == 16 * mib) {
            asks.push_back(std::chrono::steady_clock::now());
            return n <= 4 ? Serve::status500 : Serve::ok;
        }
        return Serve::ok;
    });
    auto result = app::qf_get(live, args(server.url(), 1));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(qf_test::read_file(downloads / "cam/clip.mov"), content);
    std::lock_guard lock(mutex);
    // Half of piece 0 arrived and was taken back before the whole piece came again.
    EXPECT_EQ(sent_when_asked[8 * mib], 8 * mib);
    EXPECT_EQ(sent_when_asked[16 * mib], 16 * mib);
    ASSERT_EQ(asks.size(), 5u);
    for (size_t k = 0; k + 1 < asks.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_GE(asks[k + 1] - asks[k], base * (1 << k));
    }
    EXPECT_LT(asks[1] - asks[0], base * 8);  // the first wait is the short one
}

TEST_F(GetTest, AFailingConnectionIsReportedWithoutItsCauses) {
    RangeServer server(content, [](uint64_t s, int) { return s == 16 * mib ? Serve::close_mid : Serve::ok; });
    auto result = app::qf_get(live, args(server.url(), 3));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the connection dropped: Transferred a partial file");
}

// A note made by an earlier run: its "done" list as given, bound to the data file.
void leave_resume_files(const std::filesystem::path& downloads, const std::string& content,
                        const std::vector<uint32_t>& done) {
    auto data = downloads / "cam/clip.mov.qfpart";
    qf_test::write_file(data, content);
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    app::PartsNote note{content.size(), 8 * mib, done, "d1", uint64_t(st.st_ino)};
    qf_test::write_file(downloads / "cam/clip.mov.qfparts.json", app::parts_note_text(note));
}

TEST_F(GetTest, AResumedNoteIsCleanedAndDonePiecesAreNotAskedFor) {
    struct Case {
        std::string name;
        std::vector<uint32_t> done;
        std::set<uint64_t> asked;
        std::vector<uint32_t> note_at_first_ask;
    };
    std::vector<Case> cases = {
        {"repeated and out of range", {1, 1, 99, 0}, {16 * mib}, {0, 1}},
        {"only out of range", {3}, {0, 8 * mib, 16 * mib}, {}},
        {"every piece done", {2, 0, 1}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(downloads / "cam");
        leave_resume_files(downloads, content, c.done);
        std::optional<app::PartsNote> seen;
        RangeServer server(content, [&](uint64_t, int) {
            if (!seen) seen = note();
            return Serve::ok;
        });
        auto result = app::qf_get(live, args(server.url(), 1));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(nlohmann::json::parse(*result)["pieces"], 3);
        auto starts = server.starts();
        EXPECT_EQ(std::set<uint64_t>(starts.begin(), starts.end()), c.asked);
        EXPECT_EQ(starts.size(), c.asked.size());
        if (!c.asked.empty()) {
            ASSERT_TRUE(seen);
            EXPECT_EQ(seen->done, c.note_at_first_ask);
        }
        EXPECT_EQ(qf_test::read_file(downloads / "cam/clip.mov"), content);
        EXPECT_FALSE(std::filesystem::exists(downloads / "cam/clip.mov.qfparts.json"));
    }
}

TEST_F(GetTest, NoMoreThanSixteenPiecesAtOnce) {
    // 17 pieces of 8 MiB; each answer waits until 16 requests are in, then refuses.
    const std::string big(128 * mib + 1, 'x');
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;  // guarded by mutex
    RangeServer server(big, [&](uint64_t, int) {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= 16; });
        return Serve::status403;
    });
    auto result = app::qf_get(live, app::GetArgs{"d1", server.url(), "big.bin", big.size(), 100});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the link ran out");
    EXPECT_EQ(server.max_in_flight(), 16);
}

TEST_F(GetTest, ASecondDownloadOfTheSameFileFailsAtOnce) {
    std::promise<void> asked;
    std::atomic<bool> told{false};
    RangeServer stalling(content, [&](uint64_t, int) {
        if (!told.exchange(true)) asked.set_value();
        return Serve::stall;
    });
    auto first = std::async(std::launch::async, [&] { return app::qf_get(live, args(stalling.url(), 1)); });
    asked.get_future().wait();

    const auto data = downloads / "cam/clip.mov.qfpart";
    for (uint64_t size : {content.size(), content.size() - 1}) {
        SCOPED_TRACE(size);
        auto second = args(stalling.url());
        second.size = size;
        second.key = "d2";
        auto result = app::qf_get(live, second);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "couldn't open " + data.string() + ": another download of this file is running");
        EXPECT_EQ(std::filesystem::file_size(data), content.size());
    }
    app::qf_abort(live, "d1");
    EXPECT_EQ(first.get().error(), "cancelled");

    // A length changed behind the download's back is caught before the rename.
    RangeServer server(content, [&](uint64_t s, int) {
        if (s == 16 * mib) std::filesystem::resize_file(data, content.size() + 100);
        return Serve::ok;
    });
    auto result = app::qf_get(live, args(server.url(), 1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "couldn't finish " + (downloads / "cam/clip.mov").string() + ": the file holds " +
                                  std::to_string(content.size() + 100) + " bytes, not " + std::to_string(content.size()));
    EXPECT_FALSE(std::filesystem::exists(downloads / "cam/clip.mov"));

    RangeServer again(content, [](uint64_t, int) { return Serve::ok; });
    ASSERT_TRUE(app::qf_get(live, args(again.url(), 3)));
    EXPECT_EQ(again.starts().size(), 3u);  // the lengthened file was not resumed
    EXPECT_EQ(qf_test::read_file(downloads / "cam/clip.mov"), content);
}

// Names of 245 and 250 bytes: the files whose Part names would pass 255 bytes
// are shortened, the others keep them, and an interrupted run resumes.
TEST_F(GetTest, LongNamesResumeAndFinish) {
    for (size_t length : {245u, 250u}) {
        SCOPED_TRACE(length);
        std::filesystem::remove_all(downloads / "cam");
        const std::string name = std::string(length - 4, 'n') + ".mov";
        auto get = args("");
        get.rel = "cam/" + name;
        {
            RangeServer refusing(content, [](uint64_t s, int) { return s == 16 * mib ? Serve::status403 : Serve::ok; });
            get.url = refusing.url();
            auto result = app::qf_get(live, get);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "the link ran out");
        }
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(downloads / "cam")) {
            left.push_back(entry.path().filename().string());
            EXPECT_LE(left.back().size(), 255u);
        }
        ASSERT_EQ(left.size(), 2u);  // the data file and the note
        bool data_keeps_its_name = std::ranges::count(left, name + ".qfpart") == 1;
        EXPECT_EQ(data_keeps_its_name, length == 245);

        RangeServer server(content, [](uint64_t, int) { return Serve::ok; });
        get.url = server.url();
        auto result = app::qf_get(live, get);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(server.starts(), std::vector<uint64_t>{16 * mib});
        EXPECT_EQ(qf_test::read_file(downloads / "cam" / name), content);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads / "cam"), {}), 1);
    }
}

TEST_F(GetTest, NoRequestWhenTheFirstNoteCantBeWritten) {
    std::filesystem::create_directories(downloads / "cam/clip.mov.qfparts.json");
    RangeServer server(content, [](uint64_t, int) { return Serve::ok; });
    auto result = app::qf_get(live, args(server.url()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "couldn't write " + (downloads / "cam/clip.mov.qfparts.json").string() +
                                  ": Is a directory (os error 21)");
    EXPECT_TRUE(server.starts().empty());
    EXPECT_FALSE(std::filesystem::exists(downloads / "cam/clip.mov.qfparts.tmp"));
    EXPECT_TRUE(live.sent.copy().empty());
}

// Links and pipes where the download's files go: nothing outside is written,
// nothing hangs, and the finished file takes the next name that is truly free.
TEST_F(GetTest, LinksAndPipesInTheDownloadFolder) {
    auto cam = downloads / "cam";
    std::filesystem::create_directories(cam);
    const auto data = cam / "clip.mov.qfpart";
    RangeServer server(content, [](uint64_t, int) { return Serve::ok; });

    qf_test::write_file(temp.path() / "outside", "keep");
    std::filesystem::create_symlink(temp.path() / "outside", data);
    auto linked = app::qf_get(live, args(server.url()));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "couldn't open " + data.string() + ": Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(qf_test::read_file(temp.path() / "outside"), "keep");
    std::filesystem::remove(data);

    ASSERT_EQ(::mkfifo(data.c_str(), 0600), 0);
    auto piped = app::qf_get(live, args(server.url()));
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error(), "couldn't open " + data.string() + ": No such device or address (os error 6)");
    std::filesystem::remove(data);
    EXPECT_TRUE(server.starts().empty());

    // A pipe as the note, a dangling link and a link loop at the final names.
    ASSERT_EQ(::mkfifo((cam / "clip.mov.qfparts.json").c_str(), 0600), 0);
    std::filesystem::create_symlink(cam / "gone", cam / "clip.mov");
    std::filesystem::create_symlink(cam / "clip 2.mov", cam / "clip 2.mov");
    auto result = app::qf_get(live, args(server.url(), 3));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(nlohmann::json::parse(*result)["path"], (cam / "clip 3.mov").string());
    EXPECT_EQ(qf_test::read_file(cam / "clip 3.mov"), content);
    EXPECT_TRUE(std::filesystem::is_symlink(cam / "clip.mov"));
    EXPECT_FALSE(std::filesystem::exists(cam / "gone"));

    // Every numbered name taken: the search ends.
    auto few = args(server.url());
    few.rel = "taken/a.bin";
    few.size = 10;
    std::filesystem::create_directories(downloads / "taken");
    std::filesystem::create_symlink("nowhere", downloads / "taken/a.bin");
    for (int n = 2; n <= 10000; ++n)
        std::filesystem::create_symlink("nowhere", downloads / ("taken/a " + std::to_string(n) + ".bin"));
    RangeServer small(content.substr(0, 10), [](uint64_t, int) { return Serve::ok; });
    few.url = small.url();
    auto full = app::qf_get(live, few);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "couldn't finish " + (downloads / "taken/a.bin").string() + ": File exists (os error 17)");
}

// A storage that holds every request until it is let go, then answers it with
// its range of the content. Download n asks under its own path, "/d{n}".
class HeldStorage {
public:
    explicit HeldStorage(std::string content)
        : m_content(std::move(content)),
          m_server([this](const TestRequest& r, TestConnection& c) { return serve(r, c); }) {}
    ~HeldStorage() { release(); }  // before the server stops: it waits for its handlers

    std::string url(int download) const { return m_server.url("/d" + std::to_string(download)); }
    // Waits until `ready` holds of the requests held per download; false after two minutes.
    bool wait(const std::function<bool(const std::map<int, int>&)>& ready) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return ready(m_held); });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    bool serve(const TestRequest& request, TestConnection& connection) {
        const int download = std::stoi(request.target.substr(2));
        {
            std::unique_lock lock(m_mutex);
            ++m_held[download];
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_released; });
            --m_held[download];
        }
        uint64_t start = 0, end = 0;
        std::sscanf(request.header("Range").value_or("").c_str(), "bytes=%lu-%lu", &start, &end);
        const std::string head = "HTTP/1.1 206 X\r\nContent-Range: bytes " + std::to_string(start) + "-" +
                                 std::to_string(end) + "/" + std::to_string(m_content.size()) +
                                 "\r\nContent-Length: " + std::to_string(end - start + 1) + "\r\n\r\n";
        // Straight from the content: many answers at once copy nothing.
        return connection.write(head) && connection.write(std::string_view(m_content).substr(start, end - start + 1));
    }

    const std::string m_content;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<int, int> m_held;  // guarded by m_mutex: requests held, by download
    bool m_released = false;    // guarded by m_mutex
    TestServer m_server;        // last: stops before the rest goes
};

// Downloads started on threads of the transfer pool, as the page's calls are.
class PoolDownloads {
public:
    PoolDownloads(app::Live& live, HeldStorage& storage, uint64_t size)
        : m_live(live), m_storage(storage), m_size(size) {}
    // False when the pool refused it.
    bool start(int n) {
        {
            std::lock_guard lock(m_mutex);
            m_results.emplace(n, std::nullopt);
        }
        return app::spawn_transfer([this, n] {
            auto result = app::qf_get(m_live, app::GetArgs{"d" + std::to_string(n), m_storage.url(n),
                                                           "many/" + std::to_string(n) + ".bin", m_size, 8});
            std::lock_guard lock(m_mutex);
            m_results[n] = std::move(result);
            m_changed.notify_all();
        });
    }
    // Waits for the answers of the started downloads; false after five minutes.
    bool wait(const std::vector<int>& started) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(5), [&] {
            return std::ranges::all_of(started, [&](int n) { return m_results[n].has_value(); });
        });
    }
    common::Result<std::string> result(int n) {
        std::lock_guard lock(m_mutex);
        return m_results[n].value_or(common::fail("no answer"));
    }

private:
    app::Live& m_live;
    HeldStorage& m_storage;
    const uint64_t m_size;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<int, std::optional<common::Result<std::string>>> m_results;  // guarded by m_mutex
};

// Piece threads use only the transfer threads that no transfer needs: a
// transfer that finds the pool full takes a helper's thread back (from the
// download with the most), the helper's piece goes back to its download, and
// only a transfer past the bound is refused.
TEST_F(GetTest, ATransferTakesAHelpersThreadWhenThePoolIsFull) {
    app::set_transfer_thread_bound(4);
    HeldStorage storage(content);  // three pieces each
    PoolDownloads downloads(live, storage, content.size());
    ASSERT_TRUE(downloads.start(0));
    ASSERT_TRUE(storage.wait([](const auto& held) { return held.contains(0) && held.at(0) == 3; }));
    ASSERT_TRUE(downloads.start(1));  // the last thread
    ASSERT_TRUE(storage.wait([](const auto& held) { return held.contains(1); }));
    EXPECT_TRUE(downloads.start(2));
    EXPECT_TRUE(downloads.start(3));
    EXPECT_FALSE(downloads.start(4));  // four transfers hold the four threads
    ASSERT_TRUE(storage.wait([](const auto& held) { return held.contains(2) && held.contains(3); }));
    storage.release();
    const bool answered = downloads.wait({0, 1, 2, 3});
    app::set_transfer_thread_bound(std::nullopt);
    ASSERT_TRUE(answered);
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        auto result = downloads.result(n);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(qf_test::first_difference(qf_test::read_file(many_file(n)), content), std::nullopt);
    }
}

// Downloads of several pieces started at once on a storage that holds every
// request, as many as the pool has threads: every one runs, on its own thread
// where its helpers came too late, and each finishes when the storage answers.
TEST_F(GetTest, ManyDownloadsAtOnceAllRunAndFinish) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;  // a data file and sockets per download, the server's too
    ::setrlimit(RLIMIT_NOFILE, &files);
    constexpr int many = 200;
    app::set_transfer_thread_bound(many);
    const std::string file = qf_test::pattern_bytes(8 * mib + 1);  // two pieces
    HeldStorage storage(file);
    PoolDownloads downloads(live, storage, file.size());
    std::vector<int> started, refused;
    for (int n = 0; n < many; ++n) (downloads.start(n) ? started : refused).push_back(n);
    const bool all_asked = storage.wait([&](const auto& held) { return held.size() == size_t(many); });
    storage.release();
    const bool answered = downloads.wait(started);
    app::set_transfer_thread_bound(std::nullopt);
    EXPECT_EQ(refused, std::vector<int>{});
    EXPECT_TRUE(all_asked) << "not every download asked while the storage held its requests";
    ASSERT_TRUE(answered);
    for (int n : started) {
        SCOPED_TRACE(n);
        auto result = downloads.result(n);
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(qf_test::read_file(many_file(n)) == file);
    }
}

// Run as a child by the resume test; killed while piece 0 is done and the rest stall.
TEST(GetChild, RunsUntilKilled) {
    const char* url = std::getenv("QF_CHILD_URL");
    if (!url) GTEST_SKIP() << "only as the resume test's child";
    app::Live live;
    (void)app::qf_get(live, app::GetArgs{"d1", url, "cam/clip.mov", 20 * mib + 5, 3});
}

TEST_F(GetTest, ResumesAfterTheProgramWasKilled) {
    {
        RangeServer first(content, [](uint64_t s, int) { return s == 0 ? Serve::ok : Serve::stall; });
        pid_t child = qf_test::spawn_test_child(
            "GetChild.RunsUntilKilled",
            {"QF_CHILD_URL=" + first.url(), std::string("XDG_DATA_HOME=") + std::getenv("XDG_DATA_HOME")});
        ASSERT_GT(child, 0);
        bool recorded = false;
        for (int i = 0; i < 1500 && !recorded; ++i) {
            auto kept = note();
            recorded = kept && kept->done == std::vector<uint32_t>{0};
            if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(recorded);
    }
    RangeServer second(content, [](uint64_t, int) { return Serve::ok; });
    auto result = app::qf_get(live, args(second.url(), 3));
    ASSERT_TRUE(result) << result.error();
    auto starts = second.starts();
    EXPECT_EQ(std::set<uint64_t>(starts.begin(), starts.end()), (std::set<uint64_t>{8 * mib, 16 * mib}));
    EXPECT_EQ(qf_test::read_file(downloads / "cam/clip.mov"), content);
}

// One version of a stored file and the validators the storage gives it.
struct Version {
    std::string content;
    std::string etag;      // the ETag header, none when empty
    std::string modified;  // the Last-Modified header, none when empty
};

// How a storage bends the rules of validators.
enum class Quirk {
    none,
    weak_per_body,     // a weak ETag hashed from each answer's body, as some web frameworks make it
    refuses_if_match,  // 412 to every If-Match
    whole_as_206,      // a request without a range gets 206 with the whole file's Content-Range
};

// A storage whose answers come from versions of a file: `pick` names the
// version that answers the n-th request (from 1), or -1 to refuse it with
// 403. Versions with the same content and other validators are the nodes of
// a storage behind a load balancer; others are the file replaced. When it
// honours conditions, If-Match and If-Range are checked byte for byte. A
// request without a range gets the whole file.
class ChangingStorage {
public:
    ChangingStorage(std::vector<Version> versions, bool honours, std::function<int(int n)> pick,
                    Quirk quirk = Quirk::none)
        : m_versions(std::move(versions)), m_honours(honours), m_pick(std::move(pick)), m_quirk(quirk),
          m_server([this](const TestRequest& r, TestConnection& c) { return serve(r, c); }) {}

    std::string url() const { return m_server.url("/file.bin"); }
    std::vector<TestRequest> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Requests without a range: reads of the whole file.
    std::vector<TestRequest> whole_reads() {
        std::vector<TestRequest> whole;
        for (const auto& r : requests()) {
            if (!r.header("Range")) whole.push_back(r);
        }
        return whole;
    }

private:
    bool serve(const TestRequest& request, TestConnection& connection) {
        int n;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
            n = int(m_requests.size());
        }
        int pick = m_pick(n);
        if (pick < 0) return connection.write(answer(403, "expired"));
        const Version& v = m_versions[size_t(pick)];
        auto range = request.header("Range");
        uint64_t start = 0, end = v.content.size() - 1;
        if (range) std::sscanf(range->c_str(), "bytes=%lu-%lu", &start, &end);
        bool whole = !range;
        if (m_honours) {
            if (auto match = request.header("If-Match"); match && *match != v.etag)
                return connection.write(answer(412, "", validators(v, "")));
            if (auto since = request.header("If-Range"); since && *since != v.etag && *since != v.modified)
                whole = true;
        }
        if (m_quirk == Quirk::refuses_if_match && request.header("If-Match"))
            return connection.write(answer(412, "", validators(v, "")));
        if (whole && m_quirk == Quirk::whole_as_206) {
            start = 0;
            end = v.content.size() - 1;
        } else if (whole) {
            return connection.write(answer(200, v.content, validators(v, v.content)));
        }
        std::string body = v.content.substr(start, end - start + 1);
        std::string content_range = "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                    std::to_string(v.content.size()) + "\r\n";
        return connection.write(answer(206, body, content_range + validators(v, body)));
    }

    std::string validators(const Version& v, std::string_view body) const {
        std::string etag = v.etag;
        if (m_quirk == Quirk::weak_per_body) etag = "W/\"" + std::to_string(XXH64(body.data(), body.size(), 0)) + "\"";
        return (etag.empty() ? "" : "ETag: " + etag + "\r\n") +
               (v.modified.empty() ? "" : "Last-Modified: " + v.modified + "\r\n");
    }

    std::vector<Version> m_versions;
    bool m_honours;
    std::function<int(int)> m_pick;
    Quirk m_quirk;
    std::mutex m_mutex;
    std::vector<TestRequest> m_requests;  // guarded by m_mutex
    TestServer m_server;                  // last: stops before the rest goes
};

const std::string monday = "Mon, 01 Jan 2024 00:00:00 GMT", tuesday = "Tue, 02 Jan 2024 00:00:00 GMT";

// Storages whose validators are odd or vary between answers of one unchanged
// file never fail it: where pieces disagree, the call reads the file once
// more from one answer without a range, which can't mix versions.
TEST_F(GetTest, ValidatorsThatVaryNeverFailAnUnchangedFile) {
    auto node = [](int n) { return (n - 1) % 2; };  // the balancer takes turns
    auto one = [](int) { return 0; };
    struct Case {
        std::string name;
        std::vector<Version> versions;
        bool honours;
        std::function<int(int)> pick;
        Quirk quirk;
        bool read_whole;  // pieces disagreed, so the file was read from one answer
    };
    std::vector<Case> cases = {
        {"unquoted ETag, fixed date", {{content, "abc123", monday}}, true, one, Quirk::none, false},
        {"ETag per node, If-Match honoured", {{content, "\"n1\"", ""}, {content, "\"n2\"", ""}}, true, node,
         Quirk::none, true},
        {"ETag per node, conditions ignored", {{content, "\"n1\"", ""}, {content, "\"n2\"", ""}}, false, node,
         Quirk::none, true},
        {"date per node, If-Range honoured", {{content, "", monday}, {content, "", tuesday}}, true, node, Quirk::none,
         true},
        {"date per node, conditions ignored", {{content, "", monday}, {content, "", tuesday}}, false, node,
         Quirk::none, true},
        {"weak ETag hashed from each body", {{content, "", ""}}, true, one, Quirk::weak_per_body, true},
        {"412 to every If-Match", {{content, "\"a\"", ""}}, true, one, Quirk::refuses_if_match, true},
        {"the whole file as a 206", {{content, "\"n1\"", ""}, {content, "\"n2\"", ""}}, true, node,
         Quirk::whole_as_206, true},
        {"no validators", {{content, "", ""}}, true, one, Quirk::none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(downloads / "cam");
        ChangingStorage storage(c.versions, c.honours, c.pick, c.quirk);
        auto result = app::qf_get(live, args(storage.url(), 1));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(qf_test::read_file(downloads / "cam/clip.mov"), content);
        EXPECT_FALSE(std::filesystem::exists(downloads / "cam/clip.mov.qfparts.json"));
        auto whole = storage.whole_reads();
        ASSERT_EQ(whole.size(), c.read_whole ? 1u : 0u);
        if (c.read_whole) {
            EXPECT_FALSE(whole[0].header("If-Match") || whole[0].header("If-Range"));
            EXPECT_EQ(storage.requests().back().target, whole[0].target);
        }
        // An unquoted ETag is an ETag: it is never sent as a date.
        for (const auto& r : storage.requests()) EXPECT_NE(r.header("If-Range"), "abc123");
        EXPECT_TRUE(live.sent.copy().empty());
    }
}

// Pieces of two versions of one file are never stitched into one: a change
// between pieces makes the call read the file once more from one answer,
// which is all of one version.
TEST_F(GetTest, AFileThatChangesWhileItIsFetchedIsNeverStitched) {
    const std::string other = qf_test::pattern_bytes(content.size(), 8);
    struct Case {
        std::string name;
        Version first, second;
        bool honours;
        std::optional<std::pair<std::string, std::string>> condition;  // on the requests after the first
    };
    std::vector<Case> cases = {
        {"ETag, If-Match honoured", {content, "\"a\"", monday}, {other, "\"b\"", tuesday}, true,
         std::pair<std::string, std::string>("If-Match", "\"a\"")},
        {"ETag, conditions ignored", {content, "\"a\"", ""}, {other, "\"b\"", ""}, false,
         std::pair<std::string, std::string>("If-Match", "\"a\"")},
        {"Last-Modified, If-Range honoured", {content, "", monday}, {other, "", tuesday}, true,
         std::pair<std::string, std::string>("If-Range", monday)},
        {"Last-Modified, conditions ignored", {content, "", monday}, {other, "", tuesday}, false,
         std::pair<std::string, std::string>("If-Range", monday)},
        {"weak ETag, only compared", {content, "W/\"a\"", ""}, {other, "W/\"b\"", ""}, true, std::nullopt},
        {"the same version throughout", {content, "\"a\"", monday}, {content, "\"a\"", monday}, true,
         std::pair<std::string, std::string>("If-Match", "\"a\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(downloads / "cam");
        ChangingStorage storage({c.first, c.second}, c.honours, [](int n) { return n == 1 ? 0 : 1; });
        auto result = app::qf_get(live, args(storage.url(), 1));
        auto requests = storage.requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_FALSE(requests[0].header("If-Match") || requests[0].header("If-Range"));
        for (const char* name : {"If-Match", "If-Range"}) {
            bool wanted = c.condition && c.condition->first == name;
            EXPECT_EQ(requests[1].header(name), wanted ? std::optional(c.condition->second) : std::nullopt) << name;
        }
        ASSERT_TRUE(result) << result.error();
        const bool changed = c.first.content != c.second.content;
        EXPECT_EQ(qf_test::read_file(downloads / "cam/clip.mov"), changed ? other : content);
        EXPECT_EQ(storage.whole_reads().size(), changed ? 1u : 0u);
    }
}

// The validator outlives the run in the note: a resume after the file was
// replaced asks with it, is refused, and reads the new file whole.
TEST_F(GetTest, AResumeAfterTheFileWasReplacedReadsTheNewFileWhole) {
    const Version first{content, "\"a\"", ""}, second{qf_test::pattern_bytes(content.size(), 8), "\"b\"", ""};
    {
        ChangingStorage refusing({first}, true, [](int n) { return n <= 2 ? 0 : -1; });
        auto result = app::qf_get(live, args(refusing.url(), 1));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "the link ran out");
    }
    auto kept = note();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->done, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(kept->validator, (app::Validator{app::ValidatorFrom::etag, "\"a\""}));

    ChangingStorage replaced({second}, true, [](int) { return 0; });
    auto resumed = app::qf_get(live, args(replaced.url(), 1));
    ASSERT_TRUE(resumed) << resumed.error();
    auto requests = replaced.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("If-Match"), "\"a\"");
    EXPECT_FALSE(requests[1].header("Range"));
    EXPECT_EQ(qf_test::read_file(downloads / "cam/clip.mov"), second.content);
}

// Bytes past ASCII in an ETag are allowed by HTTP: the note keeps them as they
// came, so the resume's If-Match names the version the storage knows.
TEST_F(GetTest, AnETagWithBytesPastAsciiResumes) {
    const Version version{content, "\"caf\xE9-\x80\xFF\"", ""};
    {
        ChangingStorage refusing({version}, true, [](int n) { return n <= 2 ? 0 : -1; });
        auto result = app::qf_get(live, args(refusing.url(), 1));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "the link ran out");
    }
    ASSERT_TRUE(note());
    EXPECT_EQ(note()->validator.value, version.etag);

    ChangingStorage resumed({version}, true, [](int) { return 0; });
    auto result = app::qf_get(live, args(resumed.url(), 1));
    ASSERT_TRUE(result) << result.error();
    auto requests = resumed.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("If-Match"), version.etag);
    EXPECT_EQ(requests[0].header("Range"), "bytes=16777216-20971524");
    EXPECT_EQ(qf_test::read_file(downloads / "cam/clip.mov"), content);
}

// An in-order read that breaks off goes on from the last piece it recorded
// while the storage names the same version, and starts over when it does not.
TEST_F(GetTest, AnInOrderReadThatBreaksOffGoesOnOrStartsOver) {
    const std::string other = qf_test::pattern_bytes(content.size(), 8);
    struct Case {
        std::string name;
        Version fourth;  // answers the request after the break
        std::string last_answer;
    };
    const Version first{content, "\"a\"", ""}, third{content, "\"b\"", ""};
    std::vector<Case> cases = {
        {"the same version goes on", third, "bytes=8388608- If-Range \"b\": 206"},
        {"another version starts over", {other, "\"c\"", ""}, "bytes=8388608- If-Range \"b\": 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(downloads / "cam");
        std::mutex mutex;
        std::vector<std::string> seen;  // guarded by mutex: each request and its answer's status
        // 1: the first piece; 2: refused as another version; 3: the whole file,
        // broken off inside its second piece; 4: the way on.
        TestServer storage([&](const TestRequest& request, TestConnection& connection) {
            std::unique_lock lock(mutex);
            const size_t n = seen.size() + 1;
            const Version& v = n == 1 ? first : n == 3 ? third : c.fourth;
            auto range = request.header("Range");
            auto since = request.header("If-Range");
            std::string asked = range.value_or("whole") + (since ? " If-Range " + *since : "") + ": ";
            std::string tag = "ETag: " + v.etag + "\r\n";
            if (n == 2) {
                seen.push_back(asked + "412");
                return connection.write(answer(412, "", tag));
            }
            if (!range || (since && *since != v.etag)) {
                seen.push_back(asked + "200");
                lock.unlock();
                std::string whole = answer(200, v.content, tag);
                if (n != 3) return connection.write(whole);
                connection.write(std::string_view(whole).substr(0, whole.size() - v.content.size() + 9 * mib));
                return false;
            }
            seen.push_back(asked + "206");
            lock.unlock();
            uint64_t start = 0, end = v.content.size() - 1;
            std::sscanf(range->c_str(), "bytes=%lu-%lu", &start, &end);
            return connection.write(answer(206, v.content.substr(start, end - start + 1),
                                           "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) +
                                               "/" + std::to_string(v.content.size()) + "\r\n" + tag));
        });
        auto result = app::qf_get(live, args(storage.url("/f"), 1));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(qf_test::read_file(downloads / "cam/clip.mov"), c.fourth.content);
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, (std::vector<std::string>{"bytes=0-8388607: 206", "bytes=8388608-16777215: 412",
                                                  "whole: 200", c.last_answer}));
    }
}

// nginx as the storage: its own ETag is kept, its answer to the kept one after
// the file was replaced refuses the resume, and the new file is read whole.
TEST_F(GetTest, AStorageThatChecksValidatorsRefusesAReplacedFile) {
    qf_test::NginxStorage storage(temp.path() / "nginx");
    const auto served = storage.file("/clip.mov");
    qf_test::write_file(served, content);
    common::CancelToken token;
    app::HttpRequest head;
    head.url = storage.url("/clip.mov");
    head.headers = {{"Range", "bytes=0-0"}};
    auto exchange = app::http_start(head, token);
    ASSERT_TRUE(exchange && (*exchange)->wait_head());
    std::string etag = (*exchange)->header("etag").value_or("");
    exchange->reset();
    ASSERT_TRUE(etag.starts_with('"')) << etag;
    leave_resume_files(downloads, content, {0});
    auto with_validator = *note();
    with_validator.validator = {app::ValidatorFrom::etag, etag};
    qf_test::write_file(downloads / "cam/clip.mov.qfparts.json", app::parts_note_text(with_validator));

    const std::string other = qf_test::pattern_bytes(content.size(), 8);
    qf_test::write_file(served, other);
    auto later = std::filesystem::last_write_time(served) + std::chrono::seconds(10);
    std::filesystem::last_write_time(served, later);
    auto resumed = app::qf_get(live, args(storage.url("/clip.mov"), 3));
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(qf_test::read_file(downloads / "cam/clip.mov"), other);
}

// A file system of the test's own for the download folder: a small ext4 on a
// loop device where the machine lets the test mount one; else the test's
// folder, with the reservation cut to what such a disk would hold.
// A small disk of the test's own; where none can be mounted, the
// reservation's limit stands in for its size.
class SmallDisk {
public:
    // kind: "ext4", "xfs" or "btrfs".
    SmallDisk(const std::filesystem::path& where, uint64_t bytes, const std::string& kind = "ext4")
        : m_disk(where / (kind + ".img"), where / ("disk-" + kind), bytes, kind) {
        if (!m_disk.mounted()) app::set_reservation_limit(bytes * 3 / 4);
    }
    ~SmallDisk() {
        if (!m_disk.mounted()) app::set_reservation_limit(std::nullopt);
    }
    const std::filesystem::path& path() const { return m_disk.root(); }
    bool mounted() const { return m_disk.mounted(); }
    uint64_t free() const { return m_disk.free(); }

private:
    qf_test::SmallDisk m_disk;
};

uint64_t blocks_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) : 0;
}

// A download larger than the free room takes none of it for good: what the
// reservation took is given back, the error says how much the file needs,
// and a retry checks the room again instead of trusting the file's length.
TEST_F(GetTest, ADownloadThatDoesNotFitGivesItsRoomBack) {
    SmallDisk disk(temp.path(), 64 * mib);
    if (!disk.mounted()) std::printf("no file system could be mounted: the reservation is cut instead\n");
    ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(disk.path().string())));
    const auto big = disk.path() / "big.bin";
    const auto data = disk.path() / "big.bin.qfpart", kept_note = disk.path() / "big.bin.qfparts.json";
    const std::string full = "couldn't make room for " + big.string() + ": No space left on device (os error 28); ";
    const uint64_t free_at_start = disk.free();

    auto fresh = app::qf_get(live, app::GetArgs{"b1", "http://127.0.0.1:9/big", "big.bin", 60 * mib, 8});
    ASSERT_FALSE(fresh);
    EXPECT_TRUE(fresh.error().starts_with(full + "the download needs 60.0 MiB and ")) << fresh.error();
    EXPECT_TRUE(fresh.error().ends_with(" are free")) << fresh.error();
    EXPECT_FALSE(std::filesystem::exists(data));
    EXPECT_FALSE(std::filesystem::exists(kept_note));
    if (disk.mounted()) {
        EXPECT_EQ(disk.free(), free_at_start);
    }

    RangeServer server(content, [](uint64_t, int) { return Serve::ok; });
    auto fits = app::qf_get(live, app::GetArgs{"f1", server.url(), "fits.bin", content.size(), 3});
    ASSERT_TRUE(fits) << fits.error();

    // Left by a run that did not check the room: full length, one piece written.
    const std::string part = qf_test::pattern_bytes(60 * mib, 9);
    qf_test::write_file(data, part.substr(0, 8 * mib));
    std::filesystem::resize_file(data, part.size());
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    const std::string left_note = app::parts_note_text(app::PartsNote{part.size(), 8 * mib, {0}, "b1", st.st_ino});
    qf_test::write_file(kept_note, left_note);
    const uint64_t blocks = blocks_of(data), free_before_retry = disk.free();

    auto retry = app::qf_get(live, app::GetArgs{"b1", "http://127.0.0.1:9/big", "big.bin", part.size(), 8});
    ASSERT_FALSE(retry);
    EXPECT_TRUE(retry.error().starts_with(full + "the download needs 52.0 MiB more and ")) << retry.error();
    EXPECT_EQ(std::filesystem::file_size(data), part.size());
    // Taken back to the block but for the file system's own bookkeeping (a
    // block of its extent tree may stay).
    constexpr uint64_t bookkeeping = 64 << 10;
    EXPECT_LE(blocks_of(data) * 512, blocks * 512 + bookkeeping);
    EXPECT_EQ(qf_test::read_file(data).substr(0, 8 * mib), part.substr(0, 8 * mib));
    EXPECT_EQ(qf_test::read_file(kept_note), left_note);
    if (disk.mounted()) {
        EXPECT_GE(disk.free() + bookkeeping, free_before_retry);
    }
    EXPECT_TRUE(live.sent.copy().empty());
}

// Fills the free room of the file system below `folder` with a file of its own.
void fill_disk(const std::filesystem::path& file) {
    common::OwnedFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    struct statvfs disk {};
    ASSERT_EQ(::fstatvfs(fd.get(), &disk), 0);
    for (size_t chunk : {size_t(mib), size_t(64 << 10), size_t(disk.f_bsize)}) {
        const std::string bytes(chunk, 'f');
        while (::write(fd.get(), bytes.data(), bytes.size()) == ssize_t(bytes.size())) {
        }
    }
    ::fsync(fd.get());
}

// A resume on a disk that filled up meanwhile keeps the room it had: its
// blocks need no reservation, only the note lacks one, and the text says so.
TEST_F(GetTest, AResumeOnADiskThatFilledUpKeepsItsRoom) {
    struct Case {
        std::string kind;
        uint64_t bytes;  // of the file system: at least what its tools make
    };
    std::vector<Case> cases = {{"ext4", 64 * mib}, {"xfs", 300 * mib}, {"btrfs", 128 * mib}};
    const std::string big = qf_test::pattern_bytes(40 * mib, 11);  // five pieces
    bool any = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        SmallDisk disk(temp.path(), c.bytes, c.kind);
        if (!disk.mounted()) {
            std::printf("no %s file system could be mounted here\n", c.kind.c_str());
            continue;
        }
        any = true;
        ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(disk.path().string())));
        const auto data = disk.path() / "big.bin.qfpart", kept_note = disk.path() / "big.bin.qfparts.json";
        auto get = [&](const std::string& url) {
            return app::qf_get(live, app::GetArgs{"b1", url, "big.bin", big.size(), 1});
        };
        {
            RangeServer first(big, [](uint64_t s, int) { return s == 0 ? Serve::ok : Serve::status403; });
            auto result = get(first.url());
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "the link ran out");
        }
        const uint64_t blocks = blocks_of(data);
        EXPECT_GE(blocks * 512, big.size());  // the whole file's room is the download's
        const std::string left_note = qf_test::read_file(kept_note);

        // Another program takes the rest of the disk.
        fill_disk(disk.path() / "filler");
        RangeServer server(big, [](uint64_t, int) { return Serve::ok; });
        for (int call = 0; call < 2; ++call) {
            SCOPED_TRACE(call);
            auto resumed = get(server.url());
            ASSERT_FALSE(resumed);
            EXPECT_EQ(resumed.error(),
                      "couldn't write " + kept_note.string() + ": No space left on device (os error 28)");
            EXPECT_EQ(blocks_of(data), blocks);
            EXPECT_EQ(std::filesystem::file_size(data), big.size());
            EXPECT_EQ(qf_test::read_file(kept_note), left_note);
        }
        EXPECT_TRUE(server.starts().empty());
        std::filesystem::remove(disk.path() / "filler");
        auto finished = get(server.url());
        ASSERT_TRUE(finished) << finished.error();
        auto starts = server.starts();
        EXPECT_EQ(std::set<uint64_t>(starts.begin(), starts.end()),
                  (std::set<uint64_t>{8 * mib, 16 * mib, 24 * mib, 32 * mib}));
        EXPECT_EQ(qf_test::first_difference(qf_test::read_file(disk.path() / "big.bin"), big), std::nullopt);
    }
    if (!any) GTEST_SKIP() << "no file system could be mounted here";
}

// A camera card of its own: a FAT image mounted through FUSE, where a file
// grows only by being written. The pieces go in order there, and an
// interrupted download resumes after the pieces it wrote.
TEST_F(GetTest, DownloadsOntoAFatCardInOrder) {
    qf_test::FatCard fat(temp.path() / "card.img", temp.path() / "card", 64);
    if (!fat.mounted()) GTEST_SKIP() << fat.why_not();
    const auto& card = fat.root();
    ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(card.string())));
    {
        RangeServer refusing(content, [](uint64_t s, int) { return s == 16 * mib ? Serve::status403 : Serve::ok; });
        auto result = app::qf_get(live, args(refusing.url(), 3));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "the link ran out");
        EXPECT_EQ(refusing.starts(), (std::vector<uint64_t>{0, 8 * mib, 16 * mib}));
    }
    auto kept = app::parse_parts_note(qf_test::read_file(card / "cam/clip.mov.qfparts.json"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->done, (std::vector<uint32_t>{0, 1}));

    RangeServer server(content, [](uint64_t, int) { return Serve::ok; });
    auto result = app::qf_get(live, args(server.url(), 3));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(server.starts(), std::vector<uint64_t>{16 * mib});
    EXPECT_EQ(nlohmann::json::parse(*result)["path"], (card / "cam/clip.mov").string());
    EXPECT_EQ(qf_test::first_difference(qf_test::read_file(card / "cam/clip.mov"), content), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(card / "cam/clip.mov.qfparts.json"));
}

// A full card: the write that finds no room ends the call at once, without
// the retries that could only meet the same answer, and the text says how much
// more the download needs. fusefat answers a full card's write with EPERM.
TEST_F(GetTest, AFullCardEndsTheDownloadAtOnceWithWhatItNeeds) {
    qf_test::FatCard fat(temp.path() / "card.img", temp.path() / "card", 16);
    if (!fat.mounted()) GTEST_SKIP() << fat.why_not();
    const auto& card = fat.root();
    ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(card.string())));
    const auto data = card / "cam/clip.mov.qfpart";
    struct Case {
        std::string name;
        std::vector<Version> versions;  // answering in turns
        size_t asked;                   // requests of the call: none repeated
    };
    std::vector<Case> cases = {
        {"pieces in order", {{content, "\"a\"", ""}}, 2},
        // The pieces disagree, so the file is read once more from one answer.
        {"the whole file in order", {{content, "\"n1\"", ""}, {content, "\"n2\"", ""}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(card / "cam");
        ChangingStorage storage(c.versions, true, [&](int n) { return (n - 1) % int(c.versions.size()); });
        auto result = app::qf_get(live, args(storage.url(), 3));
        ASSERT_FALSE(result);
        const uint64_t need = content.size() - std::filesystem::file_size(data);
        EXPECT_TRUE(result.error().starts_with(fmt::format(
            "couldn't write {}: Operation not permitted (os error 1); the download needs {:.1f} MiB more and ",
            data.string(), double(need) / mib)))
            << result.error();
        EXPECT_TRUE(result.error().ends_with(" are free")) << result.error();
        EXPECT_EQ(storage.requests().size(), c.asked);
        EXPECT_TRUE(live.sent.copy().empty());
    }
}

// A card too full to lengthen the data file: the call fails before any
// request, with the whole file's need, and leaves no data file behind.
TEST_F(GetTest, ACardTooFullToLengthenTheFileSaysWhatTheDownloadNeeds) {
    // exFAT allocates a file's clusters when it is lengthened.
    qf_test::FatCard card(temp.path() / "exfat.img", temp.path() / "exfat", 16, qf_test::CardKind::exfat);
    if (!card.mounted()) GTEST_SKIP() << "no exFAT card could be mounted through FUSE here";
    const auto folder = temp.path() / "exfat";
    ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(folder.string())));
    RangeServer server(content, [](uint64_t, int) { return Serve::ok; });
    auto result = app::qf_get(live, args(server.url(), 3));
    ASSERT_FALSE(result);
    const std::string full = "couldn't make room for " + (folder / "cam/clip.mov").string() +
                             ": No space left on device (os error 28); the download needs 20.0 MiB and ";
    EXPECT_TRUE(result.error().starts_with(full)) << result.error();
    EXPECT_TRUE(result.error().ends_with(" are free")) << result.error();
    EXPECT_TRUE(server.starts().empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "cam/clip.mov.qfpart"));
}

// On a card, names that differ only in case are one data file, though its
// FUSE driver numbers the two spellings as two nodes: the second download is
// refused as one of the same file, and the first finishes unharmed.
TEST_F(GetTest, TwoSpellingsOfOneNameOnAFatCardAreOneDownload) {
    qf_test::FatCard fat(temp.path() / "card.img", temp.path() / "card", 64);
    if (!fat.mounted()) GTEST_SKIP() << fat.why_not();
    const auto& card = fat.root();
    ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(card.string())));
    std::promise<void> asked;
    std::atomic<bool> told{false};
    RangeServer stalling(content, [&](uint64_t, int) {
        if (!told.exchange(true)) asked.set_value();
        return Serve::stall;
    });
    auto first = std::async(std::launch::async, [&] { return app::qf_get(live, args(stalling.url(), 1)); });
    asked.get_future().wait();

    // A storage that answers at once: were the second let in, it would finish.
    RangeServer answering(content, [](uint64_t, int) { return Serve::ok; });
    auto second = args(answering.url());
    second.key = "d2";
    second.rel = "cam/CLIP.MOV";
    auto result = app::qf_get(live, second);
    app::qf_abort(live, "d1");
    EXPECT_EQ(first.get().error(), "cancelled");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "couldn't open " + (card / "cam/CLIP.MOV.qfpart").string() + ": another download of this file is running");
    EXPECT_TRUE(answering.starts().empty());
}

}  // namespace
