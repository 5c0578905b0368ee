/*
 * Tests the updater's signature check, trusted-comment parsing and version ordering, using
 * signatures made by the real minisign tool. The Minisign fixture makes two key pairs with the
 * release tooling in a temporary folder for this process and writes a small package. Each
 * verification case passes a public key, a signature text and data to verify_minisign and compares
 * the error text, with empty meaning success. The TrustedComment and Versions tests need no
 * fixture.
 */
#include "app/update/updater_minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include "app/update/updater.h"
#include "update_support.h"

namespace {

namespace fs = std::filesystem;
using namespace qf_update_test;

class Minisign : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart, and remove_all first clears what a killed
        // earlier run left.
        dir = fs::temp_directory_path() / ("qf-minisign-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        keys = make_keys(dir / "keys");
        // A second pair, so a good signature can be checked against a key that did not make it.
        other = make_keys(dir / "other");
        write_file(dir / "package", data);
    }
    void TearDown() override { fs::remove_all(dir); }

    const std::string data = "the new tree";
    fs::path dir;
    Keys keys, other;
};

// Signatures made by minisign itself verify only for their bytes, key and comment.
TEST_F(Minisign, VerifiesWhatMinisignSigned) {
    std::string good = minisign(keys, dir / "package", "program:quillfen-desktop");
    std::string comment_changed = good;
    // Both strings are 16 characters, so the signature file keeps its layout and only the signed
    // comment differs.
    comment_changed.replace(comment_changed.find("quillfen-desktop"), 16, "quillfen-evil-xx");
    std::string legacy_sig = (dir / "legacy.minisig").string();
    // The -l flag makes minisign write the legacy form, which the cases below expect to be refused
    // as not prehashed.
    run("minisign -S -l -s " + quote(keys.secret()) + " -m " + quote(dir / "package") + " -x " + quote(legacy_sig) +
        " >/dev/null");
    struct Case {
        const char* name;
        std::string pubkey, signature, data, error;
    } cases[] = {
        {"good", keys.pubkey, good, data, ""},
        {"changed data", keys.pubkey, good, data + "!", "signature: does not verify"},
        {"other key", other.pubkey, good, data, "signature: made with another key"},
        {"trusted comment changed", keys.pubkey, comment_changed, data,
         "signature: the trusted comment does not verify"},
        {"legacy form", keys.pubkey, read_file(legacy_sig), data, "signature: not a prehashed signature"},
        {"not a signature", keys.pubkey, "hello\n", data, "signature: not a minisign signature"},
        {"not a key", "bm90IGEga2V5", good, data, "public key: not a minisign public-key file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = app::verify_minisign(c.pubkey, c.signature, c.data);
        // Success maps to the empty string, so one comparison covers passing and failing cases
        // alike.
        EXPECT_EQ(verified ? "" : verified.error(), c.error);
    }
}

TEST(TrustedComment, FieldsSeparatedByTabs) {
    auto fields = app::trusted_fields("timestamp:1\tprogram:quillfen-desktop\tversion:0.3.6\tplatform:linux-x86_64");
    ASSERT_TRUE(fields);
    EXPECT_EQ(*fields, (std::map<std::string, std::string>{{"timestamp", "1"},
                                                           {"program", "quillfen-desktop"},
                                                           {"version", "0.3.6"},
                                                           {"platform", "linux-x86_64"}}));
    // A field named twice makes the whole comment refused, not just one of its values.
    EXPECT_FALSE(app::trusted_fields("version:0.3.1\tversion:9.9.9"));  // which one would count?
}

TEST(Versions, SemanticVersionPrecedence) {
    struct Case {
        const char *version, *current;
        bool newer;
    } cases[] = {
        {"0.3.6", "0.3.5", true},
        {"0.10.0", "0.9.9", true},
        {"1.0.0", "0.99.99", true},
        {"0.3.5", "0.3.5-beta", true},
        {"0.3.6-beta.10", "0.3.6-beta.9", true},
        {"0.3.6-beta.9", "0.3.6-beta.10", false},
        {"0.3.6-beta.11", "0.3.6-beta.2", true},
        {"0.3.6-beta", "0.3.6-alpha.9", true},
        {"0.3.6-alpha.beta", "0.3.6-alpha.1", true},  // a text ranks above a number
        {"0.3.6-alpha.1", "0.3.6-alpha", true},       // more identifiers rank above fewer
        {"0.3.6-rc.1", "0.3.6-beta.11", true},
        {"0.3.5", "0.3.5", false},
        {"0.3.5+build.2", "0.3.5+build.1", false},  // build parts do not count
        {"0.3.4", "0.3.5", false},
        {"0.3.6-rc1", "0.3.6", false},
        {"junk", "0.3.5", false},
        {"v0.3.6", "0.3.5", false},
    };
    // Prerelease parts rank below the release, so "0.3.6-rc1" is not newer than "0.3.6". Strings
    // that do not parse, such as "junk" or a leading "v", never count as newer.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " vs " + c.current);
        EXPECT_EQ(app::is_newer_version(c.version, c.current), c.newer);
    }
}

}  // namespace
