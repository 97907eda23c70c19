#include <qorva_config/default_template.hpp>
#include <qorva_base/log.hpp>

#include "credentials/secrets_document.hpp"

#include <qorva_config/paths.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qorva_config {

std::expected<void, std::error_code> init_config_file(const qorva_base::Environment& env,
                                                      const std::function<void(std::string_view)>& print) {
    auto say = [&](const std::string& line) {
        if (print) {
            print(line);
        } else {
            qorva_base::write_standard_error(line + "\n");
        }
    };
    const std::filesystem::path path = user_config_path(env);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        say("Config already exists: " + path.string());
        return {};
    }
    if (auto made = detail::ensure_private_dir(path.parent_path()); !made) return std::unexpected(made.error());

    // Owner-only: the template invites the user to put API keys into this file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    std::string_view rest = default_config_template();
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::error_code code = n < 0 ? std::error_code(errno, std::system_category())
                                         : std::make_error_code(std::errc::io_error);
            ::close(fd);
            return std::unexpected(code);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    say("Config created: " + path.string());
    return {};
}

} // namespace qorva_config
