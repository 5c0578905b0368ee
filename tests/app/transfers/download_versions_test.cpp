#include "app/transfers/download.h"

#include "download_fixture.h"

namespace {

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

}  // namespace
