#pragma once
// What the download tests share: a ranged-GET server of fixed content whose
// answers a plan picks, and the fixture of a download folder and a 20 MiB file.
// One program holds all of them: the fixture is one type for all its files.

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
#include "app/transfers/download.h"
#include "test_support.h"

using qf_test::answer;
using qf_test::TestConnection;
using qf_test::TestRequest;
using qf_test::TestServer;

constexpr uint64_t mib = 1 << 20;

enum class Serve {
    ok, whole, whole_206, status401, status403, status500, close_mid, wrong_range, other_total, no_range, longer, stall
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
            case Serve::whole_206:
                done();
                return connection.write(answer(206, m_content, "Content-Range: bytes 0-" +
                                                                   std::to_string(m_content.size() - 1) + "/" +
                                                                   std::to_string(m_content.size()) + "\r\n"));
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

// A storage that holds every request; `wait_asked` returns once the first has come.
class StallingServer {
public:
    explicit StallingServer(std::string content)
        : m_server(std::move(content), [this](uint64_t, int) {
              if (!m_told.exchange(true)) m_asked.set_value();
              return Serve::stall;
          }) {}
    std::string url() const { return m_server.url(); }
    void wait_asked() { m_asked.get_future().wait(); }

private:
    std::promise<void> m_asked;
    std::atomic<bool> m_told{false};
    RangeServer m_server;  // last: stops before the promise goes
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

// A note made by an earlier run: its "done" list as given, bound to the data file.
inline void leave_resume_files(const std::filesystem::path& downloads, const std::string& content,
                        const std::vector<uint32_t>& done) {
    auto data = downloads / "cam/clip.mov.qfpart";
    qf_test::write_file(data, content);
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    app::PartsNote note{content.size(), 8 * mib, done, "d1", uint64_t(st.st_ino)};
    qf_test::write_file(downloads / "cam/clip.mov.qfparts.json", app::parts_note_text(note));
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
