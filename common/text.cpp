/*
 * Turns raw bytes into text that is valid UTF-8 and holds small text helpers. lossy_utf8 and
 * is_utf8 both walk the input one sequence at a time through sequence_length, which reports a
 * valid length or how many bytes to drop. os_error_text builds the system-error text that the
 * other files return on failure.
 */
#include "common/text.h"

#include <cstring>
#include <fmt/format.h>

namespace common {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of s, or 0 when it is not one.
// Follows the maximal-subpart rule: an ill-formed prefix is replaced once.
size_t sequence_length(std::string_view s, size_t& bad_length) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    bad_length = 1;
    if (b0 < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // Only the second byte's range is narrowed (lo, hi): this rules out overlong forms, surrogates
    // and code points past the top of Unicode.
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) need = 2, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
    else if (b0 == 0xED) need = 2, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) need = 3, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) need = 3, hi = 0x8F;
    else return 0;
    for (size_t i = 1; i <= need; ++i) {
        // Input cut off mid-sequence is ill-formed; bad_length already covers the bytes that
        // matched.
        if (i >= s.size()) return 0;
        unsigned char b = byte(i);
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        // Each continuation byte that fits extends the prefix replaced as one. For "\xE1\x80A":
        // 0x80 fits, so bad_length is 2, 'A' fails, and one replacement covers both bytes before
        // 'A' is read again.
        bad_length = i + 1;
    }
    return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        size_t bad = 1;
        size_t n = sequence_length(bytes, bad);
        if (n) {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            out.append(replacement);
            bytes.remove_prefix(std::min(bad, bytes.size()));
        }
    }
    return out;
}

std::string lossy_utf8(const char* text) {
    return text ? lossy_utf8(std::string_view(text)) : std::string();
}

bool is_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t bad = 1;
        size_t n = sequence_length(bytes, bad);
        if (!n) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::string os_error_text(int code) {
    char buffer[256];
    // The returned pointer is used rather than buffer, since the text may be a static string.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, code);
}

std::string_view trim_space(std::string_view text) {
    constexpr std::string_view space = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Only ASCII letters fold; other bytes, UTF-8 ones included, must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace common
