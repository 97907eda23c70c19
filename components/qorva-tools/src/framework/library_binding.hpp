#pragma once
// Binding the functions of a library opened at first use (qorva_base::LibraryLoader) into a
// table of pointers, for the tools over PDF, MIME, HTML and archive libraries (private to
// qorva-tools).
//
//     struct Libarchive { decltype(&::archive_read_new) archive_read_new = nullptr; };
//     auto api = library_binding::load<Libarchive>({"libarchive.so.13", "libarchive13"},
//         [](Libarchive& api, const qorva_base::DynamicLibrary& lib, std::string& error) {
//             QORVA_BIND_SYMBOL(api, lib, error, archive_read_new);
//         });
//     if (!api) return fail(api.error());   // "libarchive.so.13 could not be loaded (install …"
//
// The table is built once, at the first call that succeeds, and shared by every thread after;
// a failure is returned as its text and tried again at the next call, so a package installed
// while the program runs is found.

#include <expected>
#include <mutex>
#include <optional>
#include <qorva_base/dynlib.hpp>
#include <string>

namespace qorva_tools::library_binding {

/// One table per call site (`Bind` is the call site's own lambda).
template <class Api, class Bind>
[[nodiscard]] std::expected<const Api*, std::string> load(const qorva_base::LibrarySpec& spec,
                                                          Bind&& bind) {
    static std::mutex mutex;
    static std::optional<Api> loaded;
    std::lock_guard lock(mutex);
    if (loaded) return &*loaded;
    auto library = qorva_base::LibraryLoader::shared().open(spec);
    if (!library) return std::unexpected(library.error().display());
    Api api;
    std::string error;
    bind(api, **library, error);
    if (!error.empty()) return std::unexpected(std::move(error));
    loaded = std::move(api);
    return &*loaded;
}

/// Binds `function` of the library `lib` into the member of the same name of `api`; the first
/// missing symbol's text goes into `error`.
#define QORVA_BIND_SYMBOL(api, lib, error, function)                                               \
    do {                                                                                           \
        auto bound_ = (lib).template symbol<decltype(::function)>(#function);                      \
        if (bound_)                                                                                \
            (api).function = *bound_;                                                              \
        else if ((error).empty())                                                                  \
            (error) = bound_.error().display();                                                    \
    } while (false)

} // namespace qorva_tools::library_binding
