#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/about.h"
#include "app/events.h"
#include "app/live.h"
#include "app/transfers/busy_status.h"
#include "app/update.h"
#include "app/updater.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using app::CheckState;

std::string b64(std::string_view raw) {
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A minisign key pair made with libsodium, and minisign signatures by it.
struct KeyPair {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::string id;

    KeyPair() : id(8, '\0') {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
        randombytes_buf(id.data(), id.size());
    }
    // The configured form: base64 of the two-line public-key file.
    std::string pubkey() const {
        std::string line = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
        return b64("untrusted comment: minisign public key\n" + b64(line) + "\n");
    }
    std::string sign(std::string_view data, bool prehashed = true, std::string comment = "timestamp:1") const {
        std::string message(data);
        if (prehashed) {
            unsigned char hash[crypto_generichash_BYTES_MAX];
            crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            message.assign(reinterpret_cast<char*>(hash), sizeof hash);
        }
        std::string sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
        std::string global(crypto_sign_BYTES, '\0');
        std::string signed_comment = sig + comment;
        crypto_sign_detached(reinterpret_cast<unsigned char*>(global.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(), sk);
        return "untrusted comment: signature\n" + b64((prehashed ? "ED" : "Ed") + id + sig) +
               "\ntrusted comment: " + comment + "\n" + b64(global) + "\n";
    }
};

TEST(Minisign, VerifiesOnlyTheSignedBytesUnderTheirKey) {
    KeyPair key, other;
    const std::string data = "the new program";
    std::string good = key.sign(data);
    std::string comment_changed = good;
    comment_changed.replace(comment_changed.find("timestamp:1"), 11, "timestamp:2");
    struct Case {
        const char* name;
        std::string pubkey, signature, data;
        bool ok;
    } cases[] = {
        {"prehashed", key.pubkey(), good, data, true},
        {"plain", key.pubkey(), key.sign(data, false), data, true},
        {"changed data", key.pubkey(), good, data + "!", false},
        {"other key", other.pubkey(), good, data, false},
        {"other signer, same id", key.pubkey(), [&] { KeyPair k = other; k.id = key.id; return k.sign(data); }(),
         data, false},
        {"trusted comment changed", key.pubkey(), comment_changed, data, false},
        {"not a signature", key.pubkey(), "hello\n", data, false},
        {"not a key", "bm90IGEga2V5", good, data, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::verify_minisign(c.pubkey, c.signature, c.data).has_value(), c.ok);
    }
}

TEST(Minisign, ComparesVersions) {
    EXPECT_TRUE(app::is_newer_version("0.3.6", "0.3.5"));
    EXPECT_TRUE(app::is_newer_version("0.10.0", "0.9.9"));
    EXPECT_TRUE(app::is_newer_version("0.3.5", "0.3.5-beta"));
    EXPECT_FALSE(app::is_newer_version("0.3.5", "0.3.5"));
    EXPECT_FALSE(app::is_newer_version("0.3.4", "0.3.5"));
    EXPECT_FALSE(app::is_newer_version("0.3.6-rc1", "0.3.6"));
    EXPECT_FALSE(app::is_newer_version("junk", "0.3.5"));
}

// A site on 127.0.0.1 serving a manifest and a package, with the updater
// pointed at it and at a scratch executable.
class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("qf-update-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        target = dir / "quillfen-desktop";
        std::ofstream(target) << "old program";
        reset_live();
        app::set_event_sink([this](const std::string& name, const std::string& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(name, payload);
        });
        app::set_restart_hook([this] { ++restarts; });
        endpoint = server.url("/transfers/desktop/latest.json");
        app::set_updater_settings_source([this]() -> common::Result<app::UpdaterSettings> {
            return app::UpdaterSettings{{endpoint}, key.pubkey(), target, app::program_version()};
        });
    }
    void TearDown() override {
        app::set_updater_settings_source(nullptr);
        app::set_restart_hook(nullptr);
        app::set_event_sink(nullptr);
        reset_live();
        fs::remove_all(dir);
    }
    static void reset_live() {
        auto& live = app::live_state();
        live.update.with([](auto& u) { u.reset(); });
        live.update_later.with([](bool& b) { b = false; });
        live.transfers.with([](auto& r) { r.busy_title.reset(); });
    }
    void publish(std::string version, std::string signature, std::string notes = "faster") {
        std::lock_guard lock(mutex);
        manifest = nlohmann::json{{"version", version},
                                  {"notes", notes},
                                  {"platforms", {{"linux-x86_64",
                                                  {{"url", server.url("/pkg")}, {"signature", b64(signature)}}}}}}
                       .dump();
    }
    std::string target_text() {
        std::ifstream in(target);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::pair<std::string, std::string>> events_named(const std::string& name) {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : events)
            if (e.first == name) out.push_back(e);
        return out;
    }

    const std::string package = "#!/bin/sh\necho new program\n";
    KeyPair key;
    std::mutex mutex;
    std::string manifest;  // guarded by mutex
    std::vector<std::pair<std::string, std::string>> events;  // guarded by mutex
    std::atomic<int> manifest_requests{0}, package_requests{0}, restarts{0};
    qf_test::TestServer server{[this](const qf_test::TestRequest& request, qf_test::TestConnection& connection) {
        if (request.target == "/transfers/desktop/latest.json") {
            ++manifest_requests;
            std::lock_guard lock(mutex);
            connection.write(qf_test::answer(200, manifest));
        } else if (request.target == "/pkg") {
            ++package_requests;
            connection.write(qf_test::answer(200, package));
        } else {
            connection.write(qf_test::answer(404));
        }
        return false;
    }};
    std::string endpoint;
    fs::path dir, target;
};

TEST_F(UpdateTest, InstallsASignedNewerReleaseAndAnnouncesIt) {
    publish("0.3.6", key.sign(package));
    auto outcome = app::check_download_install(app::live_state(), std::nullopt);
    EXPECT_EQ(outcome.state, CheckState::ready);
    EXPECT_EQ(outcome.version, "0.3.6");
    EXPECT_EQ(target_text(), package);
    EXPECT_NE(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(dir / "quillfen-desktop.update"));
    EXPECT_EQ(restarts, 0);
    auto announced = events_named("qf-update");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].second, R"({"notes":"faster","version":"0.3.6"})");

    // It waits now: a second check uses no network.
    app::update_check_now(app::live_state());
    EXPECT_EQ(manifest_requests, 1);
    auto checked = events_named("qf-update-checked");
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0].second, R"({"busy":false,"state":"ready","version":"0.3.6"})");
}

