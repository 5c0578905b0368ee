/*
 * Runs one media server shared by the whole suite and checks it from outside over real sockets,
 * mostly comparing whole answers byte for byte with replies built by file_reply, refused_reply and
 * text_reply. SetUpTestSuite sets the environment, lowers the open-file limit and writes the
 * fixture files around starting the server; each test publishes files through qf_media_url to get
 * routes under the server's token. Large bodies are compared by SHA-256, and memory, descriptor
 * and timing limits are checked through stalled, idle and dropped connections.
 */
#include "app/server/media_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <fmt/format.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "app/server/file_routes.h"
#include "app/server/media_base.h"
#include "failing_allocator.h"
#include "scratch.h"
#include "support/proc_status.h"
#include "test_server.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Headers appear in exactly this order because answers are compared as whole strings;
// Content-Range is added only for partial answers, after Connection.
std::string file_reply(const std::string& status, const std::string& type, const std::string& body,
                       const std::string& content_range = "") {
    std::string reply = "HTTP/1.1 " + status + "\r\n" + cors + "Content-Type: " + type +
                        "\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    if (!content_range.empty()) reply += "Content-Range: bytes " + content_range + "\r\n";
    return reply + "\r\n" + body;
}

std::string refused_reply(uint64_t size) {
    return std::string("HTTP/1.1 416 Range Not Satisfiable\r\n") + cors + "Content-Range: bytes */" +
           std::to_string(size) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Large bodies are compared by digest, so a failure prints two 64-character hex strings instead of
// megabytes of bytes.
std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// A fixed seed gives the same bytes on every run; each char keeps the low eight bits of a 32-bit
// draw.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

class MediaServer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = testing_scratch::scratch_folder("media-server");
        // Before the server's threads start: they read the environment.
        setenv("XDG_DATA_HOME", folder.c_str(), 1);
        // A soft limit below the hard one, as a login session has, for the server to raise.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        // The hard limit is kept so IdleConnectionsBlockNobodyAndAreClosed can check that the
        // server raised the soft limit, which drops here to at most 1024.
        hard_file_limit = files.rlim_max;
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 1024);
        ::setrlimit(RLIMIT_NOFILE, &files);
        // Created once for the suite, so every test talks to the same listener, token and
        // certificate.
        if (!server) server = new Server();
        thousand = random_bytes(1000, 1);
        // 5 << 20 is 5242880 bytes, the size the large-body tests expect in Content-Length and
        // Content-Range.
        big = random_bytes(5 << 20, 2);
        std::ofstream(folder / "thousand.mp4", std::ios::binary) << thousand;
        std::ofstream(folder / "big.MOV", std::ios::binary) << big;
        std::ofstream(folder / "empty.wav", std::ios::binary);
        // Far more than socket buffers hold; sparse, so it costs no disk.
        std::ofstream(folder / "long.mp4", std::ios::binary);
        // 256 << 20 is 268435456 bytes, far more than the 16 MiB the stalled-reader test lets each
        // reader take.
        fs::resize_file(folder / "long.mp4", 256 << 20);
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        unsetenv("XDG_DATA_HOME");
        fs::remove_all(folder);
    }
    void SetUp() override {
        // An empty base means the server failed to start; every test stops here instead of failing
        // on its requests.
        ASSERT_FALSE(server->base.empty()) << "the listener never came up";
        set_media_base(server->base);  // other suites of this program change the cell
    }

    // The route below the token of a published file.
    static std::string publish(const std::string& name) {
        auto url = qf_media_url((folder / name).string());
        EXPECT_TRUE(url) << url.error();
        // The base ends in "/<token>/", so cutting at base.size() minus the 32 token characters
        // minus 2 lands on the slash before the token, leaving "/<token>/f/<id>".
        return url->get<std::string>().substr(server->base.size() - server->token.size() - 2);
    }

    static inline fs::path folder;
    static inline rlim_t hard_file_limit = 0;
    static inline std::string thousand;
    static inline std::string big;
};

