#include <qorva_config/private_state.hpp>

#include <qorva_config/paths.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/owned_path.hpp>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace qorva_config {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRemedy =
    "use a folder of your own (QUORVEL_HOME), or give this one to yourself and make it writable by you alone";

bool is_sticky_dir(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

std::expected<void, std::string> check_folder(const fs::path& dir, std::string_view what) {
    auto safe = qorva_base::check_owned_path(dir);
    std::error_code ec;
    if (!safe && safe.error().kind() == qorva_base::UnsafePathError::Kind::Writable &&
        is_sticky_dir(safe.error().path()) && !fs::exists(dir, ec)) {
        // Made now, the user's alone, rather than left for anyone to take first.
        if (qorva_base::ensure_dir(dir, qorva_base::kPrivateDirMode)) safe = qorva_base::check_owned_path(dir);
    }
    if (!safe) return std::unexpected(fmt::format("{} {} cannot be used: {}; {}", what, dir.string(),
                                                  safe.error().display(), kRemedy));
    return {};
}

/// The program's folders (the data home, `~/.quorvel`, a folder QUORVEL_HOME names) are made
/// private when they are the user's and others may look into them; never the user's home itself
/// (QUORVEL_HOME=$HOME) nor a folder kept for a group (set-group-id), which are shared on purpose.
void narrow_own_folder(const fs::path& dir, const qorva_base::Environment& env) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 077) == 0 || (st.st_mode & S_ISGID) != 0) return;
    std::error_code ec;
    if (const auto home = user_home_dir(env); home && fs::equivalent(*home, dir, ec)) return;
    (void)qorva_base::set_file_mode(dir, qorva_base::kPrivateDirMode);
}

} // namespace

std::expected<void, std::string> check_private_state(const qorva_base::Environment& env, StateUse use) {
    // An empty name is no folder: said as what it is, not as a folder that cannot be checked.
    if (const auto named = env.get("QUORVEL_HOME"); named && named->empty())
        return std::unexpected(
            std::string("QUORVEL_HOME is set but empty: unset it or name a folder"));
    const fs::path data_home = config_home_dir(env);
    if (auto safe = check_folder(data_home, "the data home"); !safe) return safe;
    // Owned by root is fine to trust, but a run that writes needs to write there too.
    if (use == StateUse::Write && ::access(data_home.c_str(), F_OK) == 0 && ::access(data_home.c_str(), W_OK | X_OK) != 0)
        return std::unexpected(fmt::format("the data home {} cannot be used: you cannot write into it or enter it; {}",
                                           data_home.string(), kRemedy));
    narrow_own_folder(data_home, env);
    if (const auto own = program_dir(env); own && *own != data_home) {
        if (auto safe = check_folder(*own, "the program's folder"); !safe) return safe;
        narrow_own_folder(*own, env);
    }
    for (const auto& file : {user_config_path(env), credentials_path(env)}) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(file, ec))) continue;
        if (auto safe = qorva_base::check_owned_path(file); !safe)
            return std::unexpected(fmt::format("{} cannot be used: {}; make it yours and writable by you alone",
                                               file.string(), safe.error().display()));
    }
    return {};
}

} // namespace qorva_config
