// Model downloads from a loopback server that serves the generated test model
// under both catalogue ids, and the transcription commands over them.

#include "engine/transcription/transcribe_commands.h"
#include "engine/job_stops.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/events.h"
#include "engine/transcription/model_download.h"
#include "config/model_repository.h"
#include "engine/transcription/models.h"
#include "engine/transcription/transcribe.h"
#include "support/test_child.h"
#include "support/test_server.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using qf_test::answer;
using qf_test::TestConnection;
using qf_test::TestRequest;
using qf_test::TestServer;

// Tests the model download and transcription commands against a loopback test server that serves
// the generated test model under both catalogue ids. The fixture points the data folder at a fresh
// temporary folder and installs a test catalogue whose entries carry that model's digest and size.
// It also routes every request to serve(), which records the request and answers in the way the
// last serve_as() chose, and collects progress events under one mutex. Tests that run a download
// on another thread or process coordinate through that mutex, its condition variable and the gate,
// which holds a gated download after its first 5000 bytes.
const fs::path test_model = QF_FIXTURE_DIR "/ggml-test.bin";
const std::string speech_path = QF_FIXTURE_DIR "/speech.wav";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the parent folders first, so that a part can be planted in a models folder a case has
// just removed.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The error text, so that an unexpected success fails the check instead of the test program.
std::string error_of(const common::Result<nlohmann::json>& result) { return result ? "(succeeded)" : result.error(); }

// gated: the first 5000 bytes of a request without a range, the rest once the
// test opens the gate; endless: the model and then more, without a length.
enum class Serve { ranges, whole, status416, status404, wrong_bytes, short_body, stall, gated, endless,
                   redirect_loop, redirect_ftp };

