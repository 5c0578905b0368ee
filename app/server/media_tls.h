#pragma once
// The media server's TLS identity: a self-signed certificate for 127.0.0.1
// with a new key, made on first use and kept in memory only, so every run
// of the program has its own. The web view trusts exactly this certificate
// for exactly this host; nothing else trusts it. Thread-safe.

#include <string>

#include "common/result.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace app {

// The host the certificate names and the media server listens on.
inline constexpr const char* media_host = "127.0.0.1";

// The certificate in PEM form, or why it could not be made.
[[nodiscard]] common::Result<std::string> media_certificate_pem();

// The server context holding the certificate and its key (TLS 1.2 and
// later); lives for the process. Fails as media_certificate_pem does.
[[nodiscard]] common::Result<SSL_CTX*> media_tls_context();

}  // namespace app
