#pragma once
// What the window and its web-process extension agree on. The extension
// turns a top-frame load it refuses into a load of this prefix followed by the
// refused address, percent-encoded: WebKit has no handler for that scheme,
// so the load fails without connecting anywhere, the page stays, and the
// window learns from the failed address what was refused.

namespace app {

inline constexpr const char* refused_prefix = "quillfen-refused:";

// The message each web process's extension sends the window once loaded.
inline constexpr const char* guard_ready_message = "quillfen-guard-ready";

}  // namespace app
