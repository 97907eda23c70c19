// The program's calls into the shared libraries only some runs use, bound at the first call
// instead of at every start.
//
// glibc loaded and relocated every library linked at start for every run, `--version` included:
// OpenSSL (thousands of symbols bound at once, as Debian builds it) for TLS of the mail channel
// and the WebSocket client and for the AWS and Google request signatures; libpsl and libidn2
// (with libunistring under them) for the egress guard's checks of names outside the machine;
// md4c for the terminal UI's Markdown. These definitions stand in for the functions the program
// uses: each opens its library at its first call and passes on to the library's own. libcurl,
// opened for the first request, links OpenSSL, libpsl and libidn2 itself; the process still holds
// one copy of each.
//
// The definitions are hidden: they bind the program's own calls only, never a library's (were
// they exported, libcurl's own calls would come through them). A function the program starts to
// use without a definition here comes from the library linked at start again (quorvel-core links
// with --as-needed): slower to start, never wrong.

#include <qorva_base/dynlib.hpp>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The hash and MAC calls of the request signatures are the ones OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
// Hidden, as every definition below: libpsl's and libidn2's headers would mark them exported.
#define PSL_API
#define _IDN2_API
#pragma GCC visibility push(hidden)
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <idn2.h>
#include <libpsl.h>
#include <md4c.h>
#pragma GCC visibility pop

