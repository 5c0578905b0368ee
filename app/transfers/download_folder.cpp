/*
 * Finds the folder downloads go to and turns the page's relative paths into ones that can be
 * joined below it. The folder comes from the stored "downloadDir" setting, then the home Downloads
 * folder, then TMPDIR, then "/tmp". A path is split on either slash, each part goes through
 * clean_part, and parts left empty are dropped.
 */
#include "app/transfers/download_folder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "common/text.h"
#include "platform/paths.h"

namespace app {
namespace {

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Decodes one code point of valid UTF-8 at text[i]; sets its length.
char32_t code_point(const std::string& text, size_t i, size_t& length) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    unsigned char b0 = b(0);
    // Lengths follow the lead byte alone; continuation bytes are taken as they come.
    if (b0 < 0x80) return length = 1, b0;
    if (b0 < 0xE0 && i + 1 < text.size()) return length = 2, ((b0 & 0x1F) << 6) | (b(1) & 0x3F);
    if (b0 < 0xF0 && i + 2 < text.size())
        return length = 3, ((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (i + 3 < text.size())
        return length = 4, ((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // Too few bytes left for the lead byte's sequence: e.g. a trailing "\xE2\x80" gives U+FFFD
    // with length 1, so the scan still moves on.
    return length = 1, 0xFFFD;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string trim_white_space(const std::string& text) {
    // Splitting into code points first lets trimming drop whole multi-byte characters such as
    // U+3000, never part of one.
    std::vector<std::pair<size_t, size_t>> points;  // start, length
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        code_point(text, i, length);
        points.emplace_back(i, length);
        i += length;
    }
    size_t first = 0, last = points.size();
    auto white = [&](size_t k) {
        size_t length = 0;
        return is_white_space(code_point(text, points[k].first, length));
    };
    while (first < last && white(first)) ++first;
    while (last > first && white(last - 1)) --last;
    // A text of white space only becomes empty.
    if (first == last) return {};
    size_t start = points[first].first;
    size_t end = points[last - 1].first + points[last - 1].second;
    return text.substr(start, end - start);
}

std::string clean_part(const std::string& part) {
    std::string out;
    for (char c : part) {
        unsigned char u = static_cast<unsigned char>(c);
        // '/' is absent here because parts arrive already split on slashes.
        bool bad = u < 0x20 || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' ||
                   c == '|' || c == '\\';
        out += bad ? '_' : c;
    }
    out = trim_white_space(out);
    // Stripping dots at both ends turns "." and ".." into empty parts, which the caller drops;
    // "..a.." becomes "a".
    size_t start = out.find_first_not_of('.');
    if (start == std::string::npos) return {};
    size_t end = out.find_last_not_of('.');
    return out.substr(start, end - start + 1);
}

}  // namespace

std::filesystem::path download_folder() {
    nlohmann::json store = store_read();
    auto it = store.find("downloadDir");
    if (it != store.end() && it->is_string()) {
        std::string dir = it->get<std::string>();
        // An empty setting, or one naming no existing folder, falls through to the next choice.
        if (!dir.empty() && is_folder(dir)) return dir;
    }
    if (auto downloads = platform::home_downloads_folder()) return *downloads;
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    if (tmp && *tmp) return tmp;
    return "/tmp";
}

common::Result<std::filesystem::path> sanitize_relative_path(const std::string& rel) {
    std::string text = rel;
    std::replace(text.begin(), text.end(), '\\', '/');
    std::filesystem::path result;
    bool any = false;
    size_t start = 0;
    for (;;) {
        size_t slash = text.find('/', start);
        // For the last part slash is npos, and substr takes the rest of the text.
        std::string part = clean_part(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (!part.empty()) {
            result /= part;
            any = true;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // E.g. "/", "../.." or "" leave no part at all.
    if (!any) return common::fail("the file needs a name");
    return result;
}

std::string qf_download_root() {
    // The folder's bytes need not be UTF-8, and nlohmann's dump throws on invalid UTF-8 by
    // default.
    return nlohmann::json(common::lossy_utf8(download_folder().string())).dump();
}

}  // namespace app
