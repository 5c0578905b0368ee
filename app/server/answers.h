#pragma once
// The exact bytes of the media server's answers. Every answer names the site
// origin for cross-origin reads and closes the connection.

#include <cstdint>
#include <string>
#include <string_view>

namespace app {

// The two cross-origin header lines every answer carries after its status line.
std::string cors_block(std::string_view site_origin);

// 204 to a preflight, on any path.
std::string preflight_answer(std::string_view cors);

// A whole text answer, body included also under HEAD.
// status: "400 Bad Request", "404 Not Found", "405 Method Not Allowed" or
// "500 Internal Server Error".
std::string text_answer(std::string_view status, std::string_view body, std::string_view cors);

struct FileHead {
    bool partial = false;
    std::string_view mime;
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t length = 0;  // bytes answered
    uint64_t size = 0;    // the file's size
};
std::string file_head(const FileHead& head, std::string_view cors);

// 416 with "Content-Range: bytes */{size}".
std::string range_refused_answer(uint64_t size, std::string_view cors);

// 200 head of a playlist or segment written from memory.
std::string stream_head(std::string_view content_type, uint64_t length, std::string_view cors);

}  // namespace app
