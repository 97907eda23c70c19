#pragma once
// Where the memory store keeps its files. One tree per user, the memory base `B`:
//
//     B/memory/memory.db                        the global tier
//     B/memory/audit.db                         the access decisions
//     B/memory/changelog/<tier>.changelog.jsonl one change log per tier
//     B/memory/sessions/<slug>.db               one session tier per session key
//     B/projects/<slug>/memory/                 the project's file-based memory (MEMORY.md)
//
// and one database inside each project: `<root>/.quorvel-core/memory/memory.db`.
//
//     auto db = qorva_memory::session_memory_db_path("boot");   // B/memory/sessions/boot.db
//     qorva_memory::project_slug("/home/me/proj")               // "-home-me-proj"
//
// Everything here is a path computation over the environment (read afresh at every call) and
// the arguments; nothing creates or opens a file, except that `list_dirs_with_memory_db` lists
// a directory.

#include <filesystem>
#include <optional>
#include <qorva_base/env.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_memory {

/// `QORVA_MEMORY_DIR`, else the legacy `OSTREL_MEMORY_DIR` (each only when set, valid UTF-8 and
/// not empty), else the configuration home. Always a path; optional in form for its callers.
[[nodiscard]] std::optional<std::filesystem::path>
memory_base_dir(const qorva_base::Environment& env = qorva_base::process_environment());

/// B/memory/memory.db.
[[nodiscard]] std::optional<std::filesystem::path>
global_memory_db_path(const qorva_base::Environment& env = qorva_base::process_environment());
/// B/memory/audit.db.
[[nodiscard]] std::optional<std::filesystem::path>
audit_db_path(const qorva_base::Environment& env = qorva_base::process_environment());
/// B/memory/changelog/<tier_name>.changelog.jsonl.
[[nodiscard]] std::optional<std::filesystem::path>
changelog_path(std::string_view tier_name,
               const qorva_base::Environment& env = qorva_base::process_environment());
/// B/memory/sessions, the folder of the session databases.
[[nodiscard]] std::optional<std::filesystem::path>
session_memory_dir(const qorva_base::Environment& env = qorva_base::process_environment());
/// B/memory/sessions/<slug of the key>.db.
[[nodiscard]] std::optional<std::filesystem::path>
session_memory_db_path(std::string_view session_key,
                       const qorva_base::Environment& env = qorva_base::process_environment());
/// <root>/.quorvel-core/memory/memory.db; the root is used unchanged.
[[nodiscard]] std::filesystem::path project_memory_db_path(const std::filesystem::path& root);
/// B/projects/<slug of the root>/memory; invalid UTF-8 in the root becomes U+FFFD first.
[[nodiscard]] std::optional<std::filesystem::path>
project_auto_memory_dir(const std::filesystem::path& root,
                        const qorva_base::Environment& env = qorva_base::process_environment());

/// ASCII letters and digits pass, every other character (a multi-byte one included) becomes one
/// "-". Longer than 200 bytes: the first 200, "-", and the hexadecimal SipHash-1-3 (zero keys) of
/// the text's bytes and a 0xFF byte. Distinct texts can share a slug ("a/b", "a:b").
[[nodiscard]] std::string project_slug(std::string_view text);

/// The sub-directories of `dir` (listing order, links skipped, UTF-8 names only) that hold a
/// regular file `memory.db`, as (name, path of that file). Any failure: empty or skipped.
[[nodiscard]] std::vector<std::pair<std::string, std::filesystem::path>>
list_dirs_with_memory_db(const std::filesystem::path& dir);

} // namespace qorva_memory