// Each test gets its own data home, catalogue, server and event sink. TearDown undoes each of
// them, so no test setting leaks into the next test.
class ModelCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must stay a writable
        // buffer.
        std::string pattern = (fs::temp_directory_path() / "qf-models-XXXXXX").string();
        m_home = ::mkdtemp(pattern.data());
        ::setenv("XDG_DATA_HOME", m_home.c_str(), 1);
        // Downloads are expected here under the data home set just above; the tests read the
        // model, its .verified marker and its part from this folder.
        m_models = m_home / "app.quillfen.desktop" / "models";
        // Read once, then both served and compared against what lands on disk.
        m_content = new std::string(read_file(test_model));
        std::string digest = engine::hash_model_file(test_model).value();
        // Both ids get the same digest and size, so either id downloads and verifies the same
        // bytes from the server.
        engine::set_model_catalogue_for_tests({{engine::large_model_id, "", "", digest, "test", m_content->size()},
                                               {engine::small_model_id, "", "", digest, "test", m_content->size()}});
        // Every request the server receives goes through serve(), which runs while the test thread
        // may be blocked in a command.
        m_server = std::make_unique<TestServer>([this](const TestRequest& r, TestConnection& c) { return serve(r, c); });
        // With this base, the small model's request target is
        // /models/whisper.cpp/resolve/main/ggml-small.bin, as the first test checks.
        config::set_model_repository_base_for_tests(m_server->url("/models"));
        engine::set_speech_settings_for_tests(2, 5);
        // Keeps only the progress events but notifies on every event, so each waiter re-checks its
        // own condition.
        set_event_sink([this](const std::string& name, const std::string& payload) {
            std::lock_guard lock(m_mutex);
            if (name == "qf-transcribe-progress") m_events.push_back(nlohmann::json::parse(payload));
            m_changed.notify_all();
        });
    }
    void TearDown() override {
        set_event_sink(nullptr);
        // Opens the gate before the server goes, so no gated handler is left waiting while the
        // server is torn down.
        open_gate();
        m_server.reset();
        config::set_model_repository_base_for_tests("");
        engine::set_model_catalogue_for_tests({});
        // Puts back the setting that the other tests in the program expect.
        engine::set_speech_settings_for_tests(0, 5);
        fs::remove_all(m_home);
        delete m_content;
    }

    // Records the request and its Range header, then answers in the way the test last chose with
    // serve_as.
    bool serve(const TestRequest& request, TestConnection& connection) {
        std::optional<std::string> range = request.header("Range");
        Serve how;
        {
            std::lock_guard lock(m_mutex);
            // Recorded under the lock before any answer, so a test sees a request even while its
            // handler is held at the gate.
            m_targets.push_back(request.target);
            m_ranges.push_back(range.value_or(""));
            how = m_serve;
        }
        // Wakes wait_for_requests and the other waiters, which are waiting for a new request.
        m_changed.notify_all();
        const std::string& content = *m_content;
        // The Range header has the form "bytes=N-": substr(6) skips "bytes=", and stoull stops at
        // the '-'. For example, "bytes=100000-" gives 100000; a request without the header starts
        // at 0.
        uint64_t from = range ? std::stoull(range->substr(6)) : 0;
        switch (how) {
        case Serve::status404: connection.write(answer(404)); return false;
        case Serve::status416: connection.write(answer(416)); return false;
        case Serve::whole: connection.write(answer(200, content)); return false;
        case Serve::wrong_bytes: {
            std::string other = content;
            // Flipping one bit keeps the size the same but changes the digest, so only the
            // checksum check can catch it.
            other[10] ^= 1;
            connection.write(answer(200, other));
            return false;
        }
        case Serve::short_body: connection.write(answer(200, std::string_view(content).substr(0, 1000))); return false;
        case Serve::stall: {
            // Promises the full length but sends 5000 bytes, then holds the connection until the
            // client closes it. The download only ends when it is stopped.
            std::string head = "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n";
            connection.write(head + content.substr(0, 5000));
            connection.wait_peer_gone();
            return false;
        }
        case Serve::gated: {
            // A ranged request skips the gate and gets the rest at once, so a call that carries on
            // from a 5000-byte part never waits here.
            if (range) {
                connection.write(answer(206, std::string_view(content).substr(from)));
                return false;
            }
            std::string head = "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n";
            connection.write(head + content.substr(0, 5000));
            // The first 5000 bytes are already out, so the part on disk can reach 5000 bytes while
            // the rest is held back by the gate.
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_gate_open; });
            lock.unlock();
            connection.write(std::string_view(content).substr(5000));
            return false;
        }
        case Serve::endless: {
            // There is no Content-Length and the connection closes at the end, so the client can
            // only tell from the byte count that the body is too long.
            connection.write("HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + content);
            std::string more(64 * 1024, 'x');
            for (int block = 0; block < 128 && connection.write(more); ++block) {}  // 8 MiB at most
            return false;
        }
        case Serve::redirect_loop:
            // Redirects to the same target each time, so the client follows redirects until it
            // reaches its own limit.
            connection.write(answer(302, "", "Location: " + request.target + "\r\n"));
            return true;
        case Serve::redirect_ftp:
            // Redirects to a scheme that the client refuses to follow.
            connection.write(answer(302, "", "Location: ftp://127.0.0.1:1/ggml-small.bin\r\n"));
            return false;
        case Serve::ranges:
            // Answers like a resuming server: 416 at or past the end, 206 from the asked offset,
            // and 200 with the whole file when no range is given.
            if (from >= content.size()) {
                connection.write(answer(416));
            } else if (range) {
                connection.write(answer(206, std::string_view(content).substr(from)));
            } else {
                connection.write(answer(200, content));
            }
            return false;
        }
        return false;
    }

    // Clears the records together with the switch, so every check after it sees only the requests
    // and events of the next call.
    void serve_as(Serve how) {
        std::lock_guard lock(m_mutex);
        m_serve = how;
        m_events.clear();
        m_ranges.clear();
        m_targets.clear();
    }
    std::vector<nlohmann::json> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<std::string> ranges() {
        std::lock_guard lock(m_mutex);
        return m_ranges;
    }
    // The steps of the model phase, with runs of one step folded into one entry. For example,
    // downloading, downloading, checking, ready gives {downloading, checking, ready}.
    std::vector<std::string> steps() {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e["phase"] == "model" && (out.empty() || out.back() != e["step"])) out.push_back(e["step"]);
        return out;
    }
    // The partial file of the small model, which a download resumes from or deletes.
    fs::path part() const { return m_models / "ggml-small.bin.part"; }
    // Sets the flag under the lock before notifying, so a gated handler cannot miss the wake-up.
    void open_gate() {
        {
            std::lock_guard lock(m_mutex);
            m_gate_open = true;
        }
        m_changed.notify_all();
    }
    // Opens the gate when it goes, so that a failed check never leaves a call
    // waiting on the server while the test waits on the call.
    struct GateOpener {
        ModelCommands& test;
        ~GateOpener() { test.open_gate(); }
    };
    // Waits for a state that has no event of its own, with a generous limit.
    template <class Condition>
    static bool eventually(Condition condition) {
        // A slow or hung command fails the check after 60 s instead of hanging the test program.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The second call waits for the first call's download, or (wrongly) asks for its own.
    bool second_call_waits() {
        // Stops waiting on either outcome: a registered waiter, or a second request that the
        // second call made for itself.
        EXPECT_TRUE(eventually([this] { return model_download_waiters() == 1 || ranges().size() > 1; }));
        return model_download_waiters() == 1;
    }
    // Waits until at least count requests have reached serve(), for example so that the first
    // download is under way before a second call starts.
    void wait_for_requests(size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_targets.size() >= count; });
    }

    fs::path m_home, m_models;
    // Allocated in SetUp and freed in TearDown.
    std::string* m_content = nullptr;
    std::unique_ptr<TestServer> m_server;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Serve m_serve = Serve::ranges;          // guarded by m_mutex
    bool m_gate_open = false;              // guarded by m_mutex
    std::vector<nlohmann::json> m_events;  // guarded by m_mutex
    std::vector<std::string> m_ranges;     // guarded by m_mutex
    std::vector<std::string> m_targets;    // guarded by m_mutex
};

