/*
 * Finds, checks and installs program updates. Updater::check fetches a JSON manifest from the
 * configured endpoints in turn; the first one that answers decides. It takes this platform's
 * package url and base64 signature and reports them only when their version is newer than the
 * running one. download_and_install fetches the package and verifies its signature with the
 * configured Ed25519 public key through libsodium. Only then does it write the package beside the
 * running executable and rename it over that file. restart_program then starts the path
 * program_executable captured and exits.
 */
#include "app/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <regex>

#include "app/about.h"
#include "app/transfers/http_client.h"
#include "common/json_text.h"
#include "common/text.h"
#include "config/app_context.h"

// Passed to posix_spawn so the restarted program inherits this process's environment.
extern char** environ;

namespace app {
namespace {

// Bodies above these sizes, 1 MiB for a manifest and 1 GiB for a package, make collect stop the
// transfer, which fails the fetch.
constexpr size_t manifest_limit = 1 << 20;
constexpr size_t package_limit = size_t(1) << 30;
constexpr const char* platform_key = "linux-x86_64";

// Decoded base64 is no longer than its text, so out is sized to the text and then cut to len;
// spaces, tabs and line ends in the text are skipped.
std::optional<std::string> from_base64(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// Splits at '\n' and drops one trailing '\r': "a\n" gives {"a"}, with no empty last line, while
// "a\n\nb" keeps the empty middle line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

struct PublicKey {
    std::string key_id;  // 8 bytes
    std::string key;     // 32 bytes
};

// The configured key is base64 of a whole key file, comment line and key line, so it is decoded
// twice.
common::Result<PublicKey> read_public_key(std::string_view pubkey_base64) {
    auto file = from_base64(pubkey_base64);
    if (!file) return common::fail("public key: not base64");
    auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return common::fail("public key: not a minisign public-key file");
    auto raw = from_base64(lines[1]);
    // The key line must decode to 42 bytes: the algorithm tag "Ed", an 8-byte key id and the
    // 32-byte key, split at offsets 2 and 10.
    if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || !raw->starts_with("Ed"))
        return common::fail("public key: not an Ed25519 minisign key");
    return PublicKey{raw->substr(2, 8), raw->substr(10)};
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool http_allowed(std::string_view url) {
    // The signature guards the package; the manifest still only comes over TLS,
    // except from loopback (tests).
    static const std::regex loopback(R"(http://127\.0\.0\.1:[0-9]{1,5}/.*)");
    return url.starts_with("https://") || std::regex_match(url.begin(), url.end(), loopback);
}

// curl's write callback; returning 0 instead of n makes curl abort the transfer with a write
// error, which fetch reports.
size_t collect(char* data, size_t size, size_t count, void* user) {
    // user is the pair set as CURLOPT_WRITEDATA: the body so far and its byte limit.
    auto* sink = static_cast<std::pair<std::string*, size_t>*>(user);
    size_t n = size * count;
    if (sink->first->size() + n > sink->second) return 0;  // too large: stop
    sink->first->append(data, n);
    return n;
}

common::Result<std::string> fetch(const std::string& url, size_t limit) {
    if (!http_allowed(url)) return common::fail("fetch", "only https addresses are fetched");
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return common::fail("fetch", "cannot make a request");
    std::string body;
    std::pair<std::string*, size_t> sink{&body, limit};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Up to 10 redirects are followed, and only to https; a plain http start is possible only
    // where http_allowed let it through.
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // No overall time-out, but a dead connection must not hold the update lock for ever.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    // A transfer that stays below 1 byte per second for 120 seconds is aborted.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 120L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) return common::fail("fetch", curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // With redirects followed, status is the final response's; an error page's body is not
    // returned.
    if (status < 200 || status > 299) return common::fail("fetch", fmt::format("HTTP status {}", status));
    return body;
}

common::Result<FoundUpdate> read_manifest(std::string_view text) {
    auto manifest = common::parse_json(text);
    if (!manifest) return common::fail("manifest", manifest.error());
    const auto& m = *manifest;
    if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
        return common::fail("manifest", "no version");
    FoundUpdate found;
    found.version = m["version"].get<std::string>();
    // A leading "v" is dropped, so "v1.2.0" compares as "1.2.0".
    if (found.version.starts_with('v')) found.version.erase(0, 1);
    if (m.contains("notes") && m["notes"].is_string()) found.notes = m["notes"].get<std::string>();
    auto platforms = m.find("platforms");
    if (platforms == m.end() || !platforms->is_object() || !platforms->contains(platform_key))
        return common::fail("manifest", "no package for this platform");
    const auto& entry = (*platforms)[platform_key];
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() ||
        !entry.contains("signature") || !entry["signature"].is_string())
        return common::fail("manifest", "the package needs a url and a signature");
    found.url = entry["url"].get<std::string>();
    // The signature field is a whole signature file in base64; it is decoded here and parsed by
    // verify_minisign.
    auto signature = from_base64(entry["signature"].get<std::string>());
    if (!signature) return common::fail("manifest", "the signature is not base64");
    found.signature = std::move(*signature);
    return found;
}

}  // namespace

common::Result<UpdaterSettings> configured_updater_settings() {
    const auto& updater = config::app_context().services["updater"];
    UpdaterSettings settings;
    // Entries that are not strings are skipped; an empty list is refused by Updater::build, not
    // here.
    if (updater.is_object() && updater.contains("endpoints"))
        for (const auto& e : updater["endpoints"])
            if (e.is_string()) settings.endpoints.push_back(e.get<std::string>());
    if (updater.is_object() && updater.contains("pubkey") && updater["pubkey"].is_string())
        settings.pubkey = updater["pubkey"].get<std::string>();
    settings.target = program_executable();
    // program_executable gives an empty path when /proc/self/exe could not be read.
    if (settings.target.empty()) return common::fail("updater", "cannot find the running executable");
    settings.current_version = program_version();
    return settings;
}

common::Result<void> verify_minisign(std::string_view pubkey_base64, std::string_view signature_file,
                                     std::string_view data) {
    if (sodium_init() < 0) return common::fail("signature", "libsodium does not start");
    auto key = TRY(read_public_key(pubkey_base64));
    // Four lines are needed: untrusted comment, signature line, trusted comment, and the signature
    // over signature plus trusted comment.
    auto lines = lines_of(signature_file);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with("trusted comment: "))
        return common::fail("signature", "not a minisign signature");
    auto sig = from_base64(lines[1]);
    // The signature line must decode to 74 bytes: two algorithm bytes, the 8-byte key id and the
    // 64-byte signature.
    if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return common::fail("signature", "malformed");
    std::string algorithm = sig->substr(0, 2);
    if (sig->substr(2, 8) != key.key_id) return common::fail("signature", "made with another key");
    std::string signature = sig->substr(10);

