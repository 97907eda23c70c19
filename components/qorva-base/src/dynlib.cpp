/*
 * Loads shared libraries at run time and reports failures as values that can be shown to the user.
 * LibraryLoader::open looks in its table of open libraries first. A name with a slash is then
 * opened and checked as a file before the linker gets that descriptor, while a bare soname or an
 * in-memory file goes straight to the opener. The resulting DynamicLibrary is shared between
 * callers, who look symbols up through raw_symbol.
 */
#include <qorva_base/dynlib.hpp>

#include <qorva_base/owned_path.hpp>

#include <qorva_base/fs.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace qorva_base {

namespace {

/// Whether `name` is a descriptor of this process for an anonymous in-memory file.
bool is_own_memory_file(const std::string& name) {
    // The kernel shows such a descriptor as a link to "/memfd:" and a name. If the link cannot be
    // read the answer is false, and the name takes the route of an ordinary path with its checks.
    if (!name.starts_with("/proc/self/fd/")) return false;
    std::error_code error;
    const auto target = std::filesystem::read_symlink(name, error);
    return !error && target.native().starts_with("/memfd:");
}

// The same rule dlopen uses: a name with a slash is a path, one without is searched for in the
// library folders.
bool named_by_path(const std::string& name) { return name.find('/') != std::string::npos; }

/// A descriptor closed when it goes.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

// The package hint is given only for bare sonames, since a library named by path is not looked up
// among the installed ones.
std::string LibraryError::display() const {
    const bool path = named_by_path(library.soname);
    switch (kind) {
    case Kind::Unsafe: return fmt::format("not loading {}: {}", library.soname, detail);
    case Kind::Missing:
        return library.source.empty() ? fmt::format("{} is not there", library.soname)
                                      : fmt::format("{} is not there: {}", library.soname, library.source);
    case Kind::MissingSymbol:
        if (path) return fmt::format("{} has no symbol {}", library.soname, symbol);
        return fmt::format("{} has no symbol {} (install a current version of the Debian package {})",
                           library.soname, symbol, library.package);
    case Kind::NotFound: break;
    }
    if (path) return fmt::format("{} could not be loaded: {}", library.soname, detail);
    return fmt::format("{} could not be loaded (install the Debian package {}): {}", library.soname,
                       library.package, detail);
}

// Closes the descriptor only; the library is not unloaded here, so addresses from raw_symbol do
// not lose their mapping through this destructor.
DynamicLibrary::~DynamicLibrary() {
    if (m_descriptor >= 0) ::close(m_descriptor);
}

// The first dlerror call discards an older error, so that the text read after dlsym belongs to
// this lookup. A symbol whose address is null counts as missing too, with an empty detail if
// dlerror has nothing to say.
std::expected<void*, LibraryError> DynamicLibrary::raw_symbol(const char* name) const {
    dlerror();
    void* address = dlsym(m_handle, name);
    if (address == nullptr) {
        const char* why = dlerror();
        return std::unexpected(
            LibraryError{LibraryError::Kind::MissingSymbol, m_spec, name, why != nullptr ? why : ""});
    }
    return address;
}

LibraryLoader::LibraryLoader()
    : m_opener([](const std::string& soname, std::string& error) -> void* {
          // dlerror's buffer is per thread, so reading it right after the call is safe.
          void* handle = dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
          if (handle == nullptr) {
              const char* why = dlerror();
              error = why != nullptr ? why : "unknown error";
          }
          return handle;
      }) {}

LibraryLoader& LibraryLoader::shared() {
    static LibraryLoader loader;
    return loader;
}

namespace {

/// A library the linker opened, and the descriptor it was given it by (or -1).
struct Opened {
    void* handle = nullptr;
    int descriptor = -1;
};

/// The file at `spec`'s path, opened once, checked on that descriptor and handed to the linker
/// as `/proc/self/fd/N`.
std::expected<Opened, LibraryError> open_checked_file(const LibrarySpec& spec, const LibraryLoader::Opener& opener) {
    using Kind = LibraryError::Kind;
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer; the
    // regular-file test below then refuses it.
    Descriptor file{::open(spec.soname.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) {
        // Saved at once, because building the error value may change errno.
        const int why = errno;
        if (why == ENOENT) return std::unexpected(LibraryError{Kind::Missing, spec, "", ""});
        return std::unexpected(
            LibraryError{Kind::NotFound, spec, "", io_error_display(std::error_code(why, std::generic_category()))});
    }
    // The folders above and the links on the way, then the file that was opened.
    if (auto safe = check_owned_path(spec.soname); !safe)
        return std::unexpected(LibraryError{Kind::Unsafe, spec, "", safe.error().display()});
    if (auto safe = check_owned_descriptor(file.fd, spec.soname); !safe)
        return std::unexpected(LibraryError{Kind::Unsafe, spec, "", safe.error().display()});
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected(LibraryError{Kind::Unsafe, spec, "", "it is not a regular file"});
    // Going through the descriptor makes the linker read the very file that was checked, even if
    // the path has come to name another one since.
    const std::string through = fmt::format("/proc/self/fd/{}", file.fd);
    std::string error;
    void* handle = opener(through, error);
    // The search resumes after the inserted soname, so the loop ends even when the soname itself
    // contains the descriptor path.
    if (handle == nullptr) {
        // The linker's words name the file by its path, as the user knows it.
        for (auto at = error.find(through); at != std::string::npos; at = error.find(through, at + spec.soname.size()))
            error.replace(at, through.size(), spec.soname);
        return std::unexpected(LibraryError{Kind::NotFound, spec, "", std::move(error)});
    }
    // The exchange leaves -1 behind, so the local guard does not close the descriptor that the
    // library now owns. It must stay open: the linker remembers the library as "/proc/self/fd/N",
    // and if N were reused for another file, dlopen could take that for the library already
    // loaded.
    return Opened{handle, std::exchange(file.fd, -1)};
}

} // namespace

// The lock is held through the whole load, so threads asking for one soname load it once. Only
// successes are stored, so a failed open is tried again on the next call. The soname alone is the
// key: a later spec that differs elsewhere still gets the library opened first.
std::expected<std::shared_ptr<const DynamicLibrary>, LibraryError> LibraryLoader::open(const LibrarySpec& spec) {
    std::lock_guard lock(m_mutex);
    if (auto found = m_open.find(spec.soname); found != m_open.end()) return found->second;
    std::expected<Opened, LibraryError> opened;
    if (named_by_path(spec.soname) && !is_own_memory_file(spec.soname)) {
        opened = open_checked_file(spec, m_opener);
    } else {
        std::string error;
        void* handle = m_opener(spec.soname, error);
        if (handle == nullptr) {
            opened = std::unexpected(LibraryError{LibraryError::Kind::NotFound, spec, "", std::move(error)});
        } else {
            // No descriptor is taken over here; that of an in-memory file stays with whoever made
            // it.
            opened = Opened{handle, -1};
        }
    }
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto library = std::make_shared<const DynamicLibrary>(spec, opened->handle, opened->descriptor);
    // The table's own reference keeps the library object alive after callers have dropped theirs.
    m_open.emplace(spec.soname, library);
    return library;
}

} // namespace qorva_base
