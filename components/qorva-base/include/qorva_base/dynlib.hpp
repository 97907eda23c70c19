#pragma once
// Libraries opened at their first use instead of at program start.
//
// Every shared library linked into the program is loaded and relocated at every start, even for
// `--version`. A heavy library that only some runs need (the Secret Service, PDF, MIME,
// PostgreSQL, OCR, X11, image codecs, WebAssembly) is opened here, by its soname, the first time a
// run needs it; a missing one is a normal error naming the Debian package that provides it.
//
//     auto lib = qorva_base::LibraryLoader::shared().open({"libsecret-1.so.0", "libsecret-1-0"});
//     if (!lib) return fail(lib.error().display());
//     //  "libsecret-1.so.0 could not be loaded (install the Debian package libsecret-1-0): …"
//     auto lookup = (*lib)->symbol<decltype(secret_password_lookup_sync)>("secret_password_lookup_sync");
//
// A library is opened once per loader and stays loaded for the life of the process (closing
// libraries that register types or threads, as GLib does, is not safe). Failures are not cached:
// a package installed while the program runs is found by the next attempt.
//
// A library named by a path (the program's own modules, `vec0.so`) runs its constructors as the
// user the moment it is opened, so every loader checks it first and refuses one that fails as
// `Unsafe`, without handing it to the dynamic linker: the file is opened once, the folders above
// it checked (`qorva_base::check_owned_path`: the user's or root's, not writable by group or
// others), the file's own owner and mode checked on that descriptor, and the linker given the
// descriptor (`/proc/self/fd/N`), so what it maps is the file that was checked even when the
// name is swapped meanwhile. A path with no file is `Missing`, naming where a copy comes from.
// An anonymous in-memory file of this process (`/proc/self/fd/N` of a `memfd_create`) is the
// program's own bytes and is not checked.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qorva_base {

/// What to open: the soname (as the dynamic linker looks it up) and the Debian package a user
/// installs to get it, or a path (any name with a "/") and where a missing copy comes from.
struct LibrarySpec {
    std::string soname;
    std::string package; ///< named only for a soname
    std::string source = {}; ///< a path's: "copy it from …", added when it is not there
};

/// A library that could not be opened, or a symbol it does not have.
struct LibraryError {
    enum class Kind {
        NotFound,      ///< the dynamic linker could not open it
        MissingSymbol, ///< it has no such symbol
        Unsafe,        ///< a path someone else may have put or changed; not opened
        Missing,       ///< a path where no file is
    };
    Kind kind = Kind::NotFound;
    LibrarySpec library;
    std::string symbol; ///< the missing symbol (MissingSymbol only)
    std::string detail; ///< the dynamic linker's own message; for `Unsafe`, why the path is not trusted

    /// "libfoo.so.1 could not be loaded (install the Debian package libfoo1): <detail>",
    /// "libfoo.so.1 has no symbol foo_open (install a current version of the Debian package libfoo1)"
    /// or, for `Unsafe`, "not loading /opt/q/lib/foo.so: <detail>" (the `UnsafePathError` text).
    /// A library named by its path is named without a package: "/opt/q/lib/foo.so could not be
    /// loaded: <detail>", "/opt/q/lib/foo.so has no symbol foo_open", and for `Missing`
    /// "/opt/q/lib/foo.so is not there: <source>" (or without ": <source>" when it has none).
    [[nodiscard]] std::string display() const;
};

/// An open library. Handles are shared and never closed. A library loaded through a descriptor
/// (`/proc/self/fd/N`) keeps it open while it lives: the linker knows the library by that name,
/// and would hand it out again for another file that got the same number.
class DynamicLibrary {
public:
    DynamicLibrary(LibrarySpec spec, void* handle, int descriptor = -1)
        : m_spec(std::move(spec)), m_handle(handle), m_descriptor(descriptor) {}
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    [[nodiscard]] const LibrarySpec& spec() const { return m_spec; }

    /// The address of `name` in this library or the libraries it depends on.
    [[nodiscard]] std::expected<void*, LibraryError> raw_symbol(const char* name) const;

    /// The symbol as a pointer to `F` (a function type, e.g. `decltype(foo_open)`).
    template <typename F>
    [[nodiscard]] std::expected<F*, LibraryError> symbol(const char* name) const {
        auto address = raw_symbol(name);
        if (!address) return std::unexpected(address.error());
        return reinterpret_cast<F*>(*address);
    }

private:
    LibrarySpec m_spec;
    void* m_handle;
    int m_descriptor;
};

/// Opens libraries by soname, each once. `shared()` is the process-wide loader over dlopen;
/// tests construct their own with an opener that fails or succeeds as they need.
class LibraryLoader {
public:
    /// Returns a handle, or null with the linker's message in `error`. A library named by a
    /// path is given as `/proc/self/fd/N`, the descriptor its checks were made on.
    using Opener = std::function<void*(const std::string& soname, std::string& error)>;

    /// dlopen(soname, RTLD_LAZY | RTLD_LOCAL): functions bind at their first call, as they do for
    /// libraries linked at start, instead of all of them (and their dependencies') at once.
    LibraryLoader();
    explicit LibraryLoader(Opener opener) : m_opener(std::move(opener)) {}

    static LibraryLoader& shared();

    [[nodiscard]] std::expected<std::shared_ptr<const DynamicLibrary>, LibraryError> open(const LibrarySpec& spec);

private:
    Opener m_opener;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<const DynamicLibrary>, std::less<>> m_open;
};

} // namespace qorva_base