TEST_F(MediaServer, BaseHoldsPortAndToken) {
    EXPECT_TRUE(server->base.starts_with("https://127.0.0.1:"));
    EXPECT_NE(server->port, 0);
    EXPECT_EQ(server->token.size(), 32u);
    EXPECT_EQ(server->token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The certificate names 127.0.0.1 alone, is no authority, is made once per
// run (every Connection here verifies the server against it); the server
// speaks nothing but TLS.
TEST_F(MediaServer, SpeaksTlsWithItsOwnCertificateOnly) {
    std::string pem = media_certificate_pem().value();
    EXPECT_EQ(media_certificate_pem().value(), pem);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    // X509_check_ip_asc returns 1 on a match and X509_check_host 0 on a mismatch; X509_check_ca
    // returns 0 for a certificate that cannot act as an authority.
    EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_check_ca(cert), 0);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(cert)), EVP_PKEY_EC);
    X509_free(cert);

    // A plain TCP request with the right token gets no HTTP answer: either the connection ends or
    // what comes back contains no "HTTP/".
    int plain = connect_to_server();
    std::string request = "GET /" + server->token + "/ HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(plain, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    char reply[64];
    ssize_t got = ::recv(plain, reply, sizeof reply, 0);
    EXPECT_TRUE(got <= 0 || std::string_view(reply, size_t(got)).find("HTTP/") == std::string_view::npos);
    ::close(plain);
}

// The rules shown: methods are matched exactly, so "get" gets 405; only the first Range header
// counts, whatever its name's case; several ranges or any If-Range give the whole file; a HEAD of
// a text answer still carries the text.
TEST_F(MediaServer, AnswerFormsByteForByte) {
    // In "wrong token", file.substr(33) drops the leading slash and the 32-character token, asking
    // for the same file under 32 zeros. For "head", the expected head is a 200 built for an empty
    // body with "Length: 0" (9 characters) swapped for "Length: 1000", and no body follows.
    const std::string& token = server->token;
    std::string file = publish("thousand.mp4");
    std::string empty = publish("empty.wav");
    // A preflight answers any target, even one outside the token, with or without an Origin.
    const std::string preflight = std::string("HTTP/1.1 204 No Content\r\n") + cors +
                                  "Access-Control-Allow-Headers: Range\r\nContent-Length: 0\r\n"
                                  "Connection: close\r\n\r\n";
    const std::string read_only = text_reply("405 Method Not Allowed", "read only");
    const std::string no_clip = text_reply("404 Not Found", "no such clip");
    struct Case {
        const char* name;
        std::string reply;
        std::string expected;
    } cases[] = {
        {"options anywhere", get("/elsewhere", "", "OPTIONS"), preflight},
        {"options on a file", get(file, "Origin: https://other.test\r\n", "OPTIONS"), preflight},
        {"post", get(file, "", "POST"), read_only},
        {"lower-case get", get(file, "", "get"), read_only},
        {"empty method", exchange({" " + file + " HTTP/1.1\r\n\r\n"}), read_only},
        {"wrong token", get("/" + std::string(32, '0') + file.substr(33)), no_clip},
        {"token alone", get("/" + token + "/"), no_clip},
        {"five pieces", get("/" + token + "/h/k/n/x"), no_clip},
        {"unregistered id", get("/" + token + "/f/" + std::string(32, 'e')), no_clip},
        {"stream of no clip", get("/" + token + "/h/" + std::string(32, 'e') + "/index.m3u8"),
         text_reply("404 Not Found", "that clip is no longer open")},
        {"whole file", get(file), file_reply("200 OK", "video/mp4", thousand)},
        {"query and slashes", get(file + "//?x=1/2"), file_reply("200 OK", "video/mp4", thousand)},
        {"head", get(file, "", "HEAD"), file_reply("200 OK", "video/mp4", "").replace(
                                             file_reply("200 OK", "video/mp4", "").find("Length: 0"),
                                             9, "Length: 1000")},
        {"range", get(file, "Range: bytes=500-2000\r\n"),
         file_reply("206 Partial Content", "video/mp4", thousand.substr(500), "500-999/1000")},
        {"first range header, lower case",
         get(file, "range: bytes=-100\r\nRange: bytes=0-0\r\n"),
         file_reply("206 Partial Content", "video/mp4", thousand.substr(900), "900-999/1000")},
        {"refused range", get(file, "Range: bytes=1000-\r\n"), refused_reply(1000)},
        {"other unit", get(file, "Range: items=0-9\r\n"), refused_reply(1000)},
        {"unit in capitals", get(file, "Range: BYTES=0-1\r\n"),
         file_reply("206 Partial Content", "video/mp4", thousand.substr(0, 2), "0-1/1000")},
        {"several ranges", get(file, "Range: bytes=0-9, 20-29\r\n"), file_reply("200 OK", "video/mp4", thousand)},
        {"signed positions", get(file, "Range: bytes=+1-+2\r\n"), refused_reply(1000)},
        // No validator is ever given, so none can match: the whole file.
        {"if-range entity tag", get(file, "If-Range: \"abc\"\r\nRange: bytes=0-9\r\n"),
         file_reply("200 OK", "video/mp4", thousand)},
        {"if-range date", get(file, "Range: bytes=0-9\r\nIf-Range: Tue, 01 Jan 2030 00:00:00 GMT\r\n"),
         file_reply("200 OK", "video/mp4", thousand)},
        {"folded header line", get(file, "Range: bytes=0-9\r\n ,20-29\r\n"),
         text_reply("400 Bad Request", "folded header lines aren't accepted")},
        {"head in bare line feeds", exchange({"GET " + file + " HTTP/1.1\nRange: bytes=0-1\n\n"}),
         file_reply("206 Partial Content", "video/mp4", thousand.substr(0, 2), "0-1/1000")},
        {"empty file", get(empty), file_reply("200 OK", "audio/wav", "")},
        {"empty file range", get(empty, "Range: bytes=0-\r\n"), refused_reply(0)},
        {"head of a text answer", get("/" + token + "/", "", "HEAD"), no_clip},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply, c.expected);
    }
}

