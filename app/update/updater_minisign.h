#pragma once
// Minisign signatures of update packages, checked with libsodium. Only the
// prehashed form ("ED", BLAKE2b-512 of the file) is accepted, so a package is
// hashed while it downloads and never held in memory. Thread-safe.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

struct crypto_generichash_blake2b_state;

namespace app {

struct MinisignKey {
    std::string key_id;  // 8 bytes
    std::string key;     // Ed25519, 32 bytes
};

struct MinisignSignature {
    std::string key_id;            // 8 bytes
    std::string signature;         // over the file's BLAKE2b-512
    std::string trusted_comment;   // signed too, with the signature
    std::string global_signature;  // over signature + trusted comment
};

// The configured form of a key: base64 of the two-line minisign public-key file.
[[nodiscard]] common::Result<MinisignKey> read_minisign_key(std::string_view pubkey_base64);

// A .minisig file's text.
[[nodiscard]] common::Result<MinisignSignature> read_minisign_signature(std::string_view file);

using PackageDigest = std::array<unsigned char, 64>;

// BLAKE2b-512 over bytes as they arrive.
class PackageHash {
public:
    PackageHash();
    ~PackageHash();
    PackageHash(const PackageHash&) = delete;
    PackageHash& operator=(const PackageHash&) = delete;
    void update(const void* data, size_t size);
    PackageDigest finish();

private:
    crypto_generichash_blake2b_state* m_state;
};

// Ok when the signature and its trusted comment were made by the key over the digest.
[[nodiscard]] common::Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                                                   const PackageDigest& digest);

// The same for data in memory (small files, tests).
[[nodiscard]] common::Result<void> verify_minisign(std::string_view pubkey_base64, std::string_view signature_file,
                                                   std::string_view data);

// The "key:value" fields of a trusted comment, separated by tabs; none when a
// key comes twice.
std::optional<std::map<std::string, std::string>> trusted_fields(std::string_view comment);

// The text wrapped in base64 (the manifest carries the .minisig file so).
std::optional<std::string> from_base64(std::string_view text);

}  // namespace app
