#include "app/transfers/download.h"

#include <sys/syscall.h>

#include <fstream>

#include "download_fixture.h"
#include "support/byte_chunk_storage.h"
#include "support/eventually.h"
#include "support/md5_hex.h"
#include "support/proc_status.h"
#include "support/slow_mount.h"

namespace {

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
        {"the whole file as 206", [&](uint64_t s, int) { return s == last ? Serve::whole_206 : Serve::ok; },
         "no ranges", 1},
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
    StallingServer stalling(content);
    auto first = std::async(std::launch::async, [&] { return app::qf_get(live, args(stalling.url(), 1)); });
    stalling.wait_asked();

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
// its range of the content; with `first`, the head and the first bytes of
// each answer go before the hold. Download n asks under its own path, "/d{n}".
class HeldStorage {
public:
    explicit HeldStorage(std::string content, uint64_t first = 0)
        : m_content(std::move(content)), m_first(first),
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
        uint64_t start = 0, end = 0;
        std::sscanf(request.header("Range").value_or("").c_str(), "bytes=%lu-%lu", &start, &end);
        const std::string head = "HTTP/1.1 206 X\r\nContent-Range: bytes " + std::to_string(start) + "-" +
                                 std::to_string(end) + "/" + std::to_string(m_content.size()) +
                                 "\r\nContent-Length: " + std::to_string(end - start + 1) + "\r\n\r\n";
        // Straight from the content: many answers at once copy nothing.
        const std::string_view body = std::string_view(m_content).substr(start, end - start + 1);
        const size_t first = std::min<size_t>(m_first, body.size());
        if (first > 0 && !(connection.write(head) && connection.write(body.substr(0, first)))) return false;
        {
            std::unique_lock lock(m_mutex);
            ++m_held[download];
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_released; });
            --m_held[download];
        }
        return (first > 0 || connection.write(head)) && connection.write(body.substr(first));
    }

    const std::string m_content;
    const uint64_t m_first;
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
        auto download = [this, n] {
            auto result = app::qf_get(m_live, app::GetArgs{"d" + std::to_string(n), m_storage.url(n),
                                                           "many/" + std::to_string(n) + ".bin", m_size, 8});
            std::lock_guard lock(m_mutex);
            m_results[n] = std::move(result);
            m_changed.notify_all();
        };
        return app::spawn_transfer(download, common::CancelToken(), [] {});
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

// Bytes of each answer of HeldStorage that go before the hold.
constexpr uint64_t first_bytes = 64 << 10;

// Hangs the disk under a download whose `pieces` pieces each wrote their
// `first` bytes, as the key's count shows, then lets the rest of every answer
// go: each piece's next write waits on the dead disk. False when the first
// bytes never came.
template <class Storage>
bool hang_after_first_bytes(qf_test::SlowMount& disk, Storage& storage, app::Live& live, const std::string& key,
                            uint64_t pieces, uint64_t first = first_bytes) {
    if (!qf_test::eventually([&] { return live.sent.copy()[key] == pieces * first; })) return false;
    disk.hang();
    storage.release();
    return true;
}

// Threads of this process that wait in pwrite64, as the kernel tells.
int threads_in_pwrite() {
    int waiting = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream call(task.path() / "syscall");
        long number = -1;
        if (call >> number && number == SYS_pwrite64) ++waiting;
    }
    return waiting;
}

// A transfer can be stopped from the moment its command is taken. Every
// thread of the pool is held by a download whose writes hang on a dead disk;
// a download asked for then waits for the recalled helper, which can't let
// go, and qf_abort ends it at once: it never asks the storage nor touches
// the disk. The first download finishes whole once the disk answers again.
TEST_F(GetTest, AnAbortEndsATransferThatWaitsForAThread) {
    qf_test::SlowMount disk(temp.path() / "backing", temp.path() / "disk", {.hang_switch = true});
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(disk.root().string())));
    app::set_transfer_thread_bound(2);
    HeldStorage storage(content, first_bytes);
    RangeServer untouched(content, [](uint64_t, int) { return Serve::ok; });
    qf_test::Answers answers(2);
    auto get = [&](size_t slot, const std::string& key, const std::string& url) {
        answers.call(slot, "qf_get", {{"key", key}, {"url", url}, {"rel", key + ".bin"}, {"size", content.size()},
                                      {"conns", 2}});
    };
    get(0, "a", storage.url(0));  // its own thread and a helper: the pool's two
    ASSERT_TRUE(hang_after_first_bytes(disk, storage, app::live_state(), "a", 2));
    const bool stuck = qf_test::eventually([&] { return threads_in_pwrite() == 2; });

    get(1, "b", untouched.url());
    const bool waited = !answers.text(1);
    app::qf_abort(app::live_state(), "b");
    const bool ended = answers.wait([](const auto& texts) { return texts[1].has_value(); });
    const bool registered = std::ranges::any_of(app::live_state().transfers.copy().entries,
                                                [](const auto& entry) { return entry.second.key == "b"; });
    disk.unhang();
    const bool finished = answers.wait([](const auto& texts) { return texts[0].has_value(); });
    app::set_transfer_thread_bound(std::nullopt);
    ASSERT_TRUE(stuck) << threads_in_pwrite() << " threads wait in pwrite64";
    EXPECT_TRUE(waited) << *answers.text(1);
    ASSERT_TRUE(ended);
    EXPECT_EQ(answers.text(1), "error cancelled");
    EXPECT_FALSE(registered);
    EXPECT_TRUE(untouched.starts().empty());
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "backing/b.bin.qfpart"));
    ASSERT_TRUE(finished);
    EXPECT_TRUE(answers.text(0)->starts_with("ok ")) << *answers.text(0);
    EXPECT_EQ(qf_test::first_difference(qf_test::read_file(disk.root() / "a.bin"), content), std::nullopt);
}

