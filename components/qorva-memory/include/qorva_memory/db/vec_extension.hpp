#pragma once
// The sqlite-vec extension, which gives every tier database its `vec0` module. It is loaded once
// per process, before the first database opens, and registered as an automatic extension; a run
// that never opens the store never loads it.
//
//     const auto& vec = qorva_memory::db::ensure_sqlite_vec();
//     if (!vec.loaded) warn(vec.error);              // names every place looked at
//     else note("vector extension from " + vec.source);
//
// Where it comes from, in this order: a `vec0.so` beside the running executable, in
// `<prefix>/lib/quorvel-core/` (the executable's parent directory is the prefix), in the data
// home; then the copy built into the program. A file that is there but does not load (or has no
// entry point) is passed over for the next place, and its failure is kept in `error` should no
// place serve. So is one that another user may have put or changed (`qorva_base::check_owned_path`:
// the file or a folder above it is not the user's or root's, or group or others may write it),
// told to the user in one line naming the entry, its owner and its mode.

#include <filesystem>
#include <qorva_base/env.hpp>
#include <string>
#include <vector>

namespace qorva_memory::db {

struct SqliteVecLoad {
    bool loaded = false;
    /// Where the loaded extension came from: its file, or "the copy built into the program".
    std::string source;
    /// The files looked for, in order (the built-in copy is not a file and is not listed).
    std::vector<std::filesystem::path> searched;
    /// Why it could not be loaded ("" when loaded): each place and what it said.
    std::string error;
};

/// What `source` says for the copy built into the program.
inline constexpr std::string_view built_in_sqlite_vec = "the copy built into the program";

/// Loads and registers the extension on the first call; later calls return the same outcome.
/// Thread-safe. The answer for a doctor: whether the vector extension loads and where it looked.
[[nodiscard]] const SqliteVecLoad& ensure_sqlite_vec();

/// The files looked for, in order: beside the executable, the prefix's lib/quorvel-core, the
/// data home.
[[nodiscard]] std::vector<std::filesystem::path>
sqlite_vec_search_path(const qorva_base::Environment& env = qorva_base::process_environment());

/// Whether this build carries its own copy of the extension.
[[nodiscard]] bool sqlite_vec_built_in();

} // namespace qorva_memory::db