    std::string signed_bytes;
    // "ED" signs the 64-byte BLAKE2b hash of the data and "Ed" the data itself; any other tag is
    // refused.
    if (algorithm == "ED") {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, bytes(data), data.size(), nullptr, 0);
        signed_bytes.assign(reinterpret_cast<char*>(hash), sizeof hash);
    } else if (algorithm == "Ed") {
        signed_bytes.assign(data);
    } else {
        return common::fail("signature", "unknown algorithm");
    }
    if (crypto_sign_verify_detached(bytes(signature), bytes(signed_bytes), signed_bytes.size(),
                                    bytes(key.key)) != 0)
        return common::fail("signature", "does not verify");

    auto global = from_base64(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return common::fail("signature", "malformed trusted comment");
    // The fourth line signs the signature bytes followed by the trusted comment text, so a comment
    // moved onto another signature fails.
    std::string comment = signature + std::string(lines[2].substr(std::string_view("trusted comment: ").size()));
    if (crypto_sign_verify_detached(bytes(*global), bytes(comment), comment.size(), bytes(key.key)) != 0)
        return common::fail("signature", "trusted comment does not verify");
    return {};
}

bool is_newer_version(std::string_view version, std::string_view current) {
    auto a = config::parse_semver(version);
    auto b = config::parse_semver(current);
    // A version that does not parse is never newer, so a malformed manifest version means no
    // update.
    if (!a || !b) return false;
    auto numbers = [](const config::SemVer& v) { return std::tuple(v.major, v.minor, v.patch); };
    if (numbers(*a) != numbers(*b)) return numbers(*a) > numbers(*b);
    // A release is newer than its pre-releases.
    if (a->pre.empty() || b->pre.empty()) return a->pre.empty() && !b->pre.empty();
    return a->pre > b->pre;
}