// The first call downloads and verifies the model. The second call answers with the same JSON
// without any event or request, because the model and its .verified marker are now in place.
TEST_F(ModelCommands, DownloadsVerifiesAndThenAnswersAtOnce) {
    auto answer = qf_transcribe_model("small");
    ASSERT_TRUE(answer) << answer.error();
    fs::path model = m_models / "ggml-small.bin";
    EXPECT_EQ(*answer, (nlohmann::json{{"bytes", m_content->size()}, {"model", "small"},
                                       {"path", model.string()}, {"ready", true}}));
    EXPECT_EQ(read_file(model), *m_content);
    EXPECT_TRUE(fs::exists(m_models / "ggml-small.bin.verified"));
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(m_targets, (std::vector<std::string>{"/models/whisper.cpp/resolve/main/ggml-small.bin"}));
    EXPECT_EQ(steps(), (std::vector<std::string>{"downloading", "checking", "ready"}));
    for (const auto& e : events()) {
        // Download events of the model command carry an empty media path and no segments.
        EXPECT_EQ(e["path"], "");
        EXPECT_EQ(e["model"], "small");
        EXPECT_EQ(e["total"], m_content->size());
        EXPECT_EQ(e["segments"], nlohmann::json::array());
    }
    EXPECT_EQ(events().back()["progress"], 1.0);
    // The stop entry that the call registered under the empty path is gone once the call returns.
    EXPECT_FALSE(engine::transcribe_stops().contains(""));

    serve_as(Serve::ranges);
    EXPECT_EQ(qf_transcribe_model("small"), answer);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(ranges().empty());
}

