/*
 * Turns the bytes of a media request into a route in three steps: find_head_end finds the blank
 * line that ends the head, parse_request_head reads the method, the target and the few headers the
 * server acts on, and route_target splits the target into the token and the route's pieces. split
 * keeps empty pieces, so doubled or trailing separators show up as empty strings. No state is kept
 * between calls.
 */
#include "app/server/request.h"

#include <openssl/crypto.h>

#include <vector>

#include "app/server/file_routes.h"
#include "common/text.h"

namespace app {

namespace {

// Never returns an empty vector: text without the separator gives one piece, the whole text, and
// "a//b" on "/" gives "a", "", "b". The callers index [0] on that ground.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// Compared in constant time, so that answer times tell nothing of the token;
// its length is no secret.
bool same_token(std::string_view piece, std::string_view token) {
    return piece.size() == token.size() && CRYPTO_memcmp(piece.data(), token.data(), token.size()) == 0;
}

}  // namespace

std::optional<HeadEnd> find_head_end(std::string_view buffer) {
    size_t line = 0;     // where the current line starts
    size_t content = 0;  // where the line before it ended, without its line end
    // Trace of "GET / HTTP/1.1\r\nHost: x\r\n\r\n": the first line ends at 14 and the second at
    // 23, and the empty line at 25 gives HeadEnd{23, 27}.
    for (size_t at = buffer.find('\n'); at != std::string_view::npos; at = buffer.find('\n', line)) {
        // The at > line test keeps an empty line ending in a bare LF from taking the previous
        // line's last byte for its CR.
        size_t end = at > line && buffer[at - 1] == '\r' ? at - 1 : at;
        if (end == line) return HeadEnd{content, at + 1};
        content = end;
        line = at + 1;
    }
    return std::nullopt;
}

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
    // A lone "+" is left empty and fails, as does "-1"; leading zeros are taken.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // "18446744073709551616" is one past the maximum and fails on the last addition.
        if (__builtin_mul_overflow(value, uint64_t{10}, &value)) return std::nullopt;
        if (__builtin_add_overflow(value, uint64_t(c - '0'), &value)) return std::nullopt;
    }
    return value;
}

MediaRequest parse_request_head(std::string_view head) {
    // The views in lines and words point into text, so every field is copied out as a string
    // before it goes.
    std::string text = common::lossy_utf8(head);
    std::vector<std::string_view> lines = split(text, "\n");
    for (std::string_view& line : lines)
        if (line.ends_with('\r')) line.remove_suffix(1);
    MediaRequest request;
    // lines and words always hold a first piece, so an empty head gives an empty method and path,
    // not a fault.
    std::vector<std::string_view> words = split(lines.front(), " ");
    request.method = std::string(words[0]);
    if (words.size() >= 2) request.path = std::string(words[1]);
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // The folded line is still read as a header below if it has a colon.
        if (line.starts_with(' ') || line.starts_with('\t')) request.folded = true;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = common::trim_space(line.substr(0, colon));
        std::string_view value = common::trim_space(line.substr(colon + 1));
        auto is = [name](std::string_view header) { return common::equal_ignoring_ascii_case(name, header); };
        if (is("range") && !request.range) request.range = std::string(value);
        if (is("if-range")) request.if_range = true;
        if (is("transfer-encoding") || (is("content-length") && value != "0")) request.declares_body = true;
    }
    return request;
}

MediaRoute route_target(std::string_view target, std::string_view token) {
    target = target.substr(0, target.find('?'));
    size_t first = target.find_first_not_of('/');
    target = first == std::string_view::npos ? std::string_view{} : target.substr(first);
    size_t last = target.find_last_not_of('/');
    // "/tok/h/key/index.m3u8?x=1" becomes "tok/h/key/index.m3u8", four pieces.
    target = target.substr(0, last == std::string_view::npos ? 0 : last + 1);
    std::vector<std::string_view> pieces = split(target, "/");

    // The token is checked first, so nothing tells a wrong token from an unknown path.
    if (!same_token(pieces[0], token)) return NoRoute{};
    if (pieces.size() == 4 && pieces[1] == "h") {
        return StreamRoute{std::string(pieces[2]), std::string(pieces[3])};
    }
    if (pieces.size() != 3) return NoRoute{};
    // When no served file has that id, the target falls through: "tok/f/12" then routes as clip 12
    // of project "f".
    if (pieces[1] == "f") {
        if (auto path = served_file_path(pieces[2])) return ServedFileRoute{std::move(*path)};
    }
    // "tok/myproj/3" gives ProjectClipRoute{"myproj", 3}.
    if (auto index = parse_decimal_u64(pieces[2])) {
        return ProjectClipRoute{std::string(pieces[1]), *index};
    }
    return NoRoute{};
}

}  // namespace app