TEST_F(UpdateTest, RestartsAtOnceOnlyEarlyAndWhenIdle) {
    publish("0.3.6", key.sign(package));
    struct Case {
        const char* name;
        std::chrono::milliseconds since_start;
        bool busy;
        int restarts;
    } cases[] = {
        {"early and idle", std::chrono::seconds(0), false, 1},
        {"19 s after start", std::chrono::seconds(19) - std::chrono::milliseconds(500), false, 1},
        {"20 s after start", std::chrono::seconds(20), false, 0},
        {"busy", std::chrono::seconds(0), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_live();
        restarts = 0;
        if (c.busy) app::live_state().transfers.with([](auto& r) { r.busy_title = "Sending"; });
        auto start = std::chrono::steady_clock::now() - c.since_start;
        (void)app::check_download_install(app::live_state(), start);
        EXPECT_EQ(restarts, c.restarts);
    }
}

TEST_F(UpdateTest, RefusesWhatItCannotTrustAndKeepsTheProgram) {
    KeyPair other;
    struct Case {
        const char* name;
        std::string version, signature;
        bool unreachable;
        CheckState state;
        int package_requests;
    } cases[] = {
        {"bad signature", "0.3.6", key.sign("something else"), false, CheckState::failed, 1},
        {"wrong key", "0.3.6", other.sign(package), false, CheckState::failed, 1},
        {"older version", "0.3.4", key.sign(package), false, CheckState::current, 0},
        {"same version", "0.3.5", key.sign(package), false, CheckState::current, 0},
        {"network error", "0.3.6", key.sign(package), true, CheckState::failed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        package_requests = 0;
        {
            std::lock_guard lock(mutex);
            events.clear();
        }
        publish(c.version, c.signature);
        // A port nobody listens on: the server's own port once it is gone is racy, so use port 1.
        endpoint = c.unreachable ? "http://127.0.0.1:1/transfers/desktop/latest.json"
                                 : server.url("/transfers/desktop/latest.json");
        app::update_check_now(app::live_state());
        EXPECT_EQ(package_requests, c.package_requests);
        EXPECT_EQ(target_text(), "old program");
        EXPECT_FALSE(fs::exists(dir / "quillfen-desktop.update"));
        EXPECT_FALSE(app::live_state().update.copy().has_value());
        EXPECT_TRUE(events_named("qf-update").empty());
        auto checked = events_named("qf-update-checked");
        ASSERT_EQ(checked.size(), 1u);
        auto payload = nlohmann::json::parse(checked[0].second);
        EXPECT_EQ(payload["state"], c.state == CheckState::current ? "current" : "failed");
        EXPECT_EQ(payload["version"], c.state == CheckState::current ? app::program_version() : "");
    }
}

TEST_F(UpdateTest, StateAndLaterCommands) {
    app::CommandArgs none("qf_update_state");
    auto reply = app::update_state_command(none);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "null");

    app::CommandArgs on("qf_update_later");
    on.add("on", true);
    ASSERT_TRUE(app::update_later_command(on));
    EXPECT_TRUE(app::live_state().update_later.copy());
    EXPECT_FALSE(app::live_state().update.copy().has_value());  // nothing else changes

    app::update_ready(app::live_state(), "0.3.6", "");
    app::live_state().transfers.with([](auto& r) { r.busy_title = "Sending"; });
    reply = app::update_state_command(none);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"busy":true,"later":true,"notes":"","version":"0.3.6"})");
}

}  // namespace