// Each case starts from an empty models folder with a planted part, and checks the requests that
// the download makes from it.
TEST_F(ModelCommands, PartialFilesResumeOrRestart) {
    struct Case {
        const char* name;
        Serve serve;
        std::string partial;
        std::vector<std::string> ranges;  // of the requests; "" for none
        std::string error;                // "" for success
    };
    const std::string& content = *m_content;
    size_t size = content.size();
    std::string foreign = content;
    foreign[10] ^= 1;
    std::string checksum =
        "the downloaded model is not the published file (its checksum differs) — it was deleted; try again";
    // In order: a 100000-byte start resumes with a range; a server that ignores the range still
    // yields the model; a part longer than the model is dropped and fetched whole; a part of
    // exactly the model's size is checked without any request, and is deleted when its digest
    // differs.
    std::vector<Case> cases = {
        {"resumed with a range", Serve::ranges, content.substr(0, 100000), {"bytes=100000-"}, ""},
        {"range ignored, whole file again", Serve::whole, content.substr(0, 100000), {"bytes=100000-"}, ""},
        {"longer than the model: from the start", Serve::ranges, content + "0123456789", {""}, ""},
        // A whole part is checked without asking for a range the server would refuse.
        {"complete part: straight to the digest", Serve::status416, content, {}, ""},
        {"complete part of another file: deleted", Serve::status416, foreign, {}, checksum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes any model or part that the last case left, so each case sees only its own part.
        fs::remove_all(m_models);
        write_file(part(), c.partial);
        serve_as(c.serve);
        auto result = qf_transcribe_model("small");
        EXPECT_EQ(ranges(), c.ranges);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(read_file(m_models / "ggml-small.bin"), content);
            EXPECT_EQ(steps().back(), "ready");
        } else {
            EXPECT_EQ(error_of(result), c.error);
            EXPECT_FALSE(fs::exists(part()));
        }
        // A part that is already complete goes straight to the checking step, with no downloading
        // step before it.
        if (c.partial.size() == size) {
            EXPECT_EQ(steps().front(), "checking");
        }
    }
}

TEST_F(ModelCommands, FailuresKeepOrDropThePartialFile) {
    // A body of the right size but with other bytes fails at checking, and its part is deleted.
    serve_as(Serve::wrong_bytes);
    EXPECT_EQ(error_of(qf_transcribe_model("small")),
              "the downloaded model is not the published file (its checksum differs) — it was deleted; try again");
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(steps(), (std::vector<std::string>{"downloading", "checking"}));

    // Only the first 1000 bytes arrive. The part is kept at that size, and the next call asks for
    // bytes=1000- from it.
    serve_as(Serve::short_body);
    EXPECT_EQ(error_of(qf_transcribe_model("small")),
              fmt::format("the download stopped at 1000 of {} bytes — try again to carry on", m_content->size()));
    EXPECT_EQ(fs::file_size(part()), 1000u);
    serve_as(Serve::ranges);
    ASSERT_TRUE(qf_transcribe_model("small"));
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1000-"});

    serve_as(Serve::status404);
    // An HTTP error status is reported with its code.
    EXPECT_EQ(error_of(qf_transcribe_model("large-v3-turbo-q5_0")), "the model could not be fetched: HTTP 404");

    // Redirects that fail answer with the client's own text.
    fs::remove_all(m_models);
    serve_as(Serve::redirect_loop);
    EXPECT_EQ(error_of(qf_transcribe_model("small")),
              "the model could not be fetched: Maximum (10) redirects followed");
    EXPECT_EQ(ranges().size(), 11u);  // the first request and ten redirects
    serve_as(Serve::redirect_ftp);
    EXPECT_EQ(error_of(qf_transcribe_model("small")),
              "the model could not be fetched: Protocol \"ftp\" not supported or disabled in libcurl");

    // A body longer than the model ends one byte past it.
    serve_as(Serve::endless);
    EXPECT_EQ(error_of(qf_transcribe_model("small")),
              fmt::format("the download stopped at {0} of {1} bytes — try again to carry on", m_content->size() + 1,
                          m_content->size()));
    EXPECT_EQ(fs::file_size(part()), m_content->size() + 1);

    // Nothing listens on port 1, so the connection is refused. Only the prefix is checked, since
    // the rest is the client's own text.
    config::set_model_repository_base_for_tests("http://127.0.0.1:1");
    auto refused = qf_transcribe_model("large-v3-turbo-q5_0");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(error_of(refused).starts_with("the model could not be fetched: ")) << error_of(refused);
}

