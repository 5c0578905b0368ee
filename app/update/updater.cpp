/*
 * Fetches a release manifest, decides whether its release is newer, and installs its signed
 * package beside the running tree. configured_updater_settings gathers endpoints, key, version and
 * tree, and Updater::build refuses a bad key or an empty endpoint list. check fetches manifests in
 * endpoint order through transfer and read_manifest, then filters by version and rollback history.
 * download_and_install checks the signature's trusted comment and key id, takes the install-folder
 * lock, streams the package through take into a file and a PackageHash, and verifies the hash
 * before unpacking and making the new tree current. restart_program and restart_with replace the
 * process, through the watcher while an install awaits its first start.
 */
#include "app/update/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>

#include "app/desktop/about.h"
#include "app/runtime.h"
#include "app/transfers/http_client.h"
#include "app/update/updater_links.h"
#include "app/update/updater_minisign.h"
#include "common/json_text.h"
#include "common/text.h"
#include "config/app_context.h"
#include "config/deployment.h"

namespace app {
namespace {

// Sets 1 MiB for a manifest and 1 GiB for a package. Both serve as Sink limits, and read_manifest
// refuses package sizes above package_limit.
constexpr uint64_t manifest_limit = 1 << 20;
constexpr uint64_t package_limit = uint64_t(1) << 30;

bool http_allowed(std::string_view url) {
    // The signature guards the package; the manifest still only comes over TLS,
    // except from loopback (tests).
    static const std::regex loopback(R"(http://127\.0\.0\.1:[0-9]{1,5}/.*)");
    return url.starts_with("https://") || std::regex_match(url.begin(), url.end(), loopback);
}

// Where a transfer's body goes: a text in memory, or a file hashed as it fills.
struct Sink {
    // Exactly one mode is used: when text is set, the body collects in memory; otherwise fd and
    // hash must both be set. received counts every accepted byte so the caller can compare it to
    // the expected size.
    uint64_t limit = 0;
    uint64_t received = 0;
    bool too_large = false;
    int write_error = 0;
    std::string* text = nullptr;
    int fd = -1;
    PackageHash* hash = nullptr;
};

// This is libcurl's write callback; returning anything but n makes curl abort with a write error,
// so too_large and write_error record the real cause for transfer to report. Example: with limit
// 1048576 and received 1048000, a 1000-byte chunk makes 1049000 and is refused before any byte is
// stored.
size_t take(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (sink->received + n > sink->limit) {
        sink->too_large = true;
        return 0;
    }
    sink->received += n;
    if (sink->text) {
        sink->text->append(data, n);
        return n;
    }
    // Every accepted byte is hashed, then written in a loop that resumes after partial writes and
    // EINTR.
    sink->hash->update(data, n);
    for (size_t done = 0; done < n;) {
        ssize_t w = ::write(sink->fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            sink->write_error = errno;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    return n;
}

// Only an https address, or loopback http, is fetched at all. Redirects may go only to https, at
// most 10 of them.
common::Result<void> transfer(const std::string& url, Sink& sink, const UpdaterSettings& settings) {
    if (!http_allowed(url)) return common::fail("fetch", "only https addresses are fetched");
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return common::fail("fetch", "cannot make a request");
    const auto& limits = settings.limits;
    auto overall = std::chrono::milliseconds(limits.overall_time);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // FAILONERROR turns HTTP 400 and above into a perform error. MAXFILESIZE_LARGE lets curl
    // refuse early when the server announces more than sink.limit; take still enforces the limit
    // when no size is announced.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    // A transfer slower than low_speed_bytes per second for low_speed_time seconds is aborted. The
    // overall time goes in as milliseconds, so 1800 s becomes 1800000.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(overall.count()));
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
    if (!settings.ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, settings.ca_file.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, take);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(curl.get());
    // The sink's own causes are checked before curl's code, which would only say that the write
    // failed.
    if (sink.too_large) return common::fail("fetch", "more bytes than expected");
    if (sink.write_error) return common::fail("fetch", common::os_error_text(sink.write_error));
    if (code != CURLE_OK) return common::fail("fetch", curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // Statuses that perform accepted but that lie outside 200-299 still fail here.
    if (status < 200 || status > 299) return common::fail("fetch", fmt::format("HTTP status {}", status));
    return {};
}

// The version and this platform's entry are required; notes are optional, and notes that are not a
// string are ignored. size must be an unsigned JSON number from 1 to package_limit, and the
// signature is stored base64-decoded, as the .minisig text.
common::Result<FoundUpdate> read_manifest(std::string_view text) {
    auto manifest = common::parse_json(text);
    if (!manifest) return common::fail("manifest", manifest.error());
    const auto& m = *manifest;
    if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
        return common::fail("manifest", "no version");
    FoundUpdate found;
    found.version = m["version"].get<std::string>();
    if (m.contains("notes") && m["notes"].is_string()) found.notes = m["notes"].get<std::string>();
    auto platforms = m.find("platforms");
    if (platforms == m.end() || !platforms->is_object() || !platforms->contains(update_platform))
        return common::fail("manifest", "no package for this platform");
    const auto& entry = (*platforms)[update_platform];
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
        !entry["signature"].is_string() || !entry.contains("size") || !entry["size"].is_number_unsigned())
        return common::fail("manifest", "the package needs a url, a size and a signature");
    found.url = entry["url"].get<std::string>();
    found.size = entry["size"].get<uint64_t>();
    if (found.size == 0 || found.size > package_limit)
        return common::fail("manifest", "the package's size is out of bounds");
    auto signature = from_base64(entry["signature"].get<std::string>());
    if (!signature) return common::fail("manifest", "the signature is not base64");
    found.signature = std::move(*signature);
    return found;
}

// The signed comment names this program, the entry's version and this platform.
common::Result<void> check_release(const MinisignSignature& signature, const FoundUpdate& update,
                                   const UpdaterSettings& settings) {
    // is() runs only after the condition below has found fields present. All three fields must
    // match exactly, so a package signed for 0.3.5 cannot be installed from an entry that says
    // 0.3.6, nor for another platform or program.
    auto fields = trusted_fields(signature.trusted_comment);
    auto is = [&](const char* key, const std::string& value) {
        auto it = fields->find(key);
        return it != fields->end() && it->second == value;
    };
    if (!fields || !is("program", settings.program_name) || !is("version", update.version) ||
        !is("platform", update_platform))
        return common::fail("signature", "signed for another release");
    return {};
}

// One identifier of a pre-release part: numbers by value below texts, texts by bytes.
int compare_identifier(std::string_view a, std::string_view b) {
    auto numeric = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
    bool na = numeric(a), nb = numeric(b);
    if (na && nb) {
        // Equal-length digit strings compare bytewise in numeric order. "2" against "10" is
        // shorter, so the result is -1.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros in a valid version
        // Maps compare's sign to -1, 0 or 1.
        return a.compare(b) < 0 ? -1 : a.compare(b) > 0;
    }
    // A numeric identifier ranks below text, so "10" against "alpha" gives -1.
    if (na != nb) return na ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0;
}

int compare_pre_release(std::string_view a, std::string_view b) {
    // A release ranks above its pre-releases.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    for (;;) {
        size_t da = a.find('.'), db = b.find('.');
        if (int c = compare_identifier(a.substr(0, da), b.substr(0, db))) return c;
        if (da == std::string_view::npos || db == std::string_view::npos)
            return da == db ? 0 : (da == std::string_view::npos ? -1 : 1);  // fewer identifiers rank lower
        a.remove_prefix(da + 1);
        b.remove_prefix(db + 1);
    }
}

// The running tree's first start is still watched: until its window shows,
// "previous" names the tree it replaced. A release that fails must not install
// another over itself: its watcher could then put back neither.
bool first_start_unconfirmed(const InstalledTree& tree) {
    auto current = read_tree_link(tree.root, "current");
    auto previous = read_tree_link(tree.root, "previous");
    // If either link cannot be read, the first start counts as confirmed.
    return current && *current == tree.tree && previous && *previous != tree.tree;
}

// Equal precedence: build parts do not count.
bool same_release(std::string_view a, std::string_view b) {
    // Unparsable versions are never the same release, while "1.0.0+a" and "1.0.0+b" are.
    return config::parse_semver(a) && config::parse_semver(b) && !is_newer_version(a, b) && !is_newer_version(b, a);
}

// The watcher put that release back in this install folder before.
bool rolled_back(const InstalledTree& tree, std::string_view version) {
    for (const auto& failed : rolled_back_versions(tree.root))
        if (same_release(version, failed)) return true;
    return false;
}

}  // namespace

common::Result<UpdaterSettings> configured_updater_settings() {
    const auto& context = config::app_context();
    const auto& updater = context.services["updater"];
    UpdaterSettings settings;
    // Missing or non-object updater settings leave endpoints empty, which Updater::build then
    // refuses. Endpoints that are not strings are skipped.
    if (updater.is_object() && updater.contains("endpoints"))
        for (const auto& e : updater["endpoints"])
            if (e.is_string()) settings.endpoints.push_back(e.get<std::string>());
    if (updater.is_object() && updater.contains("pubkey") && updater["pubkey"].is_string())
        settings.pubkey = updater["pubkey"].get<std::string>();
    settings.current_version = program_version();
    settings.program_name = context.package_name;
    // An empty tree still allows check, but download_and_install then fails.
    settings.tree = installed_tree();
    settings.ca_file = config::deployment().test_certificate;
    return settings;
}

bool is_newer_version(std::string_view version, std::string_view current) {
    auto a = config::parse_semver(version);
    auto b = config::parse_semver(current);
    // If either version is unparsable, the result is false, so a manifest with a malformed version
    // is never installed. "0.3.6" against "0.3.5": the number tuples differ and decide, giving
    // true.
    if (!a || !b) return false;
    auto numbers = [](const config::SemVer& v) { return std::tuple(v.major, v.minor, v.patch); };
    if (numbers(*a) != numbers(*b)) return numbers(*a) > numbers(*b);
    return compare_pre_release(a->pre, b->pre) > 0;  // build parts do not count
}

common::Result<Updater> Updater::build(UpdaterSettings settings) {
    // Both checks run here, so a check never starts without an endpoint or with an unreadable key.
    if (settings.endpoints.empty()) return common::fail("updater", "no endpoint");
    TRY(read_minisign_key(settings.pubkey));
    return Updater(std::move(settings));
}

common::Result<std::optional<FoundUpdate>> Updater::check() const {
    std::string last_error;
    // Only a failed fetch moves on to the next endpoint; a manifest that arrives but does not read
    // ends the check with its error. When every fetch fails, the last fetch error is returned.
    for (const auto& endpoint : m_settings.endpoints) {
        std::string text;
        Sink sink{.limit = manifest_limit, .text = &text};
        if (auto fetched = transfer(endpoint, sink, m_settings); !fetched) {
            last_error = fetched.error();
            continue;
        }
        auto found = TRY(read_manifest(text));
        // A release that is not newer, or that was rolled back here before, reports no update
        // rather than an error.
        if (!is_newer_version(found.version, m_settings.current_version)) return std::nullopt;
        if (m_settings.tree && rolled_back(*m_settings.tree, found.version)) return std::nullopt;
        return found;
    }
    return common::fail(last_error);
}

common::Result<void> Updater::download_and_install(const FoundUpdate& update) const {
    if (!m_settings.tree) return common::fail("install", "the program does not run from an installed tree");
    const InstalledTree& tree = *m_settings.tree;
    // The key, the signature and its trusted comment are all checked before the folder is locked
    // or any byte of the package is fetched.
    auto key = TRY(read_minisign_key(m_settings.pubkey));
    auto signature = TRY(read_minisign_signature(update.signature));
    TRY(check_release(signature, update, m_settings));
    if (signature.key_id != key.key_id) return common::fail("signature", "made with another key");
    auto lock = TRY(lock_install_folder(tree));  // held until the new tree is current
    if (first_start_unconfirmed(tree))
        return common::fail("install", "this release has not shown its window yet");
    // Asked again under the lock that a watcher holds while it puts a release
    // back: the check may have read the list before that release was on it.
    if (rolled_back(tree, update.version)) return common::fail("install", "this release was put back here before");
    // A failure to remove leftovers is only logged, and the install goes on.
    if (auto cleaned = remove_leftovers(tree); !cleaned)
        std::fprintf(stderr, "quillfen: %s\n", cleaned.error().c_str());
    auto package = TRY(open_package_file(tree));
    PackageHash hash;
    // The limit is the manifest's size, so curl and take refuse any byte beyond it; the check
    // below catches a body that ended short.
    Sink sink{.limit = update.size, .fd = package.get(), .hash = &hash};
    TRY(transfer(update.url, sink, m_settings));
    if (sink.received != update.size) return common::fail("fetch", "fewer bytes than expected");
    // Nothing is unpacked before the signature holds.
    TRY(verify_minisign(key, signature, hash.finish()));
    std::string new_tree = TRY(unpack_beside(tree, package.get(), update.version));
    // If the new tree cannot be made current, it is removed again, the removal's own result is
    // ignored, and make_current's failure is returned.
    if (auto made = make_current(tree, new_tree); !made) {
        (void)remove_tree(tree.root, new_tree);
        return made;
    }
    return {};
}

common::Result<void> restart_program() {
    // With an update pending, the watcher in the running tree's bin starts it and receives the
    // install root, the program and first_start_seconds. Otherwise only the program path is
    // started, without a pipe.
    const auto& tree = installed_tree();
    if (tree && update_pending(*tree))
        return restart_with({(tree->root / tree->tree / "bin" / watcher_program).string(), tree->root.string(),
                             tree->program, std::to_string(first_start_seconds)},
                            true);
    return restart_with({program_path().string()}, false);
}

common::Result<void> restart_with(const std::vector<std::string>& argv, bool with_watcher) {
    // A pipe is made only for the watcher. Its read end becomes the child's standard input, and on
    // a failed start both ends are closed.
    int pipe_fds[2] = {-1, -1};
    if (with_watcher && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return common::fail("restart", common::os_error_text(errno));
    // The watcher's standard input ends with this process: the write end stays
    // here and closes on exec in every child.
    auto started = spawn_program(argv, pipe_fds[0], false);
    if (!started) {
        if (with_watcher) {
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
        }
        return common::fail("restart", started.error());
    }
    // On success this process ends here.
    end_process(0);
}

}  // namespace app
