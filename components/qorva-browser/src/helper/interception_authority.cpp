#include <qorva_browser/helper/interception_authority.hpp>

#include <qorva_egress/address_guard.hpp>

#include <fmt/format.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>

namespace qorva_browser {

namespace {

/// How long the run's certificates are valid: long enough for any run, short enough that a copy
/// of one is worth little. They start an hour back so that a clock a little behind accepts them.
constexpr long validity_seconds = 4L * 24 * 3600;
constexpr long backdate_seconds = 3600;

constexpr std::size_t max_hosts = 10000;

constexpr std::string_view ca_name = "quorvel browser proxy (this run only)";

EVP_PKEY* new_p256_key() {
    return EVP_EC_gen("P-256");
}

bool set_random_serial(X509* certificate) {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return false;
    bytes[0] &= 0x7f; // a positive serial number
    BIGNUM* number = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
    if (number == nullptr) return false;
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(number, nullptr);
    BN_free(number);
    if (serial == nullptr) return false;
    const bool set = X509_set_serialNumber(certificate, serial) == 1;
    ASN1_INTEGER_free(serial);
    return set;
}

bool add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

/// A version-3 certificate for `subject_key` named `common_name`, without extensions or signature.
X509* new_certificate(EVP_PKEY* subject_key, std::string_view common_name, X509_NAME* issuer_name) {
    X509* certificate = X509_new();
    if (certificate == nullptr) return nullptr;
    X509_NAME* name = X509_NAME_new();
    const std::string cn(common_name.substr(0, 64));
    const bool ok = X509_set_version(certificate, 2) == 1 && set_random_serial(certificate) &&
                    X509_gmtime_adj(X509_getm_notBefore(certificate), -backdate_seconds) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(certificate), validity_seconds) != nullptr &&
                    X509_set_pubkey(certificate, subject_key) == 1 && name != nullptr &&
                    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                               -1, -1, 0) == 1 &&
                    X509_set_subject_name(certificate, name) == 1 &&
                    X509_set_issuer_name(certificate, issuer_name != nullptr ? issuer_name : name) == 1;
    X509_NAME_free(name);
    if (!ok) {
        X509_free(certificate);
        return nullptr;
    }
    return certificate;
}

std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

/// Picks "http/1.1" from what the client offers; a client that offers ALPN without it is
/// refused, since nothing else inside could be read.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                  unsigned int in_length, void*) {
    static constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    unsigned char selected_length = 0;
    if (SSL_select_next_proto(&selected, &selected_length, http11, sizeof http11, in, in_length) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    *out_length = selected_length;
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

std::string openssl_error(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

std::expected<std::shared_ptr<InterceptionAuthority>, std::string> InterceptionAuthority::create() {
    std::shared_ptr<InterceptionAuthority> authority(new InterceptionAuthority());
    authority->m_key = new_p256_key();
    authority->m_leaf_key = new_p256_key();
    if (authority->m_key == nullptr || authority->m_leaf_key == nullptr) {
        return std::unexpected("cannot make a key for the browser's proxy: " + openssl_error("EC key generation failed"));
    }
    X509* ca = new_certificate(authority->m_key, ca_name, nullptr);
    authority->m_certificate = ca;
    if (ca == nullptr || !add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
        !add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_extension(ca, ca, NID_subject_key_identifier, "hash") ||
        X509_sign(ca, authority->m_key, EVP_sha256()) == 0) {
        return std::unexpected("cannot make the browser proxy's certificate: " + openssl_error("signing failed"));
    }

    unsigned char* spki = nullptr;
    const int spki_length = i2d_PUBKEY(authority->m_key, &spki);
    if (spki_length <= 0) return std::unexpected("cannot encode the proxy's public key: " + openssl_error("i2d_PUBKEY"));
    std::array<unsigned char, 32> digest{};
    SHA256(spki, static_cast<std::size_t>(spki_length), digest.data());
    OPENSSL_free(spki);
    authority->m_spki_sha256 = base64(digest.data(), digest.size());

    BIO* pem = BIO_new(BIO_s_mem());
    if (pem == nullptr || PEM_write_bio_X509(pem, ca) != 1) {
        BIO_free(pem);
        return std::unexpected("cannot write the proxy's certificate: " + openssl_error("PEM"));
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(pem, &data);
    authority->m_certificate_pem.assign(data, static_cast<std::size_t>(size));
    BIO_free(pem);
    return authority;
}

InterceptionAuthority::~InterceptionAuthority() {
    for (auto& [host, context] : m_contexts) SSL_CTX_free(context);
    X509_free(m_certificate);
    EVP_PKEY_free(m_leaf_key);
    EVP_PKEY_free(m_key);
}

std::expected<ssl_ctx_st*, std::string> InterceptionAuthority::server_context(std::string_view host) {
    const std::string key(host);
    std::lock_guard lock(m_mutex);
    if (auto it = m_contexts.find(key); it != m_contexts.end()) return it->second;
    if (host.empty() || host.size() > 253) return std::unexpected(fmt::format("no certificate for host `{}`", host));
    // Contexts are handed out by pointer and so are never dropped; a run that names more hosts
    // than this is refused new ones rather than growing without end.
    if (m_contexts.size() >= max_hosts) {
        return std::unexpected(fmt::format("no certificate for {}: the run has made {} already", host, max_hosts));
    }

    const bool literal = qorva_egress::IpAddress::parse(host).has_value();
    X509* leaf = new_certificate(m_leaf_key, host, X509_get_subject_name(m_certificate));
    const bool made = leaf != nullptr &&
                      add_extension(leaf, m_certificate, NID_subject_alt_name, (literal ? "IP:" : "DNS:") + key) &&
                      add_extension(leaf, m_certificate, NID_basic_constraints, "critical,CA:FALSE") &&
                      add_extension(leaf, m_certificate, NID_key_usage, "critical,digitalSignature") &&
                      add_extension(leaf, m_certificate, NID_ext_key_usage, "serverAuth") &&
                      add_extension(leaf, m_certificate, NID_authority_key_identifier, "keyid:always") &&
                      X509_sign(leaf, m_key, EVP_sha256()) != 0;
    SSL_CTX* context = made ? SSL_CTX_new(TLS_server_method()) : nullptr;
    // The chain carries the CA certificate, whose key hash is what the browser was told to trust.
    const bool ready = context != nullptr && SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
                       SSL_CTX_use_certificate(context, leaf) == 1 && SSL_CTX_use_PrivateKey(context, m_leaf_key) == 1 &&
                       SSL_CTX_add1_chain_cert(context, m_certificate) == 1 && SSL_CTX_check_private_key(context) == 1;
    X509_free(leaf);
    if (!ready) {
        SSL_CTX_free(context);
        return std::unexpected(fmt::format("cannot make a certificate for {}: {}", host, openssl_error("OpenSSL failed")));
    }
    SSL_CTX_set_alpn_select_cb(context, select_http11, nullptr);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    m_contexts.emplace(key, context);
    return context;
}

} // namespace qorva_browser
