/*
 * Parses an absolute URL string into a WebUrl, following the URL standard's rules for special
 * schemes closely enough to compare and print addresses, and tells whether a host names the local
 * machine. parse_url strips the input, splits off the scheme, then the fragment and the query,
 * then the userinfo, port and host, and finally escapes the path and resolves its dots. Hosts go
 * through one of three routes: bracketed IPv6 through parse_ipv6 and ipv6_text, special hosts
 * through special_host (percent-decoding, IDNA, IPv4 numbers), and others through opaque_host.
 * WebUrl::text reassembles the fields in the same order. The only shared state is the lazily built
 * ICU IDNA instance.
 */
#include "app/web_url.h"

#include <unicode/idna.h>
#include <unicode/bytestream.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace app {
namespace {

// ASCII-only tests by plain comparison, so the locale never changes the result and a negative char
// never reaches a <cctype> call.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes outside A-Z, UTF-8 included, are copied unchanged.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Each part selects its own percent-encode set in needs_escape.
enum class Part { userinfo, path, opaque, query, special_query, fragment };

// Opaque text escapes only controls, DEL and non-ASCII bytes; each other part adds its own set, so
// a space becomes %20 in a path but stays a space in an opaque path.
bool needs_escape(unsigned char c, Part part) {
    if (c < 0x20 || c >= 0x7f) return true;  // C0 controls, DEL and every non-ASCII byte
    if (part == Part::opaque) return false;
    std::string_view set;
    switch (part) {
        case Part::fragment: set = " \"<>`"; break;
        case Part::query: set = " \"#<>"; break;
        case Part::special_query: set = " \"#<>'"; break;
        case Part::path: set = " \"#<>?`{}"; break;
        case Part::userinfo: set = " \"#<>?`{}/:;=@[\\]^|"; break;
        case Part::opaque: break;
    }
    return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// '%' is in no set, so sequences that are already encoded pass through: "a b%41" as a path gives
// "a%20b%41". Escapes use upper-case hex.
std::string escape(std::string_view text, Part part) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (needs_escape(c, part)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// "." and ".." segments of a special path, as the standard resolves them.
std::string resolve_dots(std::string_view path) {
    std::vector<std::string> segments;
    // Precondition: the path begins with "/"; segment scanning starts after it.
    size_t start = 1;  // path begins with "/"
    while (true) {
        size_t end = path.find('/', start);
        std::string segment(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        std::string l = lower_ascii(segment);
        bool last = end == std::string_view::npos;
        // Segments are compared lower-cased, so "%2E" and "%2e" both count as dots. Example:
        // "/a/b/../c/." gives [a], then [a,c], then [a,c,""], which prints as "/a/c/".
        if (l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e") {
            if (!segments.empty()) segments.pop_back();
            // A final ".." or "." leaves an empty segment, so the result ends in "/" as a
            // directory.
            if (last) segments.emplace_back();
        } else if (l == "." || l == "%2e") {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(std::move(segment));
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    // "/.." pops nothing and leaves one empty segment, giving "/"; an empty segment list gives "/"
    // as well.
    return out.empty() ? "/" : out;
}

// An IPv4 part: "0x" starts hexadecimal, a leading "0" octal, else decimal.
// Values past 2^32 are clamped, as every such part fails the address anyway.
std::optional<uint64_t> ipv4_number(std::string_view text) {
    // "0x" alone parses as hexadecimal with no digits and yields 0; "0" alone is decimal 0; "08"
    // fails because 8 is no octal digit.
    if (text.empty()) return std::nullopt;
    unsigned radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char c : text) {
        char l = lower(c);
        unsigned digit = is_digit(l) ? unsigned(l - '0') : l >= 'a' && l <= 'f' ? unsigned(l - 'a' + 10) : 99;
        if (digit >= radix) return std::nullopt;
        // The clamp at 2^40 keeps value * radix below 2^64 (2^40 * 16 + 15 fits), and the clamped
        // value is still too big for any IPv4 part.
        value = std::min<uint64_t>(value * radix + digit, uint64_t(1) << 40);
    }
    return value;
}

// Never returns an empty vector: "" gives [""]. Exactly one trailing dot is dropped, so "a.b."
// gives [a,b] but "a.." gives [a,""].
std::vector<std::string_view> dotted_parts(std::string_view host) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();  // one trailing dot
    return parts;
}

// A domain whose last label is a number is an IPv4 address or nothing.
bool ends_in_a_number(std::string_view host) {
    // back() is safe because dotted_parts always returns at least one part. "a.09" counts as a
    // number (all digits) even though ipv4_number rejects it, so such a host fails as an IPv4
    // address instead of passing as a name.
    auto parts = dotted_parts(host);
    std::string_view last = parts.back();
    if (last.empty()) return false;
    return std::all_of(last.begin(), last.end(), is_digit) || ipv4_number(last).has_value();
}

common::Result<uint32_t> parse_ipv4(std::string_view host) {
    auto parts = dotted_parts(host);
    // At most four parts; each must read as a number.
    if (parts.size() > 4) return common::fail("invalid IPv4 address");
    std::vector<uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = ipv4_number(part);
        if (!number) return common::fail("invalid IPv4 address");
        numbers.push_back(*number);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return common::fail("invalid IPv4 address");
    // The last part fills every byte the others leave: with n numbers it must be below
    // 2^(8*(5-n)), so 2^32 for one and 256 for four.
    if (numbers.back() >= uint64_t(1) << (8 * (5 - numbers.size()))) return common::fail("invalid IPv4 address");
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(address);
}

std::string ipv4_text(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

using Ipv6 = std::array<uint16_t, 8>;

// The standard's IPv6 parser: hex pieces, one "::", a dotted IPv4 tail.
common::Result<Ipv6> parse_ipv6(std::string_view input) {
    auto invalid = [] { return common::fail("invalid IPv6 address"); };
    Ipv6 address{};
    // piece is the next slot to fill, at the read position, compress the slot where "::" stood.
    size_t piece = 0, at = 0;
    std::optional<size_t> compress;
    auto c = [&](size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
    auto hex = [](char ch) { return is_digit(ch) || (lower(ch) >= 'a' && lower(ch) <= 'f'); };
    if (c(at) == ':') {
        if (c(at + 1) != ':') return invalid();
        at += 2;
        // A leading ":" must be "::"; it takes the first slot as the compression point.
        compress = ++piece;
    }
    while (at < input.size()) {
        if (piece == 8) return invalid();
        // A colon at the start of a piece is the second colon of "::", because each piece consumes
        // its own trailing colon; a second "::" fails.
        if (c(at) == ':') {
            if (compress) return invalid();
            ++at;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && hex(c(at))) {
            char l = lower(c(at));
            value = value * 16 + unsigned(is_digit(l) ? l - '0' : l - 'a' + 10);
            ++at, ++length;
        }
        if (c(at) == '.') {
            if (length == 0 || piece > 6) return invalid();
            // Hex digits followed by '.' begin a dotted IPv4 tail, so the position goes back to
            // reread them as decimal; it needs at least two free slots (piece <= 6).
            at -= length;
            int seen = 0;
            while (at < input.size()) {
                if (seen > 0) {
                    if (c(at) != '.' || seen >= 4) return invalid();
                    ++at;
                }
                if (!is_digit(c(at))) return invalid();
                int part = -1;
                while (is_digit(c(at))) {
                    int digit = c(at) - '0';
                    if (part == 0) return invalid();  // no leading zeros here
                    part = part < 0 ? digit : part * 10 + digit;
                    if (part > 255) return invalid();
                    ++at;
                }
                // Each pair of decimal parts fills one 16-bit slot, high byte first.
                address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + part);
                if (++seen % 2 == 0) ++piece;
            }
            if (seen != 4) return invalid();
            break;
        }
        if (c(at) == ':') {
            // A colon that ends the input ("1:") fails; "1::" does not end here.
            if (++at == input.size()) return invalid();
        } else if (at < input.size()) {
            return invalid();
        }
        address[piece++] = static_cast<uint16_t>(value);
    }
    // Pieces written after "::" move to the end. Example "1::2": address[0]=1, compress=2,
    // address[2]=2, piece=3; one swap moves address[2] to address[7], giving 1:0:0:0:0:0:0:2.
    // Without "::" all eight slots must be filled.
    if (compress) {
        size_t swaps = piece - *compress;
        for (size_t i = 7; i != 0 && swaps > 0; --i, --swaps) std::swap(address[i], address[*compress + swaps - 1]);
    } else if (piece != 8) {
        return invalid();
    }
    return address;
}

// Lower-case hex pieces, the first longest run of two or more zero pieces as "::".
std::string ipv6_text(const Ipv6& address) {
    // best=8 means no run; best_length=1 makes only runs of two or more count, and the strict '>'
    // keeps the first of equal runs: [1,0,0,2,0,0,0,3] prints as "[1:0:0:2::3]".
    size_t best = 8, best_length = 1;
    for (size_t i = 0; i < 8;) {
        size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) best = i, best_length = j - i;
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (size_t i = 0; i < 8; ++i) {
        if (i == best) {
            // Past the first slot the previous piece has already written its ':', so one more
            // makes "::"; a run reaching the end prints as "1::".
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

// The standard runs UTS #46 ToASCII on a domain that is not ASCII or has a
// label that begins with "xn--"; any other domain is only lower-cased.
bool needs_idna(std::string_view host) {
    if (!std::all_of(host.begin(), host.end(), [](unsigned char c) { return c < 0x80; })) return true;
    auto labels = dotted_parts(host);
    return std::any_of(labels.begin(), labels.end(),
                       [](std::string_view label) { return lower_ascii(label.substr(0, 4)) == "xn--"; });
}

// ToASCII with the standard's flags: CheckBidi and CheckJoiners on,
// nontransitional, no STD3 rules; CheckHyphens and VerifyDnsLength off, so
// "ab--c", "-x", empty labels and long names are no errors here.
common::Result<std::string> domain_to_ascii(const std::string& domain) {
    // These error bits are ignored after the call instead of being switched off in ICU.
    constexpr uint32_t not_checked = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                     UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // Built once, at first call, by thread-safe static initialization; if ICU fails to create it,
    // every later call fails.
    static const icu::IDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::IDNA* made = icu::IDNA::createUTS46Instance(
            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, status);
        return U_SUCCESS(status) ? made : nullptr;
    }();  // never freed; its use is const and thread-safe
    if (!idna) return common::fail("invalid international domain name");
    UErrorCode status = U_ZERO_ERROR;
    std::string ascii;
    icu::StringByteSink<std::string> sink(&ascii);
    icu::IDNAInfo info;
    idna->nameToASCII_UTF8(domain, sink, info, status);
    if (U_FAILURE(status) || (info.getErrors() & ~not_checked) != 0)
        return common::fail("invalid international domain name");
    return ascii;
}

// Order matters: percent-decoding comes first, so "%2F" is refused as '/', and the number check
// runs on the final ASCII text.
common::Result<std::string> special_host(std::string_view raw) {
    if (raw.empty()) return common::fail("empty host");
    std::string host = percent_decode(raw);
    if (needs_idna(host)) host = TRY(domain_to_ascii(host));
    host = lower_ascii(host);
    if (host.empty()) return common::fail("empty host");
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
            return common::fail("invalid domain character");
    // 127.1, 0x7f000001 and 017700000001 all name 127.0.0.1.
    if (ends_in_a_number(host)) return ipv4_text(TRY(parse_ipv4(host)));
    return host;
}

// Opaque hosts are neither decoded nor lower-cased; '%' passes the check and the rest is escaped
// only for controls and non-ASCII.
common::Result<std::string> opaque_host(std::string_view raw) {
    for (unsigned char c : raw)
        if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' ||
            std::string_view("#/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
            return common::fail("invalid domain character");
    return escape(raw, Part::opaque);
}

common::Result<std::optional<uint16_t>> read_port(std::string_view text) {
    if (text.empty()) return std::optional<uint16_t>();
    uint32_t port = 0;
    for (char c : text) {
        if (!is_digit(c)) return common::fail("invalid port number");
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Checking after each digit keeps the uint32_t from overflowing; "65536" fails.
        if (port > 65535) return common::fail("invalid port number");
    }
    return std::optional<uint16_t>(static_cast<uint16_t>(port));
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// A scheme is special when it has a default port, or is "file".
bool WebUrl::special() const { return default_port(scheme) || scheme == "file"; }

std::optional<uint16_t> WebUrl::effective_port() const { return port ? port : default_port(scheme); }

std::string WebUrl::text() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (is_digit(c)) return c - '0';
        c = lower(c);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded; "%zz" and a lone '%' are kept as they
        // are. Decoded bytes can be anything, '/' and NUL included.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool loopback_host(std::string_view host) {
    auto loopback_v4 = [](uint32_t address) { return address >> 24 == 127 || address == 0; };
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = parse_ipv6(host.substr(1, host.size() - 2));
        if (!v6) return false;
        const Ipv6& a = *v6;
        bool zero_head = std::all_of(a.begin(), a.begin() + 5, [](uint16_t piece) { return piece == 0; });
        uint32_t tail = uint32_t(a[6]) << 16 | a[7];
        // [::], [::1], IPv4-compatible [::127.0.0.1] and IPv4-mapped [::ffff:127.0.0.1].
        if (zero_head && a[5] == 0) return tail <= 1 || loopback_v4(tail);
        return zero_head && a[5] == 0xffff && loopback_v4(tail);
    }
    // Resolvers and browsers pass over trailing dots, however many: the
    // standard reads "127.0.0.1.." as a name, which still leads here.
    while (host.size() > 1 && host.back() == '.' && host[host.size() - 2] == '.') host.remove_suffix(1);
    if (ends_in_a_number(host)) {
        auto v4 = parse_ipv4(host);
        return v4 && loopback_v4(*v4);
    }
    std::string name = lower_ascii(host);
    // "localhost." and any name under ".localhost" count too.
    if (name.ends_with('.')) name.pop_back();
    return name == "localhost" || name.ends_with(".localhost");
}

common::Result<WebUrl> parse_url(std::string_view input) {
    // Outer C0 controls and spaces go; tabs and newlines anywhere go.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    size_t colon = text.find(':');
    // The scheme needs a leading letter before ':'; input without one fails as relative, since no
    // base is supported.
    if (colon == std::string::npos || colon == 0 || !is_alpha(text[0]))
        return common::fail("relative URL without a base");
    for (size_t i = 1; i < colon; ++i)
        if (!is_alpha(text[i]) && !is_digit(text[i]) && text[i] != '+' && text[i] != '-' && text[i] != '.')
            return common::fail("relative URL without a base");

    WebUrl url;
    url.scheme = lower_ascii(std::string_view(text).substr(0, colon));
    std::string rest = text.substr(colon + 1);
    bool special = url.special();
    if (special) std::replace(rest.begin(), rest.end(), '\\', '/');  // the standard reads "\" as "/" there

    // The fragment, then the query, come off the end.
    if (size_t hash = rest.find('#'); hash != std::string::npos) {
        url.fragment = escape(std::string_view(rest).substr(hash + 1), Part::fragment);
        rest.resize(hash);
    }
    if (size_t mark = rest.find('?'); mark != std::string::npos) {
        url.query = escape(std::string_view(rest).substr(mark + 1), special ? Part::special_query : Part::query);
        rest.resize(mark);
    }

    // A non-special scheme without "//" keeps everything after the scheme as an opaque path:
    // "mailto:x@y" gives path "x@y" and no host.
    bool authority = special || rest.starts_with("//");
    if (!authority) {
        url.path = escape(rest, Part::opaque);
        return url;
    }
    size_t start = rest.find_first_not_of('/');
    if (!special || url.scheme == "file") start = std::min<size_t>(2, rest.size());
    if (start == std::string::npos) start = rest.size();
    size_t end = rest.find('/', start);
    std::string_view auth = std::string_view(rest).substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string path = end == std::string::npos ? "" : rest.substr(end);

    // The last '@' splits userinfo from host, so in "a@b@h" the userinfo is "a@b", written with
    // %40.
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
        std::string_view info = auth.substr(0, at);
        size_t split = info.find(':');
        url.username = escape(info.substr(0, split), Part::userinfo);
        if (split != std::string_view::npos) url.password = escape(info.substr(split + 1), Part::userinfo);
        auth = auth.substr(at + 1);
    }
    std::string_view host_text = auth;
    size_t port_colon = auth.rfind(':');
    // A ']' after the colon means that colon is inside an IPv6 literal such as "[::1]", so there
    // is no port.
    if (port_colon != std::string_view::npos && auth.find(']', port_colon) == std::string_view::npos) {
        url.port = TRY(read_port(auth.substr(port_colon + 1)));
        host_text = auth.substr(0, port_colon);
    }
    if (host_text.starts_with('[')) {
        if (!host_text.ends_with(']')) return common::fail("invalid IPv6 address");
        url.host = ipv6_text(TRY(parse_ipv6(host_text.substr(1, host_text.size() - 2))));
    } else if (url.scheme == "file") {
        url.host = host_text.empty() ? std::string() : TRY(special_host(host_text));
        // A file host of "localhost" is the same as no host.
        if (url.host == "localhost") url.host = "";
    } else {
        url.host = special ? TRY(special_host(host_text)) : TRY(opaque_host(host_text));
    }
    if (url.port && url.port == default_port(url.scheme)) url.port.reset();

    path = escape(path, Part::path);
    // Dots are resolved after escaping, which is why resolve_dots also matches "%2e" forms;
    // special paths default to "/", other paths are left as written.
    url.path = special ? resolve_dots(path.empty() ? "/" : path) : path;
    return url;
}

}  // namespace app
