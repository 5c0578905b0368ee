/*
 * Parses minisign public keys and signature files and checks prehashed Ed25519 signatures with
 * libsodium. The configured key is base64 of the whole key file, whose second line is base64
 * again: algorithm, key id and key. A signature file's four lines give the signature, the trusted
 * comment and a global signature. PackageHash builds the BLAKE2b-512 digest as package bytes
 * arrive, and verify_minisign checks the signature over that digest and then the global signature
 * over the signature plus the comment. trusted_fields then splits a comment into key:value pairs.
 */
#include "app/update/updater_minisign.h"

#include <sodium.h>

#include <optional>
#include <vector>

namespace app {
namespace {

// Empty lines in the middle are kept, so indices match the file's lines; only a trailing newline
// adds no empty last line, and a trailing '\r' is dropped from each line.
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

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

constexpr std::string_view trusted_prefix = "trusted comment: ";

}  // namespace

// Decoded data is never longer than its text, so an output buffer of the input's size suffices.
// Whitespace is skipped, and with no end pointer the whole text must decode.
std::optional<std::string> from_base64(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

common::Result<MinisignKey> read_minisign_key(std::string_view pubkey_base64) {
    auto file = from_base64(pubkey_base64);
    if (!file) return common::fail("public key", "not base64");
    auto lines = lines_of(*file);
    // The key file's second line must decode to 2 + 8 + 32 = 42 bytes.
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return common::fail("public key", "not a minisign public-key file");
    auto raw = from_base64(lines[1]);
    if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || !raw->starts_with("Ed"))
        return common::fail("public key", "not an Ed25519 minisign key");
    // Bytes 0–1 are the algorithm "Ed", bytes 2–9 the key id and bytes 10–41 the Ed25519 key.
    return MinisignKey{raw->substr(2, 8), raw->substr(10)};
}

common::Result<MinisignSignature> read_minisign_signature(std::string_view file) {
    auto lines = lines_of(file);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix))
        return common::fail("signature", "not a minisign signature");
    auto sig = from_base64(lines[1]);
    auto global = from_base64(lines[3]);
    // The signature line must decode to 2 + 8 + 64 = 74 bytes, and the global signature to exactly
    // 64.
    if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
        return common::fail("signature", "malformed");
    // "ED" marks a signature over the BLAKE2b digest; any other algorithm, such as "Ed" over the
    // raw file, is refused because the package is never kept whole in memory.
    if (!sig->starts_with("ED")) return common::fail("signature", "not a prehashed signature");
    return MinisignSignature{sig->substr(2, 8), sig->substr(10), std::string(lines[2].substr(trusted_prefix.size())),
                             *global};
}

// The state lives on the heap because the header only forward-declares its type. It is unkeyed,
// and its 64-byte output matches PackageDigest.
PackageHash::PackageHash() : m_state(new crypto_generichash_blake2b_state) {
    crypto_generichash_blake2b_init(m_state, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
}

PackageHash::~PackageHash() { delete m_state; }

void PackageHash::update(const void* data, size_t size) {
    crypto_generichash_blake2b_update(m_state, static_cast<const unsigned char*>(data), size);
}

// Finalizes the state into the 64-byte digest that verify_minisign signs against.
PackageDigest PackageHash::finish() {
    PackageDigest digest{};
    crypto_generichash_blake2b_final(m_state, digest.data(), digest.size());
    return digest;
}

common::Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                                     const PackageDigest& digest) {
    // sodium_init may be called again after it has succeeded; only a negative answer means
    // failure.
    if (sodium_init() < 0) return common::fail("signature", "libsodium does not start");
    // The key ids are compared first, so a signature made with another key gets its own error
    // instead of "does not verify".
    if (signature.key_id != key.key_id) return common::fail("signature", "made with another key");
    if (crypto_sign_verify_detached(bytes(signature.signature), digest.data(), digest.size(), bytes(key.key)) != 0)
        return common::fail("signature", "does not verify");
    // The global signature covers the 64 raw signature bytes, without algorithm or key id,
    // followed by the comment text after its prefix.
    std::string signed_comment = signature.signature + signature.trusted_comment;
    if (crypto_sign_verify_detached(bytes(signature.global_signature), bytes(signed_comment), signed_comment.size(),
                                    bytes(key.key)) != 0)
        return common::fail("signature", "the trusted comment does not verify");
    return {};
}

common::Result<void> verify_minisign(std::string_view pubkey_base64, std::string_view signature_file,
                                     std::string_view data) {
    auto key = TRY(read_minisign_key(pubkey_base64));
    auto signature = TRY(read_minisign_signature(signature_file));
    PackageHash hash;
    hash.update(data.data(), data.size());
    return verify_minisign(key, signature, hash.finish());
}

// Example: "file:a.tar\tversion:2.1" gives {file: a.tar, version: 2.1}. A field without a colon is
// skipped, a value may itself contain colons, and a repeated key rejects the whole comment.
std::optional<std::map<std::string, std::string>> trusted_fields(std::string_view comment) {
    std::map<std::string, std::string> fields;
    while (!comment.empty()) {
        size_t tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        if (size_t colon = field.find(':'); colon != std::string_view::npos &&
                                            !fields.emplace(field.substr(0, colon), field.substr(colon + 1)).second)
            return std::nullopt;
        if (tab == std::string_view::npos) break;
        comment.remove_prefix(tab + 1);
    }
    return fields;
}

}  // namespace app
