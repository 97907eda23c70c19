#pragma once
// The certificate authority with which the browser's proxy opens the browser's encrypted
// connections, so that what they carry (each request's path and query, a WebSocket's URL) is
// judged as a plain request is.
//
//     auto authority = qorva_browser::InterceptionAuthority::create();
//     // Chromium: --ignore-certificate-errors-spki-list=<(*authority)->spki_sha256()>
//     SSL_CTX* context = (*authority)->server_context("shop.example");   // leaf for that host
//
// One authority is made per helper run, in memory only: an EC P-256 key that is never written
// anywhere, a self-signed CA certificate valid for a few days, and per host a leaf certificate
// (SAN = the host, cached for the run) that it signs. Only the browser the helper starts trusts it,
// by the hash of its public key on Chromium's command line; no trust store learns of it.
//
// Each server context offers only "http/1.1" in ALPN, so that the browser speaks HTTP/1.1 (and
// WebSockets over it) inside, which the proxy can read; a client that offers ALPN without it is
// refused in the handshake.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct evp_pkey_st;
struct x509_st;

namespace qorva_browser {

class InterceptionAuthority {
public:
    /// A fresh key and CA certificate; the OpenSSL error otherwise.
    [[nodiscard]] static std::expected<std::shared_ptr<InterceptionAuthority>, std::string> create();
    ~InterceptionAuthority();
    InterceptionAuthority(const InterceptionAuthority&) = delete;
    InterceptionAuthority& operator=(const InterceptionAuthority&) = delete;

    /// Base64 of the SHA-256 of the CA certificate's SubjectPublicKeyInfo, as Chromium's
    /// --ignore-certificate-errors-spki-list takes it.
    [[nodiscard]] const std::string& spki_sha256() const { return m_spki_sha256; }
    /// The CA certificate in PEM, for clients (tests) that trust it by file.
    [[nodiscard]] const std::string& certificate_pem() const { return m_certificate_pem; }

    /// A TLS server context that presents a leaf for `host` (a name or an address literal, without
    /// brackets) followed by the CA certificate; made once per host and kept for the run. The
    /// context belongs to the authority. The OpenSSL error when the leaf cannot be made, and an
    /// error past 10000 hosts in a run.
    [[nodiscard]] std::expected<ssl_ctx_st*, std::string> server_context(std::string_view host);

private:
    InterceptionAuthority() = default;

    evp_pkey_st* m_key = nullptr;
    /// One key for the run's leaf certificates, apart from the CA's.
    evp_pkey_st* m_leaf_key = nullptr;
    x509_st* m_certificate = nullptr;
    std::string m_spki_sha256;
    std::string m_certificate_pem;
    std::mutex m_mutex;
    std::map<std::string, ssl_ctx_st*> m_contexts;
};

/// The reason of the most recent OpenSSL error of this thread (and clears the queue); `fallback`
/// when there is none.
[[nodiscard]] std::string openssl_error(std::string_view fallback);

} // namespace qorva_browser
