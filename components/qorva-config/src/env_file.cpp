#include <qorva_config/env_file.hpp>

#include "credentials/secrets_document.hpp"

#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qorva_config {

namespace {

constexpr std::string_view header =
    "# Quorvel credentials store — managed by the Config TUI.\n"
    "# Do not edit values that contain newlines; one entry per line only.\n";

constexpr std::size_t max_env_file_bytes = 4 * 1024 * 1024;

bool valid_key(std::string_view key) {
    if (key.empty() || key[0] < 'A' || key[0] > 'Z') return false;
    for (char c : key) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

std::string written_value(std::string_view value) {
    if (value.find_first_of(" \t=\"") == std::string_view::npos) return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

/// Writes `text` to a new temporary file beside `path` and renames it over `path`.
std::expected<void, EnvFileError> replace_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::path directory = path.parent_path();
    if (directory.empty()) directory = ".";
    std::string pattern = (directory / ".env.tmpXXXXXX").string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(EnvFileError::io(last_error()));
    auto fail = [&](std::error_code code) {
        ::close(fd);
        ::unlink(pattern.c_str());
        return std::unexpected(EnvFileError::io(code));
    };
    if (::fchmod(fd, detail::private_mode_for(path)) != 0) return fail(last_error());
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_error());
        if (n == 0) return fail(std::make_error_code(std::errc::io_error));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return fail(last_error());
    if (::close(fd) != 0) {
        auto code = last_error();
        ::unlink(pattern.c_str());
        return std::unexpected(EnvFileError::io(code));
    }
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        auto code = last_error();
        ::unlink(pattern.c_str());
        return std::unexpected(EnvFileError::persist(code));
    }
    return {};
}

} // namespace

EnvFileError EnvFileError::invalid_key(std::string key) { return EnvFileError(Kind::InvalidKey, std::move(key), {}); }
EnvFileError EnvFileError::invalid_value() { return EnvFileError(Kind::InvalidValue, {}, {}); }
EnvFileError EnvFileError::io(std::error_code code) { return EnvFileError(Kind::Io, {}, code); }
EnvFileError EnvFileError::persist(std::error_code code) { return EnvFileError(Kind::Persist, {}, code); }

std::string EnvFileError::display() const {
    switch (m_kind) {
    case Kind::InvalidKey: return "invalid env var key: " + m_key + " (must match ^[A-Z][A-Z0-9_]*$)";
    case Kind::InvalidValue: return "invalid env var value: contains newline, carriage-return, or NUL byte";
    case Kind::Io: return "env file I/O error: " + qorva_base::io_error_display(m_code);
    case Kind::Persist:
        return "env file persist error: failed to persist temporary file: " + qorva_base::io_error_display(m_code);
    }
    return {};
}

std::expected<void, EnvFileError> validate_env_key(std::string_view key) {
    if (!valid_key(key)) return std::unexpected(EnvFileError::invalid_key(std::string(key)));
    return {};
}

std::map<std::string, std::string> read_env_entries(std::string_view text) {
    std::map<std::string, std::string> entries;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = qorva_base::trim(line);
        if (line.empty() || line.starts_with('#')) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = qorva_base::trim(line.substr(0, eq));
        if (!valid_key(key)) continue;
        std::string_view raw = qorva_base::trim(line.substr(eq + 1));
        std::string value;
        if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
            std::string_view inner = raw.substr(1, raw.size() - 2);
            for (std::size_t i = 0; i < inner.size(); ++i) {
                if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') {
                    value += '"';
                    ++i;
                } else {
                    value += inner[i];
                }
            }
        } else {
            value = std::string(raw);
        }
        entries.insert_or_assign(std::string(key), std::move(value));
    }
    return entries;
}

std::string render_env_file(const std::map<std::string, std::string>& entries) {
    std::string out(header);
    for (const auto& [key, value] : entries) {
        out += key;
        out += '=';
        out += written_value(value);
        out += '\n';
    }
    return out;
}

std::expected<void, EnvFileError> write_env_key(const std::filesystem::path& path, std::string_view key,
                                                std::string_view value) {
    if (auto valid = validate_env_key(key); !valid) return valid;
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
        return std::unexpected(EnvFileError::invalid_value());
    }
    if (auto made = detail::ensure_private_dir(path.parent_path()); !made) {
        return std::unexpected(EnvFileError::io(made.error()));
    }
    std::string existing;
    auto text = qorva_base::read_file_capped(path, max_env_file_bytes);
    if (text) {
        if (!qorva_base::is_valid_utf8(*text)) {
            return std::unexpected(EnvFileError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
        }
        existing = std::move(*text);
    } else if (text.error().kind() == qorva_base::FileReadError::Kind::TooLarge) {
        return std::unexpected(EnvFileError::io(std::make_error_code(std::errc::file_too_large)));
    } else if (text.error().code() != std::errc::no_such_file_or_directory) {
        return std::unexpected(EnvFileError::io(text.error().code()));
    }
    auto entries = read_env_entries(existing);
    entries.insert_or_assign(std::string(key), std::string(value));
    if (auto replaced = replace_file(path, render_env_file(entries)); !replaced) return replaced;
    QLOG_INFO("qorva_config::env_file", "env_file: wrote key", {{"env_var", std::string(key)}});
    return {};
}

} // namespace qorva_config
