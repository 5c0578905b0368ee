/*
 * Tests parse_url in two ways. A table of inputs is each compared with the text the parsed URL
 * writes back, or with "error: " and the parse error. One URL is then read field by field. The
 * table covers case folding of scheme and host, dot segments, dropped default ports, stripped or
 * escaped characters, backslashes, international hosts, IPv4 and IPv6 spellings, and the error
 * each bad input gives. The second test also checks effective_port and percent_decode.
 */
#include "app/web_url.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(WebUrl, ParsesAndWritesLikeTheStandard) {
    struct Case {
        std::string input, expected;  // the serialisation, or "error: ..."
    };
    // In the IPv4 cases, "127.1" puts its last part in the low 24 bits, giving 127.0.0.1. A
    // leading 0 reads as octal, so 0177 is 127, and "08" is then no number. A single trailing dot
    // is dropped.
    for (const Case& c : std::vector<Case>{
             {"HTTPS://Quillfen.EXAMPLE", "https://quillfen.example/"},
             {"https://quillfen.example:443/a/./b/../c?x=1#top", "https://quillfen.example/a/c?x=1#top"},
             {"https://quillfen.example:8443", "https://quillfen.example:8443/"},
             {"  https://a.example/a b\t\n\"c\"  ", "https://a.example/a%20b%22c%22"},
             {"https://a.example/?q=it's #x y", "https://a.example/?q=it%27s%20#x%20y"},
             {"https:\\\\a.example\\p", "https://a.example/p"},
             {"https://bücher.example/", "https://xn--bcher-kva.example/"},
             // International hosts as the standard reads them: hyphens anywhere, empty labels
             // and long names pass, a soft hyphen is dropped; bad punycode, bidi and joiners fail.
             {"https://ab--c.例え.jp/", "https://ab--c.xn--r8jz45g.jp/"},
             {"https://-x.例え.jp/", "https://-x.xn--r8jz45g.jp/"},
             {"https://x-.例え.jp/", "https://x-.xn--r8jz45g.jp/"},
             {"https://a..b.例え.jp/", "https://a..b.xn--r8jz45g.jp/"},
             {"https://" + std::string(70, 'a') + ".例え.jp/", "https://" + std::string(70, 'a') + ".xn--r8jz45g.jp/"},
             {"https://ex\u00ADample.例え.jp/", "https://example.xn--r8jz45g.jp/"},
             {"http://127.0.0.1.\u00AD:8443/", "http://127.0.0.1:8443/"},
             {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/"},
             {"https://ab--c.example/", "https://ab--c.example/"},
             {"https://xn--a.example/", "error: invalid international domain name"},
             {"https://xn--ab--c.example/", "error: invalid international domain name"},
             {"https://a\u200Db.例え.jp/", "error: invalid international domain name"},
             {"https://\u05D0a.例え.jp/", "error: invalid international domain name"},
             {"https://a\uFFFDb.例え.jp/", "error: invalid international domain name"},
             {"mailto:support@quillfen.example?subject=Hi there", "mailto:support@quillfen.example?subject=Hi%20there"},
             {"MAILTO:Support@Quillfen.example", "mailto:Support@Quillfen.example"},
             {"quillfen://T/abc?x=1", "quillfen://T/abc?x=1"},
             {"file:///tmp/a%20b/c", "file:///tmp/a%20b/c"},
             {"file://localhost/tmp/x", "file:///tmp/x"},
             // Hosts that end in a number are IPv4 addresses, in any of the standard's spellings.
             {"https://127.1:8443/x", "https://127.0.0.1:8443/x"},
             {"https://0x7f000001/", "https://127.0.0.1/"},
             {"https://0X7F.1/", "https://127.0.0.1/"},
             {"https://017700000001/", "https://127.0.0.1/"},
             {"https://0177.0.0.01/", "https://127.0.0.1/"},
             {"https://127.0.0.1./", "https://127.0.0.1/"},
             {"https://%31%32%37.1/", "https://127.0.0.1/"},
             {"https://0/", "https://0.0.0.0/"},
             {"https://example.1a/", "https://example.1a/"},
             {"https://1.2.3.256/", "error: invalid IPv4 address"},
             {"https://1.2.3.4.5/", "error: invalid IPv4 address"},
             {"https://0x100000000/", "error: invalid IPv4 address"},
             {"https://foo.0x/", "error: invalid IPv4 address"},
             {"https://1.08/", "error: invalid IPv4 address"},
             // IPv6 addresses are written short: lower case, no leading zeros, the first longest zero run as "::".
             {"https://[::ffff:127.0.0.1]:8443/", "https://[::ffff:7f00:1]:8443/"},
             {"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/"},
             {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
             {"https://[1:0:0:2:0:0:3:4]/", "https://[1::2:0:0:3:4]/"},
             {"https://[2001:DB8:0::]/", "https://[2001:db8::]/"},
             {"https://[0001:2:3:4:5:6:7:8]/", "https://[1:2:3:4:5:6:7:8]/"},
             {"https://[1:2:3:4:5:6:7::]/", "https://[1:2:3:4:5:6:7:0]/"},
             {"http://[::1.2.3.4]/", "http://[::102:304]/"},
             {"other://[::1]:5/x", "other://[::1]:5/x"},
             {"https://[1::2::3]/", "error: invalid IPv6 address"},
             {"https://[::1.2.3]/", "error: invalid IPv6 address"},
             {"https://[::01.2.3.4]/", "error: invalid IPv6 address"},
             {"https://[12345::]/", "error: invalid IPv6 address"},
             {"https://[1:2:3:4:5:6:7:8:9]/", "error: invalid IPv6 address"},
             {"https://[1:2]/", "error: invalid IPv6 address"},
             {"https://[::1/", "error: invalid IPv6 address"},
             {"not a url", "error: relative URL without a base"},
             {"/app?v=1", "error: relative URL without a base"},
             {"1http://x", "error: relative URL without a base"},
             {"https://", "error: empty host"},
             {"https://a.example:99999/", "error: invalid port number"},
             {"https://a.example:8x/", "error: invalid port number"},
             {"https://a<b.example/", "error: invalid domain character"},
         }) {
        // Every case shares one EXPECT line, so the trace tags any failure with the input that
        // caused it.
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        // Success and failure become one string here, so a single comparison checks both what is
        // written and which error is given.
        EXPECT_EQ(url ? url->text() : "error: " + url.error(), c.expected);
    }
}

// The fields are read directly. The host is stored lower-cased, and query and fragment are stored
// without their "?" and "#".
TEST(WebUrl, PartsAndPorts) {
    auto url = parse_url("https://user:pw@Host.example:8080/p?q#f");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "host.example");
    EXPECT_EQ(url->port, 8080);
    EXPECT_EQ(url->username, "user");
    EXPECT_EQ(url->path, "/p");
    EXPECT_EQ(url->query, "q");
    EXPECT_EQ(url->fragment, "f");
    // When no port is given, effective_port falls back to the scheme's default: 443 for https and
    // 80 for http. A scheme with no default gives nullopt.
    EXPECT_EQ(parse_url("https://a.example")->effective_port(), 443);
    EXPECT_EQ(parse_url("http://a.example")->effective_port(), 80);
    EXPECT_EQ(parse_url("quillfen://t/x")->effective_port(), std::nullopt);
    // A mailto URL has no host, so everything after the colon is its path.
    auto mail = parse_url("mailto:a@b");
    EXPECT_FALSE(mail->host.has_value());
    EXPECT_EQ(mail->path, "a@b");
    // Each "%" followed by two hex digits becomes that byte, so "%C3%A9" yields the two UTF-8
    // bytes of "é". "%zz" and a lone trailing "%" are left as they are.
    EXPECT_EQ(percent_decode("a%20b%zz%C3%A9%"), "a b%zzé%");
}

}  // namespace
}  // namespace app
