#include <qorva_memory/db/vec_extension.hpp>

#include <qorva_base/dynlib.hpp>
#include <qorva_base/log.hpp>

#include <fmt/format.h>
#include <sqlite3.h>

#include <mutex>
#include <system_error>

namespace qorva_memory::db {

namespace {

constexpr std::string_view log_target = "qorva_memory::db";

SqliteVecLoad load() {
    SqliteVecLoad outcome;
    outcome.path = sqlite_vec_path();
    // Opened by its path, so the loader takes the file beside the executable; the library stays
    // loaded for the life of the process, since every later connection runs its entry point.
    auto library = qorva_base::LibraryLoader::shared().open(
        {outcome.path.string(), "sqlite-vec-linux-x64@0.1.9 (npm; scripts/setup fetches it)"});
    if (!library) {
        outcome.error = fmt::format("sqlite-vec extension not loaded from {}: {} (scripts/setup "
                                    "fetches it)",
                                    outcome.path.string(), library.error().detail);
        return outcome;
    }
    auto init = (*library)->raw_symbol("sqlite3_vec_init");
    if (!init) {
        outcome.error = fmt::format("sqlite-vec extension {} has no sqlite3_vec_init",
                                    outcome.path.string());
        return outcome;
    }
    const int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(*init));
    if (rc != SQLITE_OK) {
        outcome.error = fmt::format("sqlite-vec extension {} could not be registered: {}",
                                    outcome.path.string(), sqlite3_errstr(rc));
        return outcome;
    }
    outcome.loaded = true;
    return outcome;
}

} // namespace

std::filesystem::path sqlite_vec_path() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto dir = ec ? std::filesystem::path(".") : exe.parent_path();
    return dir / "vec0.so";
}

const SqliteVecLoad& ensure_sqlite_vec() {
    static std::once_flag once;
    static SqliteVecLoad outcome;
    std::call_once(once, [] {
        outcome = load();
        if (!outcome.loaded) QLOG_WARN(log_target, outcome.error);
    });
    return outcome;
}

} // namespace qorva_memory::db
