#pragma once
// The program's own updater: a JSON manifest and a signed package of the whole
// installed tree over libcurl. The manifest at the endpoint:
//   {"version": "0.3.6", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "size": bytes,
//                                   "signature": base64 of the .minisig file}}}
// The signature's trusted comment binds the release: the tab-separated fields
// "program:quillfen-desktop", "version:0.3.6" and "platform:linux-x86_64" must
// equal the entry being installed. The package streams into an unnamed file of
// the install folder, hashed as it arrives; nothing is unpacked before the
// signature holds. Installing unpacks a new tree beside the running one and
// makes it current in one rename (updater_tree.h). Thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/updater_tree.h"
#include "common/result.h"

namespace app {

inline constexpr const char* update_platform = "linux-x86_64";

// Bounds of one transfer: the low-speed limit, and a fixed overall time that
// a real package fits (the manifest's size is not signed: it sets no time).
struct TransferLimits {
    std::chrono::seconds low_speed_time{60};
    long low_speed_bytes = 1024;  // a second, averaged over low_speed_time
    std::chrono::seconds overall_time{1800};
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // tried in order until one answers
    std::string pubkey;                  // base64 of the two-line minisign public-key file
    std::string current_version;         // only newer releases count
    std::string program_name;            // what the signature's "program" field must say
    std::optional<InstalledTree> tree;   // where an install goes; none: nothing can be installed
    std::string ca_file;                 // the test build's only trusted certificate; empty: the system's
    TransferLimits limits;
};

struct FoundUpdate {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    uint64_t size = 0;
    std::string signature;  // the .minisig file's text
};

// The configured settings: endpoints and key from the application context, the
// installed tree this process runs from, the program's version.
[[nodiscard]] common::Result<UpdaterSettings> configured_updater_settings();

// True when version has a higher semantic-version precedence than current.
bool is_newer_version(std::string_view version, std::string_view current);

class Updater {
public:
    // Fails on a key that is not a minisign public key.
    [[nodiscard]] static common::Result<Updater> build(UpdaterSettings settings);

    // No update when the manifest's release is not newer than the running one,
    // or when the watcher put that release back in this install folder before.
    [[nodiscard]] common::Result<std::optional<FoundUpdate>> check() const;
    // Downloads the package (status 200-299 only), verifies it and installs its
    // tree. Fails before downloading when the install folder cannot take it, or
    // while the running tree's first start awaits its window.
    // Removes the leftovers of killed installs first.
    [[nodiscard]] common::Result<void> download_and_install(const FoundUpdate& update) const;

private:
    explicit Updater(UpdaterSettings settings) : m_settings(std::move(settings)) {}
    UpdaterSettings m_settings;
};

// Starts the program again and ends this process. While an installed update
// awaits its first start, the running tree's watcher starts it (and puts this
// tree back when it fails); else the program of program_path() starts.
// Answers only when the start failed, and this program then keeps running.
[[nodiscard]] common::Result<void> restart_program();

// The same with a given command line; with_watcher gives the child a standard
// input that ends when this process does.
[[nodiscard]] common::Result<void> restart_with(const std::vector<std::string>& argv, bool with_watcher);

}  // namespace app
