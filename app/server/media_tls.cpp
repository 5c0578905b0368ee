/*
 * Makes the media server's TLS identity once per process: a new P-256 key, a self-signed
 * certificate for media_host signed with that key, a PEM copy of the certificate, and a TLS server
 * context holding both. identity() builds all of them inside a function-local static, so the first
 * caller does the work and later callers, on any thread, read the same result. Both public calls
 * go through identity() and return its error when making failed.
 */
#include "app/server/media_tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

namespace app {
namespace {

// Deleters for the OpenSSL objects, so every early return below frees what was made so far.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;

// OpenSSL's message for its last error, or the fallback.
std::string openssl_cause(const char* fallback) {
    // Takes the oldest queued error and clears the rest, so no stale message carries over to a
    // later failure; code 0 means nothing was queued. The text is cut to fit the 256-byte buffer.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

common::Result<CertificatePtr> self_signed(EVP_PKEY* key) {
    CertificatePtr cert(X509_new());
    if (!cert) return common::fail(openssl_cause("out of memory"));
    // BN_bin2bn reads these bytes big-endian, so the mask below acts on the most significant byte.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return common::fail(openssl_cause("no random bytes"));
    serial[0] &= 0x7F;  // a positive serial number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Version value 2 means X.509 v3, which the extensions need. Setting the issuer equal to the
    // subject makes the certificate self-signed, and its validity ends 3650 days on.
    ok = ok && X509_set_version(cert.get(), 2) &&
         // An hour back for clocks a little apart; the key dies with the process.
         X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
         X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600) &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(media_host), -1, -1, 0) &&
         X509_set_issuer_name(cert.get(), name) && X509_set_pubkey(cert.get(), key);
    if (!ok) return common::fail(openssl_cause("filling the certificate"));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::string san = std::string("IP:") + media_host;
    // Each extension is built from its text form. X509_add_ext stores a copy, so the built
    // extension is freed on each pass.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                              std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_ext_key_usage, "serverAuth"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        ok = extension && X509_add_ext(cert.get(), extension, -1);
        X509_EXTENSION_free(extension);
        if (!ok) return common::fail(openssl_cause("a certificate extension"));
    }
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return common::fail(openssl_cause("signing"));
    return cert;
}

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

struct Identity {
    std::string pem;
    std::unique_ptr<SSL_CTX, ContextFree> context;
};

common::Result<Identity> make_identity() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return common::fail(openssl_cause("making the key"));
    CertificatePtr cert = TRY(self_signed(key.get()));

    // BIO_get_mem_data only points into the BIO's buffer, so the bytes are copied into the string
    // before the BIO is freed.
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return common::fail(openssl_cause("writing PEM"));
    char* bytes = nullptr;
    long length = BIO_get_mem_data(out.get(), &bytes);
    Identity identity{std::string(bytes, size_t(length)), nullptr};

    std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_server_method()));
    if (!context) return common::fail(openssl_cause("the server context"));
    SSL_CTX* native = context.get();
    // The check confirms that the key matches the certificate. The context keeps its own
    // references, so the key and certificate can be freed on return.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate(native, cert.get()) != 1 || SSL_CTX_use_PrivateKey(native, key.get()) != 1 ||
        SSL_CTX_check_private_key(native) != 1)
        return common::fail(openssl_cause("the server context"));
    identity.context = std::move(context);
    return identity;
}

const common::Result<Identity>& identity() {
    // The static is initialized once even when callers arrive concurrently. A failure is wrapped
    // with the certificate's name and kept, and it is never retried.
    static const common::Result<Identity> made = [] {
        auto made = make_identity();
        if (!made) return common::Result<Identity>(common::fail("the media server's certificate", made.error()));
        return made;
    }();
    return made;
}

}  // namespace

common::Result<std::string> media_certificate_pem() {
    const auto& made = identity();
    if (!made) return common::fail(made.error());
    return made->pem;
}

// The context stays owned by the static identity for the whole process, and callers must not free
// it.
common::Result<SSL_CTX*> media_tls_context() {
    const auto& made = identity();
    if (!made) return common::fail(made.error());
    return made->context.get();
}

}  // namespace app
