#pragma once
// GLib's errors as the program's error texts.

#include <string>

typedef struct _GError GError;

namespace platform {

// The error's message ("unknown error" for none); frees the error.
std::string take_error_text(GError* error);

}  // namespace platform
