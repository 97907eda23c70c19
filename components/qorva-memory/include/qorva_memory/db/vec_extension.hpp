#pragma once
// The sqlite-vec extension (`vec0.so`), which gives every tier database its `vec0` module. It is
// opened through qorva-base's library loader from the directory of the running executable, once
// per process, and registered as an automatic extension before the first database opens; a run
// that never opens the store never loads it.
//
//     const auto& vec = qorva_memory::db::ensure_sqlite_vec();
//     if (!vec.loaded) log(vec.error);   // the migration's vector step will then fail

#include <filesystem>
#include <string>

namespace qorva_memory::db {

struct SqliteVecLoad {
    bool loaded = false;
    /// The file looked for.
    std::filesystem::path path;
    /// Why it could not be loaded ("" when loaded), naming the file.
    std::string error;
};

/// Loads and registers the extension on the first call; later calls return the same outcome.
/// Thread-safe.
[[nodiscard]] const SqliteVecLoad& ensure_sqlite_vec();

/// `vec0.so` in the directory of the running executable.
[[nodiscard]] std::filesystem::path sqlite_vec_path();

} // namespace qorva_memory::db
