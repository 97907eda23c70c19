#include "shared_library.hpp"

#include <fmt/format.h>

#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

namespace qorva_tools::shared_library {

namespace {

struct Registry {
    std::mutex mutex;
    // Opened libraries and remembered failures, by soname; entries are never removed, so the
    // pointers handed out stay valid for the process's life.
    std::map<std::string, std::variant<std::unique_ptr<SharedLibrary>, std::string>, std::less<>>
        entries;
};

Registry& registry() {
    static Registry* instance = new Registry(); // never destroyed: tools may run at exit
    return *instance;
}

} // namespace

std::expected<const SharedLibrary*, std::string> SharedLibrary::open(std::string_view soname,
                                                                     std::string_view package) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto found = reg.entries.find(soname);
    if (found == reg.entries.end()) {
        const std::string name(soname);
        void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* reason = ::dlerror();
            found = reg.entries
                        .emplace(name, fmt::format("{} could not be loaded ({}); install the "
                                                   "Debian package {}",
                                                   name, reason ? reason : "unknown error",
                                                   package))
                        .first;
        } else {
            found = reg.entries
                        .emplace(name, std::make_unique<SharedLibrary>(handle, name,
                                                                       std::string(package)))
                        .first;
        }
    }
    if (const auto* error = std::get_if<std::string>(&found->second))
        return std::unexpected(*error);
    return std::get<std::unique_ptr<SharedLibrary>>(found->second).get();
}

std::expected<void*, std::string> SharedLibrary::raw_symbol(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(m_handle, name);
    if (address == nullptr)
        return std::unexpected(fmt::format("{} has no symbol {}; install the Debian package {}",
                                           m_soname, name, m_package));
    return address;
}

} // namespace qorva_tools::shared_library