TEST_F(MediaServer, HeadInPiecesAndHeadLimits) {
    std::string file = publish("thousand.mp4");
    std::string request = "GET " + file + " HTTP/1.1\r\nRange: bytes=0-0\r\n\r\n";
    std::vector<std::string> pieces;
    // One byte per send, so the server must keep a partial head across reads.
    for (char c : request) pieces.emplace_back(1, c);
    const std::string one_byte = file_reply("206 Partial Content", "video/mp4", thousand.substr(0, 1), "0-0/1000");
    EXPECT_EQ(exchange(pieces), one_byte);

    // A 16000-byte head is answered; 16385 bytes without the blank line are not.
    std::string start = "GET " + file + " HTTP/1.1\r\nRange: bytes=0-0\r\nX-Pad: ";
    // padded is start, filler and the four-byte terminator, exactly 16000 bytes; endless is 16385
    // bytes, one past 16384, with no blank line, and gets no answer at all.
    std::string padded = start + std::string(16000 - start.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(padded.size(), 16000u);
    EXPECT_EQ(exchange({padded}), one_byte);
    std::string endless = start + std::string(16385 - start.size(), 'p');
    EXPECT_EQ(exchange({endless}), "");
    // The terminator may arrive in the read that passes the limit.
    std::string late = start + std::string(16384 - start.size() - 2, 'p');
    // late is 16382 bytes; the second write brings the head to 16386, past 16384, but it holds the
    // blank line, so the request is answered.
    EXPECT_EQ(exchange({late, "\r\n\r\n"}), one_byte);

    // A head of bare line feeds, also in pieces, is answered as soon as its blank line is in.
    EXPECT_EQ(exchange({"GET " + file + " HTTP/1.1\n", "Range: bytes=0-0\n", "\n"}), one_byte);
    // Connecting and closing at once.
    EXPECT_EQ(exchange({}, true), "");
}

TEST_F(MediaServer, OneRequestPerConnection) {
    std::string file = publish("thousand.mp4");
    std::string first = "GET " + file + " HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n";
    std::string second = "GET " + file + " HTTP/1.1\r\nRange: bytes=10-19\r\n\r\n";
    // Both requests arrive in one write; only the first is answered before the connection closes.
    EXPECT_EQ(exchange({first + second}),
              file_reply("206 Partial Content", "video/mp4", thousand.substr(0, 10), "0-9/1000"));
}

TEST_F(MediaServer, StalledConnectionBlocksNoOther) {
    std::string file = publish("thousand.mp4");
    Connection stalled;
    // The half head, with no blank line, keeps this connection open and waiting while the next
    // request must still be answered.
    stalled.send("GET " + file + " HTTP/1.1\r\n");
    EXPECT_EQ(get(file), file_reply("200 OK", "video/mp4", thousand));
}

TEST_F(MediaServer, LargeBodiesWholeAndInRanges) {
    std::string file = publish("big.MOV");
    std::string whole = get(file);
    size_t body = whole.find("\r\n\r\n") + 4;
    EXPECT_EQ(whole.substr(0, body),
              file_reply("200 OK", "video/quicktime", "").replace(
                  file_reply("200 OK", "video/quicktime", "").find("Length: 0"), 9, "Length: 5242880"));
    EXPECT_EQ(sha256(std::string_view(whole).substr(body)), sha256(big));

    // 1048575 to 4194305 inclusive is 4194305-1048575+1 = 3145731 bytes, the length cut from big
    // below; each end lies one byte off a MiB boundary.
    std::string part = get(file, "Range: bytes=1048575-4194305\r\n");
    body = part.find("\r\n\r\n") + 4;
    EXPECT_NE(part.find("Content-Range: bytes 1048575-4194305/5242880\r\n"), std::string::npos);
    EXPECT_EQ(sha256(std::string_view(part).substr(body)), sha256(big.substr(1048575, 3145731)));
}

long resident_kib() { return qf_test::status_kib("VmRSS:"); }

// Readers that ask for a large file and stop reading each hold a small
// buffer, not the file's, and are closed once the send time-out passes
// without progress; other clients are served meanwhile.
TEST_F(MediaServer, StalledReadersHoldLittleAndAreClosed) {
    std::string file = publish("long.mp4");
    constexpr int readers = 64;
    long before = resident_kib();
    std::vector<std::unique_ptr<Connection>> stalled;
    for (int i = 0; i < readers; ++i) {
        stalled.push_back(std::make_unique<Connection>(16384));
        stalled.back()->send("GET " + file + " HTTP/1.1\r\n\r\n");
    }
    EXPECT_EQ(get(publish("thousand.mp4")), file_reply("200 OK", "video/mp4", thousand));
    // The pause lets the stalled answers get under way before memory is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // 64 readers at 256 KiB each is 16384 KiB in all; holding the 262144 KiB file for even one
    // reader would exceed it.
    EXPECT_LT(resident_kib() - before, readers * 256) << "KiB for " << readers << " stalled readers";

    // Waiting 2 s past test_times.send lets each stalled send time out and the server close its
    // connection.
    std::this_thread::sleep_for(test_times.send + std::chrono::seconds(2));
    for (auto& reader : stalled) {
        // What was on its way arrives, then the end: far from the whole file.
        EXPECT_LT(reader->read(size_t(16) << 20).size(), size_t(16) << 20);
    }
}

// Bytes the client sends after the head stay unread; closing over them would
// reset the connection and drop the answer's tail still on its way.
TEST_F(MediaServer, AnswerArrivesWholeWhateverFollowsTheHead) {
    std::string file = publish("big.MOV");
    // Two kinds of trailing bytes: 64 KiB of junk and a whole second request; in both the full
    // 5242880-byte body must come through.
    for (const std::string& after : {std::string(65536, 'x'), "GET " + file + " HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(after.size());
        Connection c;
        c.send("GET " + file + " HTTP/1.1\r\n\r\n" + after);
        std::string reply = c.read_to_end();
        size_t body = reply.find("\r\n\r\n") + 4;
        ASSERT_EQ(reply.size() - body, big.size());
        EXPECT_EQ(sha256(std::string_view(reply).substr(body)), sha256(big));
    }
    // A declared body that comes later, in writes of its own, is waited for too.
    Connection c;
    // The POST declares a 64 KiB body and sends it 200 ms later in a write of its own; the 405
    // answer is still read whole.
    c.send("POST " + file + " HTTP/1.1\r\nContent-Length: 65536\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.send(std::string(65536, 'x'));
    EXPECT_EQ(c.read_to_end(), text_reply("405 Method Not Allowed", "read only"));
}

TEST_F(MediaServer, ClientDroppingMidBodyLeavesServerRunning) {
    std::string file = publish("big.MOV");
    for (int i = 0; i < 3; ++i) {
        Connection c;
        c.send("GET " + file + " HTTP/1.1\r\n\r\n");
        ASSERT_EQ(c.read(100).size(), 100u);
        // Closing with unread bytes: the server's next writes fail.
    }
    // "bytes=-3" of 5242880 is the suffix 5242877 to 5242879, asked after three dropped clients to
    // show the server still answers.
    std::string part = get(file, "Range: bytes=-3\r\n");
    EXPECT_EQ(part, file_reply("206 Partial Content", "video/quicktime", big.substr(big.size() - 3),
                               "5242877-5242879/5242880"));
}

// Connections that never finish their head neither use up the descriptors
// nor stay open.
TEST_F(MediaServer, IdleConnectionsBlockNobodyAndAreClosed) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // SetUpTestSuite lowered the soft limit to at most 1024; finding it equal to the hard limit
    // shows the server raised it.
    EXPECT_EQ(files.rlim_cur, hard_file_limit);
    if (files.rlim_cur < 3000) GTEST_SKIP() << "the hard open-file limit is too low for 1100 connections";

    std::string file = publish("thousand.mp4");
    std::vector<int> idle;
    // 1100 connections exceed the lowered soft limit of 1024; each sends one byte, "G", so its
    // head is begun but never finished.
    for (int i = 0; i < 1100; ++i) {
        idle.push_back(connect_to_server());
        ASSERT_EQ(::send(idle.back(), "G", 1, MSG_NOSIGNAL), 1);
    }
    EXPECT_EQ(get(file), file_reply("200 OK", "video/mp4", thousand));
    // Closed once the head's time is up (the test server's is 5 s).
    char byte;
    // recv blocks until the server closes: 0 for an orderly close, ECONNRESET when it resets.
    ssize_t got = ::recv(idle.front(), &byte, 1, 0);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " errno " << errno;
    for (int fd : idle) ::close(fd);
}

// A route that throws answers 500 with the text, and the server goes on.
TEST_F(MediaServer, ThrowingRouteAnswersItsText) {
    std::string file = publish("big.MOV");
    {
        // 48 << 10 is 49152 bytes; while in scope every allocation of at least that size throws,
        // and the answer's text is "std::bad_alloc".
        testing_memory::FailingAllocations out_of_memory(48 << 10);  // the 64 KiB body buffer
        EXPECT_EQ(get(file), text_reply("500 Internal Server Error", "std::bad_alloc"));
    }
    // Once the scope ends allocations succeed again, and the same file still answers, so the throw
    // did not stop the server.
    EXPECT_EQ(get(file, "Range: bytes=0-0\r\n"),
              file_reply("206 Partial Content", "video/quicktime", big.substr(0, 1), "0-0/5242880"));
}

// Routes of the form /<token>/<project>/<index> serve that clip of the saved project. "+0/" with a
// plus and a trailing slash is accepted here, unlike in Range headers; a project named "f" with
// index 0 is served as a project clip. Clips naming a missing file or a folder answer "isn't where
// it was"; a clip without a path, an index past the end, an unknown project or an invalid id
// answer "no such clip".
TEST_F(MediaServer, ProjectClipRoute) {
    std::string clip = (folder / "thousand.mp4").string();
    std::string gone = (folder / "gone.mp4").string();
    auto clips = nlohmann::json::array({{{"path", clip}}, {{"path", gone}}, {{"name", "x"}},
                                        {{"path", folder.string()}}});
    testing_scratch::save_project(folder, "p-1", nlohmann::json{{"clips", clips}}.dump());
    testing_scratch::save_project(folder, "f", nlohmann::json{{"clips", {{{"path", clip}}}}}.dump());
    testing_scratch::save_project(folder, "p.1", nlohmann::json{{"clips", clips}}.dump());
    const std::string& token = server->token;
    const std::string no_clip = text_reply("404 Not Found", "no such clip");
    const std::string not_there = text_reply("404 Not Found", "that clip isn't where it was");
    struct Case {
        std::string target;
        std::string expected;
    } cases[] = {
        {"/" + token + "/p-1/0", file_reply("200 OK", "video/mp4", thousand)},
        {"/" + token + "/p-1/+0/", file_reply("200 OK", "video/mp4", thousand)},
        {"/" + token + "/f/0", file_reply("200 OK", "video/mp4", thousand)},
        {"/" + token + "/p-1/1", not_there},
        {"/" + token + "/p-1/3", not_there},  // a folder is no clip file
        {"/" + token + "/p-1/2", no_clip},
        {"/" + token + "/p-1/4", no_clip},
        {"/" + token + "/p-2/0", no_clip},
        {"/" + token + "/p.1/0", no_clip},  // no valid project id
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(get(c.target), c.expected);
    }
    // Read anew on every request.
    std::filesystem::remove(folder / platform::bundle_identifier / "projects" / "p-1.json");
    // The project file is removed between requests and the same target now answers 404, so
    // projects are not kept between requests.
    EXPECT_EQ(get("/" + token + "/p-1/0"), no_clip);
}

}  // namespace
}  // namespace app
