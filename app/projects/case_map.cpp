/*
 * Lowers or case-folds UTF-8 text: text that is pure ASCII is lowered byte by byte without ICU,
 * and any other text goes through ICU's UTF-8 case mapping with the root locale.
 */
#include "app/projects/case_map.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringoptions.h>

#include <algorithm>
#include <cstdint>

namespace app {

std::string case_mapped(std::string_view text, CaseMapping how) {
    // For ASCII, default case folding and lowering give the same result, so this one loop serves
    // both mappings.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    if (how == CaseMapping::fold) {
        icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece, sink, nullptr, status);
    } else {
        icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
    }
    // If ICU reports an error, the caller gets the input back unchanged rather than partly mapped
    // output.
    return U_SUCCESS(status) ? out : std::string(text);
}

}  // namespace app
