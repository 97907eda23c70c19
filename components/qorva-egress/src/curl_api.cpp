/*
 * Fills a table of libcurl function pointers at run time and shares it read-only. The first load()
 * opens the library, looks up each function by name and runs curl's global initialisation; callers
 * get the table's address only if all three succeed. The outcome is kept either way, so a failed
 * attempt is not retried within the process.
 */
#include "curl_api.hpp"

#include <qorva_base/dynlib.hpp>

#include <cstdlib>

namespace qorva_egress::curl {
namespace {

const qorva_base::LibrarySpec libcurl{"libcurl.so.4", "libcurl4"};

// F is deduced from the slot's pointer type, so the signature comes from Api; nothing here checks
// that the name belongs to it. On failure the slot stays unchanged.
template <class F> std::expected<void, std::string> bind(const qorva_base::DynamicLibrary& lib, F*& slot,
                                                         const char* name) {
    auto symbol = lib.symbol<F>(name);
    if (!symbol) return std::unexpected(symbol.error().display());
    slot = *symbol;
    return {};
}

std::expected<const Api*, std::string> open_and_initialise() {
    auto lib = qorva_base::LibraryLoader::shared().open(libcurl);
    if (!lib) return std::unexpected(lib.error().display());
    // Static, because the returned pointer must outlive this call.
    static Api api{};
    const auto& l = **lib;
    // The braced list is evaluated in full before the loop starts: each lookup runs even if an
    // earlier one failed, and the first error in list order is returned.
    for (auto bound : {bind(l, api.global_init, "curl_global_init"), bind(l, api.easy_init, "curl_easy_init"),
                       bind(l, api.easy_setopt, "curl_easy_setopt"), bind(l, api.easy_cleanup, "curl_easy_cleanup"),
                       bind(l, api.easy_pause, "curl_easy_pause"), bind(l, api.easy_strerror, "curl_easy_strerror"),
                       bind(l, api.easy_getinfo, "curl_easy_getinfo"),
                       bind(l, api.free, "curl_free"), bind(l, api.multi_init, "curl_multi_init"),
                       bind(l, api.multi_add_handle, "curl_multi_add_handle"),
                       bind(l, api.multi_remove_handle, "curl_multi_remove_handle"),
                       bind(l, api.multi_cleanup, "curl_multi_cleanup"),
                       bind(l, api.multi_info_read, "curl_multi_info_read"),
                       bind(l, api.multi_perform, "curl_multi_perform"), bind(l, api.multi_poll, "curl_multi_poll"),
                       bind(l, api.multi_timeout, "curl_multi_timeout"),
                       bind(l, api.multi_wakeup, "curl_multi_wakeup"), bind(l, api.slist_append, "curl_slist_append"),
                       bind(l, api.slist_free_all, "curl_slist_free_all"), bind(l, api.url, "curl_url"),
                       bind(l, api.url_cleanup, "curl_url_cleanup"), bind(l, api.url_get, "curl_url_get"),
                       bind(l, api.url_set, "curl_url_set"), bind(l, api.url_strerror, "curl_url_strerror")}) {
        if (!bound) return std::unexpected(bound.error());
    }
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return std::unexpected(std::string("libcurl could not be initialised"));
    }
    return &api;
}

} // namespace

const std::expected<const Api*, std::string>& load() {
    // Magic statics: concurrent first callers wait for the one attempt.
    static const std::expected<const Api*, std::string> loaded = open_and_initialise();
    return loaded;
}

// Goes through load(), so an early call opens the library itself and aborts only if that fails.
const Api& calls() {
    const auto& loaded = load();
    // Reaching here without a loaded library is a defect of this component, not an input error.
    if (!loaded) std::abort();
    return **loaded;
}

} // namespace qorva_egress::curl
