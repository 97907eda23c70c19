#pragma once
// A lock file for tests: an exclusive create of the file, removed when the last copy of the
// handle goes (the shape of `qorva_config::RecordLock`; the program passes the session index's
// lock there).
//
//     auto done = qorva_config::record_project_trust(dir, qorva_testkit::exclusive_file_lock(), env);

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qorva_testkit {

/// Fails while the file exists; `seen`, when given, receives the path asked for.
inline std::function<std::expected<std::shared_ptr<void>, std::string>(const std::filesystem::path&)>
exclusive_file_lock(std::filesystem::path* seen = nullptr) {
    return [seen](const std::filesystem::path& path) -> std::expected<std::shared_ptr<void>, std::string> {
        if (seen != nullptr) *seen = path;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
        ::close(fd);
        return std::shared_ptr<void>(new std::filesystem::path(path), [](void* held) {
            auto* lock = static_cast<std::filesystem::path*>(held);
            (void)::unlink(lock->c_str());
            delete lock;
        });
    };
}

} // namespace qorva_testkit