namespace {

// Sonames and packages as plain text: a library's description is made at its first call, not
// among the program's static initialisers.
struct Library {
    const char* soname;
    const char* package;
};
constexpr Library kCrypto{"libcrypto.so.3", "libssl3"};
constexpr Library kSsl{"libssl.so.3", "libssl3"};
constexpr Library kPsl{"libpsl.so.5", "libpsl5"};
constexpr Library kIdn2{"libidn2.so.0", "libidn2-0"};
constexpr Library kMd4c{"libmd4c.so.0", "libmd4c0"};

/// As the dynamic loader ends a program whose library is missing at start.
[[noreturn]] void cannot_continue(const qorva_base::LibraryError& error) {
    const std::string line = "quorvel-core: " + error.display() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(127);
}

template <typename F>
F* bind(const Library& library, const char* name) {
    auto opened = qorva_base::LibraryLoader::shared().open({library.soname, library.package});
    if (!opened) cannot_continue(opened.error());
    auto function = (*opened)->symbol<F>(name);
    if (!function) cannot_continue(function.error());
    return *function;
}

/// Whether the process holds libcrypto already (libcurl brings it too). A thread's error queue
/// and OpenSSL state exist only once it has: before, there is nothing to read or free, and no
/// reason to load the library for it.
bool crypto_loaded() {
    void* handle = dlopen(kCrypto.soname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

} // namespace

#define QORVA_FORWARD(library, name, ...)                                                          \
    static auto* const real = bind<decltype(name)>(library, #name);                               \
    return real(__VA_ARGS__)

extern "C" {

// --- libcrypto -----------------------------------------------------------------------------------

long BIO_ctrl(BIO* bp, int cmd, long larg, void* parg) { QORVA_FORWARD(kCrypto, BIO_ctrl, bp, cmd, larg, parg); }
size_t BIO_ctrl_pending(BIO* b) { QORVA_FORWARD(kCrypto, BIO_ctrl_pending, b); }
int BIO_free(BIO* a) { QORVA_FORWARD(kCrypto, BIO_free, a); }
int BIO_new_bio_pair(BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2) {
    QORVA_FORWARD(kCrypto, BIO_new_bio_pair, bio1, writebuf1, bio2, writebuf2);
}
BIO* BIO_new_mem_buf(const void* buf, int len) { QORVA_FORWARD(kCrypto, BIO_new_mem_buf, buf, len); }
int BIO_read(BIO* b, void* data, int dlen) { QORVA_FORWARD(kCrypto, BIO_read, b, data, dlen); }
int BIO_write(BIO* b, const void* data, int dlen) { QORVA_FORWARD(kCrypto, BIO_write, b, data, dlen); }
void CRYPTO_free(void* ptr, const char* file, int line) { QORVA_FORWARD(kCrypto, CRYPTO_free, ptr, file, line); }

void ERR_clear_error(void) {
    if (!crypto_loaded()) return;
    QORVA_FORWARD(kCrypto, ERR_clear_error);
}
unsigned long ERR_get_error(void) {
    if (!crypto_loaded()) return 0;
    QORVA_FORWARD(kCrypto, ERR_get_error);
}
void ERR_error_string_n(unsigned long e, char* buf, size_t len) {
    QORVA_FORWARD(kCrypto, ERR_error_string_n, e, buf, len);
}
const char* ERR_lib_error_string(unsigned long e) { QORVA_FORWARD(kCrypto, ERR_lib_error_string, e); }
const char* ERR_reason_error_string(unsigned long e) { QORVA_FORWARD(kCrypto, ERR_reason_error_string, e); }

int EVP_DigestSign(EVP_MD_CTX* ctx, unsigned char* sigret, size_t* siglen, const unsigned char* tbs,
                   size_t tbslen) {
    QORVA_FORWARD(kCrypto, EVP_DigestSign, ctx, sigret, siglen, tbs, tbslen);
}
int EVP_DigestSignInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey) {
    QORVA_FORWARD(kCrypto, EVP_DigestSignInit, ctx, pctx, type, e, pkey);
}
void EVP_MD_CTX_free(EVP_MD_CTX* ctx) { QORVA_FORWARD(kCrypto, EVP_MD_CTX_free, ctx); }
EVP_MD_CTX* EVP_MD_CTX_new(void) { QORVA_FORWARD(kCrypto, EVP_MD_CTX_new); }
void EVP_PKEY_free(EVP_PKEY* pkey) { QORVA_FORWARD(kCrypto, EVP_PKEY_free, pkey); }
int EVP_PKEY_get_base_id(const EVP_PKEY* pkey) { QORVA_FORWARD(kCrypto, EVP_PKEY_get_base_id, pkey); }
const EVP_MD* EVP_sha256(void) { QORVA_FORWARD(kCrypto, EVP_sha256); }
unsigned char* HMAC(const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data,
                    size_t data_len, unsigned char* md, unsigned int* md_len) {
    QORVA_FORWARD(kCrypto, HMAC, evp_md, key, key_len, data, data_len, md, md_len);
}
unsigned char* SHA256(const unsigned char* d, size_t n, unsigned char* md) { QORVA_FORWARD(kCrypto, SHA256, d, n, md); }

void OPENSSL_thread_stop(void) {
    if (!crypto_loaded()) return;
    QORVA_FORWARD(kCrypto, OPENSSL_thread_stop);
}

EVP_PKEY* PEM_read_bio_PrivateKey(BIO* out, EVP_PKEY** x, pem_password_cb* cb, void* u) {
    QORVA_FORWARD(kCrypto, PEM_read_bio_PrivateKey, out, x, cb, u);
}

X509* X509_STORE_CTX_get_current_cert(const X509_STORE_CTX* ctx) {
    QORVA_FORWARD(kCrypto, X509_STORE_CTX_get_current_cert, ctx);
}
int X509_STORE_CTX_get_error_depth(const X509_STORE_CTX* ctx) {
    QORVA_FORWARD(kCrypto, X509_STORE_CTX_get_error_depth, ctx);
}
void* X509_STORE_CTX_get_ex_data(const X509_STORE_CTX* ctx, int idx) {
    QORVA_FORWARD(kCrypto, X509_STORE_CTX_get_ex_data, ctx, idx);
}
int X509_VERIFY_PARAM_set1_ip_asc(X509_VERIFY_PARAM* param, const char* ipasc) {
    QORVA_FORWARD(kCrypto, X509_VERIFY_PARAM_set1_ip_asc, param, ipasc);
}
int X509_check_host(X509* x, const char* chk, size_t chklen, unsigned int flags, char** peername) {
    QORVA_FORWARD(kCrypto, X509_check_host, x, chk, chklen, flags, peername);
}
int X509_check_ip_asc(X509* x, const char* ipasc, unsigned int flags) {
    QORVA_FORWARD(kCrypto, X509_check_ip_asc, x, ipasc, flags);
}
const char* X509_verify_cert_error_string(long n) { QORVA_FORWARD(kCrypto, X509_verify_cert_error_string, n); }

// --- libssl --------------------------------------------------------------------------------------

long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) { QORVA_FORWARD(kSsl, SSL_CTX_ctrl, ctx, cmd, larg, parg); }
void SSL_CTX_free(SSL_CTX* ctx) { QORVA_FORWARD(kSsl, SSL_CTX_free, ctx); }
void* SSL_CTX_get_default_passwd_cb_userdata(SSL_CTX* ctx) {
    QORVA_FORWARD(kSsl, SSL_CTX_get_default_passwd_cb_userdata, ctx);
}
void* SSL_CTX_get_ex_data(const SSL_CTX* ssl, int idx) { QORVA_FORWARD(kSsl, SSL_CTX_get_ex_data, ssl, idx); }
SSL_verify_cb SSL_CTX_get_verify_callback(const SSL_CTX* ctx) { QORVA_FORWARD(kSsl, SSL_CTX_get_verify_callback, ctx); }
int SSL_CTX_load_verify_locations(SSL_CTX* ctx, const char* CAfile, const char* CApath) {
    QORVA_FORWARD(kSsl, SSL_CTX_load_verify_locations, ctx, CAfile, CApath);
}
SSL_CTX* SSL_CTX_new(const SSL_METHOD* meth) { QORVA_FORWARD(kSsl, SSL_CTX_new, meth); }
void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* u) {
    QORVA_FORWARD(kSsl, SSL_CTX_set_default_passwd_cb_userdata, ctx, u);
}
int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) { QORVA_FORWARD(kSsl, SSL_CTX_set_default_verify_paths, ctx); }
int SSL_CTX_set_ex_data(SSL_CTX* ssl, int idx, void* data) { QORVA_FORWARD(kSsl, SSL_CTX_set_ex_data, ssl, idx, data); }
uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t op) { QORVA_FORWARD(kSsl, SSL_CTX_set_options, ctx, op); }
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
    QORVA_FORWARD(kSsl, SSL_CTX_set_verify, ctx, mode, callback);
}
int SSL_accept(SSL* ssl) { QORVA_FORWARD(kSsl, SSL_accept, ssl); }
int SSL_connect(SSL* ssl) { QORVA_FORWARD(kSsl, SSL_connect, ssl); }
long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg) { QORVA_FORWARD(kSsl, SSL_ctrl, ssl, cmd, larg, parg); }
void SSL_free(SSL* ssl) { QORVA_FORWARD(kSsl, SSL_free, ssl); }
X509_VERIFY_PARAM* SSL_get0_param(SSL* ssl) { QORVA_FORWARD(kSsl, SSL_get0_param, ssl); }
int SSL_get_error(const SSL* s, int ret_code) { QORVA_FORWARD(kSsl, SSL_get_error, s, ret_code); }
void* SSL_get_ex_data(const SSL* ssl, int idx) { QORVA_FORWARD(kSsl, SSL_get_ex_data, ssl, idx); }
int SSL_get_ex_data_X509_STORE_CTX_idx(void) { QORVA_FORWARD(kSsl, SSL_get_ex_data_X509_STORE_CTX_idx); }
int SSL_get_shutdown(const SSL* ssl) { QORVA_FORWARD(kSsl, SSL_get_shutdown, ssl); }
int SSL_get_verify_mode(const SSL* s) { QORVA_FORWARD(kSsl, SSL_get_verify_mode, s); }
long SSL_get_verify_result(const SSL* ssl) { QORVA_FORWARD(kSsl, SSL_get_verify_result, ssl); }
SSL* SSL_new(SSL_CTX* ctx) { QORVA_FORWARD(kSsl, SSL_new, ctx); }
int SSL_read(SSL* ssl, void* buf, int num) { QORVA_FORWARD(kSsl, SSL_read, ssl, buf, num); }
int SSL_set1_host(SSL* s, const char* hostname) { QORVA_FORWARD(kSsl, SSL_set1_host, s, hostname); }
void SSL_set_bio(SSL* s, BIO* rbio, BIO* wbio) { QORVA_FORWARD(kSsl, SSL_set_bio, s, rbio, wbio); }
int SSL_set_ex_data(SSL* ssl, int idx, void* data) { QORVA_FORWARD(kSsl, SSL_set_ex_data, ssl, idx, data); }
int SSL_set_fd(SSL* s, int fd) { QORVA_FORWARD(kSsl, SSL_set_fd, s, fd); }
void SSL_set_verify(SSL* s, int mode, SSL_verify_cb callback) { QORVA_FORWARD(kSsl, SSL_set_verify, s, mode, callback); }
int SSL_shutdown(SSL* s) { QORVA_FORWARD(kSsl, SSL_shutdown, s); }
int SSL_write(SSL* ssl, const void* buf, int num) { QORVA_FORWARD(kSsl, SSL_write, ssl, buf, num); }
const SSL_METHOD* TLS_client_method(void) { QORVA_FORWARD(kSsl, TLS_client_method); }
// Named by Boost.Asio's context for its other methods, which builds without optimisation keep.
const SSL_METHOD* TLS_method(void) { QORVA_FORWARD(kSsl, TLS_method); }
const SSL_METHOD* TLS_server_method(void) { QORVA_FORWARD(kSsl, TLS_server_method); }

// --- libpsl, libidn2, md4c ---------------------------------------------------------------------

const psl_ctx_t* psl_builtin(void) { QORVA_FORWARD(kPsl, psl_builtin); }
psl_ctx_t* psl_latest(const char* fname) { QORVA_FORWARD(kPsl, psl_latest, fname); }
const char* psl_registrable_domain(const psl_ctx_t* psl, const char* domain) {
    QORVA_FORWARD(kPsl, psl_registrable_domain, psl, domain);
}

int idn2_to_ascii_8z(const char* input, char** output, int flags) {
    QORVA_FORWARD(kIdn2, idn2_to_ascii_8z, input, output, flags);
}
void idn2_free(void* ptr) { QORVA_FORWARD(kIdn2, idn2_free, ptr); }

int md_parse(const MD_CHAR* text, MD_SIZE size, const MD_PARSER* parser, void* userdata) {
    QORVA_FORWARD(kMd4c, md_parse, text, size, parser, userdata);
}

} // extern "C"
