/*
 * Works out where memory databases, change logs and session stores live, and finds directories
 * that already hold a database. Paths outside a project's own state directory start from one base
 * directory taken from the environment, and an empty result is passed up when there is none.
 * Session keys and project roots become directory or file names through project_slug. The path
 * functions only build paths; none of them creates anything on disk.
 */
#include <qorva_memory/paths/paths.hpp>

#include <qorva_base/siphash.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_config/project_state.hpp>

#include <fmt/format.h>

#include <system_error>

namespace qorva_memory {

namespace {

constexpr std::size_t max_slug_bytes = 200;

std::optional<std::filesystem::path> usable_dir_variable(const qorva_base::Environment& env,
                                                         std::string_view name) {
    auto value = env.get(name);
    // An unset, empty or non-UTF-8 variable counts as absent, so the caller moves on to its next
    // choice.
    if (!value || value->empty() || !qorva_base::is_valid_utf8(*value)) return std::nullopt;
    return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> under_memory(const qorva_base::Environment& env,
                                                  std::string_view leaf) {
    auto base = memory_base_dir(env);
    if (!base) return std::nullopt;
    return *base / "memory" / std::string(leaf);
}

// Takes a whole code point, so a letter outside ASCII is refused rather than cut down to a byte
// that looks like one.
bool is_ascii_alphanumeric(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

} // namespace

std::optional<std::filesystem::path> memory_base_dir(const qorva_base::Environment& env) {
    if (auto dir = usable_dir_variable(env, "QORVA_MEMORY_DIR")) return dir;
    if (auto dir = usable_dir_variable(env, "OSTREL_MEMORY_DIR")) return dir;
    return qorva_config::config_home_dir(env);
}

std::optional<std::filesystem::path> global_memory_db_path(const qorva_base::Environment& env) {
    return under_memory(env, "memory.db");
}

std::optional<std::filesystem::path> audit_db_path(const qorva_base::Environment& env) {
    return under_memory(env, "audit.db");
}

std::optional<std::filesystem::path> changelog_path(std::string_view tier_name,
                                                    const qorva_base::Environment& env) {
    auto dir = under_memory(env, "changelog");
    if (!dir) return std::nullopt;
    return *dir / fmt::format("{}.changelog.jsonl", tier_name);
}

std::optional<std::filesystem::path> session_memory_dir(const qorva_base::Environment& env) {
    return under_memory(env, "sessions");
}

std::optional<std::filesystem::path> session_memory_db_path(std::string_view session_key,
                                                            const qorva_base::Environment& env) {
    auto dir = session_memory_dir(env);
    if (!dir) return std::nullopt;
    return *dir / fmt::format("{}.db", project_slug(session_key));
}

std::filesystem::path project_memory_db_path(const std::filesystem::path& root) {
    // Depends on the project root alone, so the memory directory variables do not move this
    // database.
    return qorva_config::project_state_dir(root) / "memory" / "memory.db";
}

std::optional<std::filesystem::path> project_auto_memory_dir(const std::filesystem::path& root,
                                                             const qorva_base::Environment& env) {
    auto base = memory_base_dir(env);
    if (!base) return std::nullopt;
    return *base / "projects" / project_slug(qorva_base::to_utf8_lossy(root.native())) / "memory";
}

// Turns each character outside ASCII letters and digits into one dash, whatever its byte length:
// "/home/a_b" becomes "-home-a-b". The mapping cannot be reversed, and changing it would make
// existing files unreachable under their old names.
std::string project_slug(std::string_view text) {
    std::string slug;
    slug.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = qorva_base::decode_utf8_char(text, i);
        slug += is_ascii_alphanumeric(decoded.code_point) ? static_cast<char>(decoded.code_point)
                                                          : '-';
        // A decoded length of zero still advances one byte, or the loop would never end.
        i += decoded.length > 0 ? decoded.length : 1;
    }
    if (slug.size() <= max_slug_bytes) return slug;
    qorva_base::SipHasher13 hasher;
    // The hash covers the full original text, so long texts that share their first 200 slug bytes
    // still get different names. The result is at most 217 bytes: 200, a dash and up to 16 hex
    // digits.
    hasher.write_str(text);
    slug.resize(max_slug_bytes);
    return fmt::format("{}-{:x}", slug, hasher.finish());
}

std::vector<std::pair<std::string, std::filesystem::path>>
list_dirs_with_memory_db(const std::filesystem::path& dir) {
    std::vector<std::pair<std::string, std::filesystem::path>> found;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // A missing or unreadable directory gives an empty list, not an error.
    if (ec) return found;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        std::error_code entry_ec;
        // Links are ruled out first because is_directory follows them and would accept a link to a
        // directory.
        if (entry.is_symlink(entry_ec)) continue;
        if (!entry.is_directory(entry_ec) || entry_ec) continue;
        const auto db = entry.path() / "memory.db";
        if (!std::filesystem::is_regular_file(db, entry_ec) || entry_ec) continue;
        const std::string name = entry.path().filename().native();
        // Names are handed back as text, so a directory whose name is not valid UTF-8 is left out.
        if (!qorva_base::is_valid_utf8(name)) continue;
        found.emplace_back(name, db);
    }
    return found;
}

} // namespace qorva_memory
