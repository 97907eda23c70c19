#pragma once
// Opening the heavy libraries that only some tool calls need (PDF, MIME, archives, HTML) at the
// first call that needs them, so that a run that never touches them never loads them (private to
// qorva-tools).
//
//     auto lib = shared_library::SharedLibrary::open("libarchive.so.13", "libarchive13");
//     if (!lib) return fail(lib.error());       // "… install the Debian package libarchive13"
//     auto read_new = (*lib)->symbol<decltype(::archive_read_new)>("archive_read_new");
//
// A library is opened once per process, by soname, and never closed; later opens of the same
// soname get the same handle (or the same error). A missing library or symbol is an ordinary
// error value whose text names the Debian package to install. Safe from any thread.
//
// This is the seam to move onto qorva-base's library loader once it exists; callers only see
// `open`, `symbol` and the error texts.

#include <expected>
#include <string>
#include <string_view>

namespace qorva_tools::shared_library {

class SharedLibrary {
public:
    /// The library `soname` (a file name looked up on the loader's path, or an absolute path),
    /// opened with every symbol bound at once. Failure: "{soname} could not be loaded ({reason});
    /// install the Debian package {package}".
    [[nodiscard]] static std::expected<const SharedLibrary*, std::string>
    open(std::string_view soname, std::string_view package);

    /// The address of `name`; failure: "{soname} has no symbol {name}; install the Debian package
    /// {package}".
    [[nodiscard]] std::expected<void*, std::string> raw_symbol(const char* name) const;

    /// `raw_symbol` as a pointer to the function type `F`.
    template <class F>
    [[nodiscard]] std::expected<F*, std::string> symbol(const char* name) const {
        auto address = raw_symbol(name);
        if (!address) return std::unexpected(std::move(address.error()));
        return reinterpret_cast<F*>(*address);
    }

    [[nodiscard]] const std::string& soname() const { return m_soname; }

    SharedLibrary(void* handle, std::string soname, std::string package)
        : m_handle(handle), m_soname(std::move(soname)), m_package(std::move(package)) {}

private:
    void* m_handle;
    std::string m_soname;
    std::string m_package;
};

/// Binds `function` of the library `lib` into the member of the same name of `api`; on failure
/// stores the error in `error` (the first one wins) and leaves the member null.
#define QORVA_BIND_SYMBOL(api, lib, error, function)                                               \
    do {                                                                                           \
        auto bound_ = (lib).template symbol<decltype(::function)>(#function);                      \
        if (bound_)                                                                                \
            (api).function = *bound_;                                                              \
        else if ((error).empty())                                                                  \
            (error) = std::move(bound_.error());                                                   \
    } while (false)

} // namespace qorva_tools::shared_library
