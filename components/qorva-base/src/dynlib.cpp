#include <qorva_base/dynlib.hpp>

#include <qorva_base/owned_path.hpp>

#include <dlfcn.h>

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace qorva_base {

namespace {

/// Whether `name` is a descriptor of this process for an anonymous in-memory file.
bool is_own_memory_file(const std::string& name) {
    if (!name.starts_with("/proc/self/fd/")) return false;
    std::error_code error;
    const auto target = std::filesystem::read_symlink(name, error);
    return !error && target.native().starts_with("/memfd:");
}

} // namespace

std::string LibraryError::display() const {
    if (kind == Kind::Unsafe) return fmt::format("not loading {}: {}", library.soname, detail);
    if (kind == Kind::MissingSymbol) {
        return fmt::format("{} has no symbol {} (install a current version of the Debian package {})",
                           library.soname, symbol, library.package);
    }
    return fmt::format("{} could not be loaded (install the Debian package {}): {}", library.soname,
                       library.package, detail);
}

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

std::expected<std::shared_ptr<const DynamicLibrary>, LibraryError> LibraryLoader::open(const LibrarySpec& spec) {
    std::lock_guard lock(m_mutex);
    if (auto found = m_open.find(spec.soname); found != m_open.end()) return found->second;
    if (spec.soname.find('/') != std::string::npos && !is_own_memory_file(spec.soname)) {
        if (auto safe = check_owned_path(spec.soname); !safe)
            return std::unexpected(LibraryError{LibraryError::Kind::Unsafe, spec, "", safe.error().display()});
    }
    std::string error;
    void* handle = m_opener(spec.soname, error);
    if (handle == nullptr) return std::unexpected(LibraryError{LibraryError::Kind::NotFound, spec, "", error});
    auto library = std::make_shared<const DynamicLibrary>(spec, handle);
    m_open.emplace(spec.soname, library);
    return library;
}

} // namespace qorva_base
