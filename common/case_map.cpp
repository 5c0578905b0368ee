/*
 * Lower-cases or folds UTF-8 text. Pure ASCII takes a byte loop for either mapping. fold goes code
 * point by code point through u_foldCase. lower uses ICU's full lower casing for the root locale,
 * which may change a string's length. On ill-formed input the fold path gives back the text
 * unchanged, as does lower whenever ICU reports a failure.
 */
#include "common/case_map.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringoptions.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace common {
namespace {

// Simple case folding, code point by code point: a card's up-case table maps
// each character to one other, never to two.
std::string folded_one_to_one(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    for (int32_t at = 0; at < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        // U8_NEXT makes c negative on an ill-formed sequence; the whole text then comes back
        // unmapped, never a part of it.
        if (c < 0) return std::string(text);
        c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
        uint8_t encoded[U8_MAX_LENGTH];
        int32_t size = 0;
        UBool failed = false;
        U8_APPEND(encoded, size, U8_MAX_LENGTH, c, failed);
        if (failed) return std::string(text);
        out.append(reinterpret_cast<const char*>(encoded), size_t(size));
    }
    return out;
}

}  // namespace

std::string case_mapped(std::string_view text, CaseMapping how) {
    // ASCII letters map the same way under both mappings, so "ABC" becomes "abc" without ICU.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    if (how == CaseMapping::fold) return folded_one_to_one(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
    // On a failed status the input comes back rather than whatever the sink holds.
    return U_SUCCESS(status) ? out : std::string(text);
}

}  // namespace common
