#pragma once

#include <string>
#include <string_view>

namespace common {

// Copies a NUL-terminated C text, replacing invalid UTF-8 with U+FFFD;
// a null pointer gives the empty text.
std::string lossy_utf8(const char* text);
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The system's description of an errno value, as "text (os error N)".
std::string os_error_text(int code);

// The text without ASCII white space at either end.
std::string_view trim_space(std::string_view text);

// Equal but for the case of ASCII letters (header names, protocol tokens).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace common