// The stall server sends 5000 bytes and then holds the connection. A stop on the empty path ends
// the call, keeps the bytes that arrived, and removes the stop entry.
TEST_F(ModelCommands, StopEndsADownloadAndKeepsWhatCame) {
    serve_as(Serve::stall);
    std::thread stopper([this] {
        std::unique_lock lock(m_mutex);
        // The first progress event shows that the download is running, and so that its stop entry
        // exists.
        m_changed.wait(lock, [&] { return !m_events.empty(); });
        lock.unlock();
        EXPECT_TRUE(engine::transcribe_stops().stop(""));
    });
    EXPECT_EQ(error_of(qf_transcribe_model("small")), "stopped");
    stopper.join();
    EXPECT_EQ(fs::file_size(part()), 5000u);
    EXPECT_FALSE(engine::transcribe_stops().contains(""));
}

TEST_F(ModelCommands, TwoDownloadsOfOneModelAtOnceShareOne) {
    serve_as(Serve::gated);
    // The first call's request is held at the gate before the second call starts, so the second
    // call finds a download already running.
    auto first = std::async(std::launch::async, [] { return qf_transcribe_model("small"); });
    wait_for_requests(1);
    auto second = std::async(std::launch::async, [] { return qf_transcribe_model("small"); });
    // Locals are destroyed in reverse order, so this opener goes before the futures. The futures
    // of std::async wait in their destructors for calls that need the gate open.
    GateOpener opener{*this};  // goes before the calls, which may wait on it
    ASSERT_TRUE(second_call_waits());
    open_gate();
    auto a = first.get(), b = second.get();
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(b, a);
    // Only one request was made, the first call's request without a range; both calls got the same
    // answer.
    EXPECT_EQ(ranges(), std::vector<std::string>{""});
    EXPECT_EQ(read_file(m_models / "ggml-small.bin"), *m_content);
    EXPECT_FALSE(fs::exists(part()));
    // The waiter count is back to zero once the shared download is over.
    EXPECT_EQ(model_download_waiters(), 0u);
}

// In a download shared by two calls of prepare_model, a stop ends only the stopped call's part. A
// stopped waiter leaves the download running, and a stopped downloader hands the download on to
// the waiter, which resumes from the part.
TEST_F(ModelCommands, AStopEndsOnlyItsOwnCallsPartInASharedDownload) {
    serve_as(Serve::gated);
    std::atomic<bool> stop_first{false}, stop_second{false};
    auto prepare = [](const char* path, std::atomic<bool>& stop) {
        return std::async(std::launch::async, [path, &stop] { return prepare_model(path, "small", stop); });
    };
    auto error_text = [](const common::Result<engine::ModelChoice>& r) { return r ? "(succeeded)" : r.error(); };

    // The waiting call is stopped: it answers at once, the download goes on.
    auto first = prepare("first", stop_first);
    wait_for_requests(1);
    auto second = prepare("second", stop_second);
    GateOpener opener{*this};  // goes before the calls, which may wait on it
    ASSERT_TRUE(second_call_waits());
    // The second call is the waiter here, so its stop returns at once while the first call is
    // still held at the gate.
    stop_second = true;
    EXPECT_EQ(error_text(second.get()), "stopped");
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    open_gate();
    auto done = first.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->path, m_models / "ggml-small.bin");

    // The downloading call is stopped: the waiting one carries on from its part.
    fs::remove_all(m_models);
    serve_as(Serve::gated);
    {
        std::lock_guard lock(m_mutex);
        m_gate_open = false;
    }
    stop_first = false;
    stop_second = false;
    first = prepare("first", stop_first);
    wait_for_requests(1);
    second = prepare("second", stop_second);
    ASSERT_TRUE(second_call_waits());
    // The first 5000 bytes must be in the part before the stop, or the carried-on
    // call would ask for the whole file and wait at the closed gate.
    ASSERT_TRUE(eventually([this] {
        std::error_code ec;
        return fs::file_size(part(), ec) == 5000 && !ec;
    }));
    // Stops the downloading call. The waiting call takes over from the 5000-byte part.
    stop_first = true;
    EXPECT_EQ(error_text(first.get()), "stopped");
    auto carried = second.get();
    ASSERT_TRUE(carried) << carried.error();
    // The second request resumes from the part instead of starting again.
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=5000-"}));
    EXPECT_EQ(read_file(m_models / "ggml-small.bin"), *m_content);
    for (const auto& e : events()) {
        // The ready event comes from the call that finished the download, which is the second
        // call.
        if (e["step"] == "ready") {
            EXPECT_EQ(e["path"], "second");
        }
    }
}

