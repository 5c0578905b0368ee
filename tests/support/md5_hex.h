#pragma once
// The MD5 of bytes as lowercase hex, to check what an upload sent.

#include <fmt/format.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace qf_test {

inline std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    std::string out;
    for (unsigned i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

}  // namespace qf_test
