/*
 * Formats the media server's HTTP/1.1 answers as finished head texts, with every line ending in
 * CRLF. cors_block builds the cross-origin lines once. Every other function places that text right
 * after its status line, so callers pass cors_block's result to them. Every answer asks for the
 * connection to close.
 */
#include "app/server/answers.h"

#include <fmt/format.h>

namespace app {

std::string cors_block(std::string_view site_origin) {
    return fmt::format(
        "Access-Control-Allow-Origin: {}\r\n"
        "Access-Control-Expose-Headers: Content-Range, Content-Length, Accept-Ranges\r\n",
        site_origin);
}

std::string preflight_answer(std::string_view cors) {
    return fmt::format(
        "HTTP/1.1 204 No Content\r\n{}"
        "Access-Control-Allow-Headers: Range\r\n"
        "Content-Length: 0\r\n"
        "Connection: close\r\n\r\n",
        cors);
}

// Content-Length is the body's byte count, and the body follows the blank line in the same text.
std::string text_answer(std::string_view status, std::string_view body, std::string_view cors) {
    return fmt::format(
        "HTTP/1.1 {}\r\n{}"
        "Content-Type: text/plain\r\n"
        "Content-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, cors, body.size(), body);
}

std::string file_head(const FileHead& head, std::string_view cors) {
    std::string text = fmt::format(
        "HTTP/1.1 {}\r\n{}"
        "Content-Type: {}\r\n"
        "Accept-Ranges: bytes\r\n"
        "Content-Length: {}\r\n"
        "Cache-Control: no-store\r\n"
        "Connection: close\r\n",
        head.partial ? "206 Partial Content" : "200 OK", cors, head.mime, head.length);
    // Only a 206 carries Content-Range. For example, first 0, last 99 and size 1000 give "bytes
    // 0-99/1000", with length 100 set by the caller.
    if (head.partial) {
        text += fmt::format("Content-Range: bytes {}-{}/{}\r\n", head.first, head.last, head.size);
    }
    // The blank line comes after the optional Content-Range, so that header stays inside the head.
    text += "\r\n";
    return text;
}

std::string range_refused_answer(uint64_t size, std::string_view cors) {
    return fmt::format(
        "HTTP/1.1 416 Range Not Satisfiable\r\n{}"
        "Content-Range: bytes */{}\r\n"
        "Content-Length: 0\r\n"
        "Connection: close\r\n\r\n",
        cors, size);
}

std::string stream_head(std::string_view content_type, uint64_t length, std::string_view cors) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\n{}"
        "Content-Type: {}\r\n"
        "Content-Length: {}\r\n"
        "Cache-Control: no-store\r\n"
        "Connection: close\r\n\r\n",
        cors, content_type, length);
}

}  // namespace app