common::Result<Updater> Updater::build(UpdaterSettings settings) {
    if (settings.endpoints.empty()) return common::fail("updater", "no endpoint");
    // Parses the key now, so a bad key fails at build rather than at the first download.
    TRY(read_public_key(settings.pubkey));
    return Updater(std::move(settings));
}

common::Result<std::optional<FoundUpdate>> Updater::check() const {
    std::string last_error;
    for (const auto& endpoint : m_settings.endpoints) {
        auto text = fetch(endpoint, manifest_limit);
        if (!text) {
            last_error = text.error();
            continue;
        }
        // A manifest that does not parse fails the check without asking the remaining endpoints.
        auto found = TRY(read_manifest(*text));
        // An answer naming the running version or an older one is final: no update, and no other
        // endpoint is asked.
        if (!is_newer_version(found.version, m_settings.current_version)) return std::nullopt;
        return found;
    }
    // Reached only when each endpoint failed to fetch; the last fetch error is returned.
    return common::fail(last_error);
}

common::Result<void> Updater::download_and_install(const FoundUpdate& update) const {
    auto package = TRY(fetch(update.url, package_limit));
    // Nothing touches the disk before the signature holds.
    TRY(verify_minisign(m_settings.pubkey, update.signature, package));
    auto temporary = m_settings.target;
    // target plus ".update" lies in the same folder, so the rename below replaces the executable
    // in one step.
    temporary += ".update";
    // O_TRUNC discards a file left by an earlier attempt; O_NOFOLLOW refuses a link in that place.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (fd < 0) return common::fail("install", common::os_error_text(errno));
    std::string_view rest = package;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return common::fail("install", common::os_error_text(error));
        }
        rest.remove_prefix(size_t(n));
    }
    // fsync comes before the rename, so the new contents reach the disk before the name points at
    // them.
    bool ok = ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
    // errno is saved before close can change it; it is used only when fchmod or fsync failed.
    int error = errno;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), m_settings.target.c_str()) != 0) {
        // When fchmod and fsync succeeded, the rename failed, so errno is read again.
        if (ok) error = errno;
        ::unlink(temporary.c_str());
        return common::fail("install", common::os_error_text(error));
    }
    return {};
}

std::filesystem::path program_executable() {
    // Read once: after an install replaces the file, /proc/self/exe names the old, deleted one.
    static const std::filesystem::path path = [] {
        std::error_code error;
        auto p = std::filesystem::read_symlink("/proc/self/exe", error);
        // An unreadable link gives an empty path, which callers treat as unknown.
        return error ? std::filesystem::path() : p;
    }();
    return path;
}

void restart_program() {
    std::string path = program_executable().string();
    // Without a stored path, the kernel's link to the running image is started instead.
    if (path.empty()) path = "/proc/self/exe";
    char* argv[] = {path.data(), nullptr};
    pid_t child = 0;
    ::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ);
    // _Exit ends the process at once, without atexit handlers or static destructors.
    std::_Exit(0);
}

}  // namespace app
