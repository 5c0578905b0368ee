#pragma once

#include <string>
#include <string_view>

namespace common {

enum class CaseMapping {
    lower,  // full Unicode lower case, for matching names as people type them
    fold,   // one character to one, as camera cards (exFAT, FAT) compare names:
            // "ß" stays "ß", so "straße" and "STRASSE" are two names there
};

// The text mapped as asked, with no other normalisation; the text as it is
// when it is not valid UTF-8.
std::string case_mapped(std::string_view text, CaseMapping how);

}  // namespace common