// The other process of ModelCommands.TwoProcessesFetchOneModelOnce: fetches
// "small" from the first process's server into the same data folder.
TEST(ModelFetchChild, FetchesTheSmallModel) {
    // Runs only in the child process that the two-process test starts; in a plain run this test
    // skips.
    if (!qf_test::in_test_child()) GTEST_SKIP() << "the second process of TwoProcessesFetchOneModelOnce";
    // The parent passes the digest, size and server base in the environment, so the child's
    // catalogue matches the parent's model and server.
    engine::set_model_catalogue_for_tests({{engine::small_model_id, "", "", std::getenv("QF_TEST_MODEL_SHA256"),
                                            "test", std::stoull(std::getenv("QF_TEST_MODEL_SIZE"))}});
    config::set_model_repository_base_for_tests(std::getenv("QF_TEST_MODEL_BASE"));
    auto answer = qf_transcribe_model("small");
    EXPECT_TRUE(answer) << answer.error();
}

// Two processes of the program on one data folder fetch the same model: the
// later one waits for the other's download instead of writing the same
// partial file, and then finds the model installed.
TEST_F(ModelCommands, TwoProcessesFetchOneModelOnce) {
    // The child's download is held at the gate after 5000 bytes, while this process's call should
    // wait for it instead of writing the same part.
    serve_as(Serve::gated);
    pid_t child = qf_test::start_test_child(
        "ModelFetchChild.FetchesTheSmallModel",
        {"XDG_DATA_HOME=" + m_home.string(), "QF_TEST_MODEL_BASE=" + m_server->url("/models"),
         "QF_TEST_MODEL_SHA256=" + engine::hash_model_file(test_model).value(),
         "QF_TEST_MODEL_SIZE=" + std::to_string(m_content->size())});
    ASSERT_GT(child, 0);
    struct Reaper {  // the child is waited for whatever fails below
        pid_t pid;
        int code = -2;
        // -2 means not yet waited for. The exit code is kept so that the destructor never waits
        // for the child a second time.
        int wait() { return code == -2 ? (code = qf_test::wait_test_child(pid)) : code; }
        ~Reaper() { wait(); }
    } reaper{child};
    std::future<common::Result<nlohmann::json>> mine;
    GateOpener opener{*this};  // goes first: the child and this process's call may wait on it
    ASSERT_TRUE(eventually([this] { return !ranges().empty(); }));  // the child's download, held at the gate

    mine = std::async(std::launch::async, [] { return qf_transcribe_model("small"); });
    // This process's call registers as a waiter and makes no request of its own, as the following
    // check of ranges confirms.
    ASSERT_TRUE(eventually([] { return model_download_waiters() == 1; }));
    EXPECT_EQ(ranges().size(), 1u);
    open_gate();
    // The child exits with 0 once its download of the small model has succeeded.
    EXPECT_EQ(reaper.wait(), 0);
    auto answer = mine.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(ranges(), std::vector<std::string>{""});
    EXPECT_EQ(read_file(m_models / "ggml-small.bin"), *m_content);
    EXPECT_FALSE(fs::exists(part()));
    // This process only emits ready, because the child did the downloading and checking in its own
    // process.
    EXPECT_EQ(steps(), std::vector<std::string>{"ready"});
}

