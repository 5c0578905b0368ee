#pragma once
// Deployment settings: fixed when the program is built. The shipped build
// trusts only its own site and its own update key; the test build
// (QF_TEST_SITE) takes an https test site on 127.0.0.1, that site's
// certificate and the test's update key from the test.
// Thread-safe; computed on first use.

#include <string>

namespace config {

struct Deployment {
    std::string site_origin;      // https origin, no path: "https://quillfen.example"
    std::string preview_domain;   // preview hosts lie below it: "preview.quillfen.example"
    std::string support_address;  // an e-mail address at the site's domain
    std::string test_certificate; // PEM file the test build trusts for 127.0.0.1; empty when shipped
    std::string updater_pubkey;   // base64 of the minisign public-key file updates are signed with
};

const Deployment& deployment();

// "https://*." + preview domain + "/*"
std::string preview_host_pattern();

// The site origin + "/transfers/desktop/latest.json"
std::string update_endpoint();

// True in the test build.
bool is_test_build();

}  // namespace config
