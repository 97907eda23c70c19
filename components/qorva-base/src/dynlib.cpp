#include <qorva_base/dynlib.hpp>

#include <dlfcn.h>

#include <fmt/format.h>

namespace qorva_base {

std::string LibraryError::display() const {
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
    std::string error;
    void* handle = m_opener(spec.soname, error);
    if (handle == nullptr) return std::unexpected(LibraryError{LibraryError::Kind::NotFound, spec, "", error});
    auto library = std::make_shared<const DynamicLibrary>(spec, handle);
    m_open.emplace(spec.soname, library);
    return library;
}

} // namespace qorva_base
