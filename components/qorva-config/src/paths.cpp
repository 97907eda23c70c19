/*
 * Resolves the per-user directories and files from environment variables, with the account's home
 * from the user database as a fallback. The config file, credentials, sessions and default plugins
 * directory hang off one data home, so redirecting that moves them together. The browser helper's
 * directory is chosen separately, by stricter tests. Results are computed afresh on each call and
 * nothing is created here, so a returned path may not exist.
 */
#include <qorva_config/paths.hpp>

#include <qorva_base/utf8.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace qorva_config {

namespace {

constexpr const char* app_dir = "quorvel-core";

/// The variable's value when it is set and valid UTF-8.
std::optional<std::string> usable(const qorva_base::Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (value && !qorva_base::is_valid_utf8(*value)) value.reset();
    return value;
}

/// The account's home directory from the user database.
std::optional<std::string> account_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no fixed limit to report, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A zero return with a null result means the user ID has no entry, so both are tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    // pw_dir points into the local buffer, so the text must be copied out before returning.
    return std::string(found->pw_dir);
}

} // namespace

std::optional<std::filesystem::path> user_home_dir(const qorva_base::Environment& env) {
    auto home = usable(env, "HOME");
    if (!home || home->empty()) home = account_home();
    if (!home) return std::nullopt;
    return std::filesystem::path(*home);
}

std::filesystem::path config_home_dir(const qorva_base::Environment& env) {
    if (auto home = usable(env, "QUORVEL_HOME")) return std::filesystem::path(*home);
    if (auto xdg = usable(env, "XDG_DATA_HOME")) return std::filesystem::path(*xdg) / app_dir;
    if (auto home = user_home_dir(env)) return *home / ".local" / "share" / app_dir;
    // With no home at all the result is relative, quorvel-core/quorvel-core, and so depends on the
    // working directory.
    return std::filesystem::path(app_dir) / app_dir;
}

std::optional<std::filesystem::path> program_dir(const qorva_base::Environment& env) {
    // Matches config_home_dir when QUORVEL_HOME is set, which lets check_private_state skip a
    // second check of the same folder.
    if (auto home = usable(env, "QUORVEL_HOME")) return std::filesystem::path(*home);
    auto home = user_home_dir(env);
    if (!home) return std::nullopt;
    return *home / ".quorvel";
}

std::filesystem::path plugins_dir(const qorva_base::Environment& env) {
    if (auto dir = usable(env, "QUORVEL_PLUGINS_DIR"); dir && !dir->empty()) return std::filesystem::path(*dir);
    return config_home_dir(env) / "plugins";
}

std::optional<std::filesystem::path> legacy_plugins_dir(const qorva_base::Environment& env) {
    if (auto xdg = usable(env, "XDG_DATA_HOME"); xdg && !xdg->empty())
        return std::filesystem::path(*xdg) / "quorvel" / "plugins";
    auto home = user_home_dir(env);
    if (!home) return std::nullopt;
    return *home / ".local" / "share" / "quorvel" / "plugins";
}

std::filesystem::path browser_helper_dir(const qorva_base::Environment& env) {
    // The runtime directory only when it is the user's alone (a value pointing at /tmp would
    // give a name anyone could take first).
    if (auto runtime = env.get("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
        struct stat st {};
        // The 022 mask rejects write access for group or others: mode 0700 or 0755 passes, 0775
        // does not.
        if (::stat(runtime->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
            (st.st_mode & 022) == 0)
            return std::filesystem::path(*runtime) / "quorvel-browser";
    }
    auto home = env.get("HOME");
    if (!home || !home->starts_with('/')) home = account_home();
    if (home && home->starts_with('/')) return std::filesystem::path(*home) / ".quorvel-core" / "browser" / "runtime";
    // Adding the user ID keeps accounts apart in the shared directory: user 1000 gets
    // /tmp/quorvel-browser-1000.
    return std::filesystem::path("/tmp") / ("quorvel-browser-" + std::to_string(::getuid()));
}

std::filesystem::path browser_helper_token_path(const qorva_base::Environment& env) {
    return browser_helper_dir(env) / "token";
}

std::filesystem::path user_config_path(const qorva_base::Environment& env) {
    return config_home_dir(env) / "config.toml";
}

std::string sessions_dir(const qorva_base::Environment& env) {
    return qorva_base::to_utf8_lossy((config_home_dir(env) / "sessions").string());
}

std::filesystem::path credentials_path(const qorva_base::Environment& env) {
    return config_home_dir(env) / "credentials.toml";
}

std::vector<std::filesystem::path> private_state_dirs(const qorva_base::Environment& env) {
    std::vector<std::filesystem::path> dirs;
    auto add = [&dirs](std::filesystem::path dir) {
        // Relative paths are dropped, including config_home_dir's last fallback. Duplicates stay:
        // QUORVEL_HOME=/srv/q lists /srv/q twice, followed by .quorvel under the home directory.
        if (dir.is_absolute()) dirs.push_back(std::move(dir));
    };
    add(config_home_dir(env));
    if (auto home = usable(env, "QUORVEL_HOME")) add(*home);
    if (auto home = user_home_dir(env)) add(*home / ".quorvel");
    return dirs;
}

} // namespace qorva_config
