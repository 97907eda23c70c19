#pragma once
// libcurl, opened at the first request or URL parse rather than at program start.
//
// libcurl brings some fourteen libraries with it (TLS, Kerberos, LDAP, SSH, HTTP/2, brotli, …);
// loading and relocating them was about half of the program's start-up time, and runs such as
// `--version` or `--replay` never touch the network. Every libcurl call of this component goes
// through the table below, so this one file decides when the library is loaded.
//
//     auto calls = qorva_egress::curl::load();        // once; cheap afterwards
//     if (!calls) return fail(*calls.error());         // names the Debian package
//     CURL* easy = (*calls)->easy_init();
//
// The header gives the types and constants; no libcurl symbol is linked.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace qorva_egress::curl {

/// The libcurl calls this component makes.
struct Api {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    void (*easy_cleanup)(CURL* handle);
    CURLcode (*easy_pause)(CURL* handle, int bitmask);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    const char* (*easy_strerror)(CURLcode code);
    void (*free)(void* pointer);
    CURLM* (*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
    CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
    CURLMcode (*multi_cleanup)(CURLM* multi);
    CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
    CURLMcode (*multi_perform)(CURLM* multi, int* running);
    CURLMcode (*multi_poll)(CURLM* multi, struct curl_waitfd extra[], unsigned int count, int timeout_ms,
                            int* numfds);
    CURLMcode (*multi_timeout)(CURLM* multi, long* milliseconds);
    CURLMcode (*multi_wakeup)(CURLM* multi);
    struct curl_slist* (*slist_append)(struct curl_slist* list, const char* text);
    void (*slist_free_all)(struct curl_slist* list);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU* handle);
    CURLUcode (*url_get)(const CURLU* handle, CURLUPart part, char** value, unsigned int flags);
    CURLUcode (*url_set)(CURLU* handle, CURLUPart part, const char* value, unsigned int flags);
    const char* (*url_strerror)(CURLUcode code);
};

/// Opens libcurl and runs its global initialisation, the first time; afterwards the same answer.
/// The error is the text to report: the library or a call missing, with the Debian package that
/// provides it, or the initialisation failing.
[[nodiscard]] const std::expected<const Api*, std::string>& load();

/// The calls, for code that runs only after `load()` succeeded (a parsed URL, a configured
/// transfer). Never null there.
[[nodiscard]] const Api& calls();

} // namespace qorva_egress::curl