// What the process holds of answers not yet written is bounded, and no answer
// starves: with the pieces of a download stuck on a dead disk holding the
// whole bound, a download into another folder still finishes.
TEST_F(GetTest, ADownloadMovesOnWhileStuckOnesHoldTheBound) {
    qf_test::SlowMount disk(temp.path() / "backing", temp.path() / "disk", {.hang_switch = true});
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(disk.root().string())));
    const std::string big = qf_test::pattern_bytes(40 * mib, 3);  // five pieces
    HeldStorage storage(big, first_bytes);
    auto stuck = std::async(std::launch::async, [&] {
        return app::qf_get(live, app::GetArgs{"s1", storage.url(0), "big.bin", big.size(), 5});
    });
    ASSERT_TRUE(hang_after_first_bytes(disk, storage, live, "s1", 5));
    const bool full = qf_test::eventually([] { return app::answer_bytes_held() >= 16 * mib; });

    ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(downloads.string())));
    RangeServer server(content, [](uint64_t, int) { return Serve::ok; });
    auto moving = std::async(std::launch::async, [&] { return app::qf_get(live, args(server.url(), 3)); });
    const bool finished = moving.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    disk.unhang();
    auto result = moving.get();
    auto stuck_result = stuck.get();
    EXPECT_TRUE(full) << app::answer_bytes_held() << " bytes held";
    EXPECT_TRUE(finished) << "the download waited for the dead disk";
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(qf_test::read_file(downloads / "cam/clip.mov"), content);
    ASSERT_TRUE(stuck_result) << stuck_result.error();
    EXPECT_EQ(qf_test::first_difference(qf_test::read_file(disk.root() / "big.bin"), big), std::nullopt);
}

// This process's peak of resident memory in KiB, -1 when unknown.
long peak_kib() { return qf_test::status_kib("VmHWM:"); }

// Starts the peak of resident memory again from what the process holds now.
bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

// The bound on what the process holds of answers is one of memory, however
// finely the storage cuts them: answers in chunks of one byte, piled up to
// the bound behind a dead disk, grow the process by little more than the
// bound, and the file is whole once the disk answers.
TEST_F(GetTest, AnswersInOneByteChunksStayWithinTheBound) {
    qf_test::SlowMount disk(temp.path() / "backing", temp.path() / "disk", {.hang_switch = true});
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(disk.root().string())));
    const std::string big = qf_test::pattern_bytes(40 * mib, 5);  // five pieces
    constexpr uint64_t first = 4 << 10;
    qf_test::ByteChunkStorage storage(big, first);
    ASSERT_TRUE(reset_peak());
    const long before = peak_kib();
    auto download = std::async(std::launch::async, [&] {
        return app::qf_get(live, app::GetArgs{"c1", storage.url(), "chunks.bin", big.size(), 5});
    });
    const bool started = hang_after_first_bytes(disk, storage, live, "c1", 5, first);
    const bool full = started && qf_test::eventually([] { return app::answer_bytes_held() >= 16 * mib; });
    // The bound, and room for the storage's own threads and buffers.
    constexpr long limit_kib = 28 << 10;
    const long held_kib = peak_kib() - before;
    // Past the bound the pieces would go on a byte a write for many minutes.
    if (!started || held_kib > limit_kib) app::qf_abort(live, "c1");
    storage.release();
    disk.unhang();
    auto result = download.get();
    const long peak_growth_kib = peak_kib() - before;
    EXPECT_TRUE(started) << live.sent.copy()["c1"] << " bytes written";
    EXPECT_TRUE(full) << app::answer_bytes_held() << " bytes held";
    EXPECT_LE(held_kib, limit_kib) << "with the answers held";
    ASSERT_TRUE(result) << result.error();
    EXPECT_LE(peak_growth_kib, limit_kib) << "over the whole download";
    EXPECT_EQ(qf_test::md5_hex(qf_test::read_file(disk.root() / "chunks.bin")), qf_test::md5_hex(big));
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

}  // namespace