// Something other than a file at the partial download's name (a link left by
// someone else, a named pipe) is removed without following it, and the
// download starts from the beginning.
TEST_F(ModelCommands, ALeftoverThatIsNoFileAtThePartIsRemoved) {
    const fs::path outside = m_home / "outside.bin";
    const std::string kept = m_content->substr(0, 100000);  // a resumable start, were it followed
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a link to a file", [&] { fs::create_symlink(outside, part()); }},
        {"a dangling link", [&] { fs::create_symlink(m_home / "nowhere", part()); }},
        {"a link to itself", [&] { fs::create_symlink(part(), part()); }},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(part().c_str(), 0600), 0); }},
        {"an empty folder", [&] { fs::create_directory(part()); }},
    };
    // Each case plants its leftover in an empty models folder next to a resumable start outside
    // it. The download must ask for no range and must leave that outside file untouched.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_models);
        fs::create_directories(m_models);
        write_file(outside, kept);
        c.make();
        serve_as(Serve::ranges);
        auto answer = qf_transcribe_model("small");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(ranges(), std::vector<std::string>{""});
        EXPECT_EQ(read_file(m_models / "ggml-small.bin"), *m_content);
        EXPECT_EQ(read_file(outside), kept);
    }
}

// A probe with an empty path names the model and reports the engine without fetching: it makes no
// request and emits no event.
TEST_F(ModelCommands, ProbeNamesTheModelARunWouldUse) {
    auto probe = qf_transcribe_local({.path = "", .model = "small"});
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(*probe, (nlohmann::json{{"bytes", m_content->size()}, {"engine", true}, {"model", "small"},
                                      {"ready", false}, {"version", engine::whisper_version_text()}}));
    // The catalogue maps "medium" to the large id.
    EXPECT_EQ((*qf_transcribe_local({.path = "", .model = "medium"}))["model"], "large-v3-turbo-q5_0");
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(ranges().empty());
}

TEST_F(ModelCommands, TranscribesAfterFetchingTheModel) {
    auto transcript = qf_transcribe_local({.path = speech_path, .model = "small"});
    ASSERT_TRUE(transcript) << transcript.error();
    EXPECT_EQ((*transcript)["state"], "ok");
    EXPECT_EQ((*transcript)["model"], "whisper.cpp small");
    EXPECT_FALSE(engine::transcribe_stops().contains(speech_path));

    // Download events first, then reading, speech and transcribing; all under the media path.
    std::vector<std::string> phases;
    for (const auto& e : events()) {
        EXPECT_EQ(e["path"], speech_path);
        if (phases.empty() || phases.back() != e["phase"]) phases.push_back(e["phase"]);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"model", "reading", "speech", "transcribing"}));

    // Track numbers are counted from zero in the request and from one in the message, so track 3
    // is reported as track 4.
    auto no_track = qf_transcribe_local({.path = speech_path, .track = 3, .model = "small"});
    EXPECT_EQ(error_of(no_track), "this file has 1 sound tracks; there is no track 4");
    // rfind(x, 0) == 0 checks that the error starts with the missing path.
    EXPECT_EQ(error_of(qf_transcribe_local({.path = "/no/such/file.mov", .model = "small"})).rfind("/no/such/file.mov", 0), 0u);
}

}  // namespace
}  // namespace app
