#pragma once
// Uploads: one byte range of a local file sent as the streamed body of an
// HTTP PUT, read in 1 MiB chunks, with its MD5 optionally sent first.
// Blocking; callable from any thread; many may run at once.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/live.h"
#include "common/cancel.h"
#include "common/result.h"

namespace app {

inline constexpr uint64_t part_limit = 64ull << 20;
inline constexpr uint64_t upload_chunk = 1ull << 20;
inline constexpr size_t body_excerpt_chars = 2000;

struct PutArgs {
    std::string key;
    std::string path;
    uint64_t offset = 0;
    uint64_t len = 0;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // in the page's object order
    bool premd5 = false;
};

// qf_put. Answers the reply as JSON text with the members in the order
// "status", "etag", "md5", "body"; fails with the texts of the command
// ("cancelled" after qf_abort with the key).
[[nodiscard]] common::Result<std::string> qf_put(Live& live, PutArgs args);

// qf_put in two steps, for a caller that registers the transfer itself:
// the checks made before anything is registered (the part's length; the
// page's framing headers are dropped or refused), then the part sent on the
// registered transfer's token.
[[nodiscard]] common::Result<void> check_put(PutArgs& args);
[[nodiscard]] common::Result<std::string> put_part(Live& live, PutArgs args, const common::CancelToken& token);

}  // namespace app
