/*
 * Turns a GError into its message text and frees it, so callers never free it themselves.
 */
#include "platform/glib_error.h"

#include <glib.h>

namespace platform {

std::string take_error_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace platform
