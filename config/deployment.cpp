#include "config/deployment.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

#ifndef QF_SITE_ORIGIN
#define QF_SITE_ORIGIN "https://quillfen.example"
#endif
#ifndef QF_PREVIEW_DOMAIN
#define QF_PREVIEW_DOMAIN "preview.quillfen.example"
#endif
#ifndef QF_UPDATER_PUBKEY
#define QF_UPDATER_PUBKEY ""
#endif
#ifndef QF_SUPPORT_ADDRESS
#define QF_SUPPORT_ADDRESS "support@quillfen.example"
#endif

namespace config {
namespace {

Deployment make_deployment() {
    Deployment d{QF_SITE_ORIGIN, QF_PREVIEW_DOMAIN, QF_SUPPORT_ADDRESS, "", QF_UPDATER_PUBKEY};
#ifdef QF_TEST_SITE
    // Only loopback over https: the test build must not become a way to trust other sites.
    const char* origin = std::getenv("QF_TEST_SITE_ORIGIN");
    const char* cert = std::getenv("QF_TEST_SITE_CERT");
    static const std::regex loopback(R"(https://127\.0\.0\.1:[1-9][0-9]{0,4})");
    if (!origin || !std::regex_match(origin, loopback) || !cert || !*cert) {
        std::fputs("test build: QF_TEST_SITE_ORIGIN must be https://127.0.0.1:PORT and "
                   "QF_TEST_SITE_CERT the site's certificate\n", stderr);
        std::abort();
    }
    d.site_origin = origin;
    d.test_certificate = cert;
    // Tests sign their packages with a key pair of their own.
    if (const char* key = std::getenv("QF_TEST_UPDATER_PUBKEY")) d.updater_pubkey = key;
#endif
    return d;
}

}  // namespace

const Deployment& deployment() {
    static const Deployment d = make_deployment();
    return d;
}

std::string preview_host_pattern() { return "https://*." + deployment().preview_domain + "/*"; }

std::string update_endpoint() { return deployment().site_origin + "/transfers/desktop/latest.json"; }

bool is_test_build() {
#ifdef QF_TEST_SITE
    return true;
#else
    return false;
#endif
}

}  // namespace config
