#pragma once
// The program's own updater: a JSON manifest and a replacement executable over
// libcurl, the executable's minisign signature checked with libsodium before a
// single byte is written. The manifest at the endpoint:
//   {"version": "0.3.6", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": base64 of the .minisig file}}}
// Installing writes the executable beside the target and renames it over the
// target in one step. Thread-safe (no shared state).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace app {

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // tried in order until one answers
    std::string pubkey;                  // base64 of the two-line minisign public-key file
    std::filesystem::path target;        // the executable an install replaces
    std::string current_version;         // only newer releases count
};

struct FoundUpdate {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;  // the .minisig file's text
};

// The configured settings: endpoints and key from the application context, the
// running executable, the program's version.
[[nodiscard]] common::Result<UpdaterSettings> configured_updater_settings();

// Ok when signature_file (minisign, prehashed or not) signs data under the key
// of the base64 public-key file; the trusted comment is checked as well.
[[nodiscard]] common::Result<void> verify_minisign(std::string_view pubkey_base64,
                                                   std::string_view signature_file, std::string_view data);

// True when version is a newer semantic version than current.
bool is_newer_version(std::string_view version, std::string_view current);

class Updater {
public:
    // Fails on a key that is not a minisign public key.
    [[nodiscard]] static common::Result<Updater> build(UpdaterSettings settings);

    // No update when the manifest's release is not newer than the running one.
    [[nodiscard]] common::Result<std::optional<FoundUpdate>> check() const;
    // Downloads the package (status 200-299 only), verifies it, installs it.
    [[nodiscard]] common::Result<void> download_and_install(const FoundUpdate& update) const;

private:
    explicit Updater(UpdaterSettings settings) : m_settings(std::move(settings)) {}
    UpdaterSettings m_settings;
};

// The executable a restart starts: the path this process was started from.
std::filesystem::path program_executable();

// Starts program_executable() again and ends this process; does not return.
[[noreturn]] void restart_program();

}  // namespace app
