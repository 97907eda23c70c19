#include <qorva_memory/db/vec_extension.hpp>

#include "db/embedded_vec.hpp"

#include <qorva_base/dynlib.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_config/program_files.hpp>
#include <qorva_memory/notice.hpp>

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace qorva_memory::db {

namespace {

constexpr std::string_view log_target = "qorva_memory::db";

/// Registers the entry point of the library at `path` (a file, or a descriptor under /proc);
/// the failure text otherwise. The library stays loaded for the life of the process, since
/// every later connection runs its entry point.
std::string register_from(const std::string& path) {
    auto library = qorva_base::LibraryLoader::shared().open({path, "", ""});
    if (!library) {
        // Its constructor would run as the user: a copy someone else may have put or changed
        // there is passed over, with the reason, for the next place.
        if (library.error().kind == qorva_base::LibraryError::Kind::Unsafe)
            tell_user_once("memory: " + library.error().display());
        return library.error().detail;
    }
    auto init = (*library)->raw_symbol("sqlite3_vec_init");
    if (!init) return "no sqlite3_vec_init in it";
    if (const int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(*init)); rc != SQLITE_OK)
        return fmt::format("could not be registered: {}", sqlite3_errstr(rc));
    return {};
}

/// Loads the built-in copy through an anonymous in-memory file, so nothing is written to disk.
std::string register_built_in() {
    const auto bytes = embedded_sqlite_vec();
    if (bytes.empty()) return "this build carries no copy of its own";
    const int fd = ::memfd_create("vec0.so", MFD_CLOEXEC);
    if (fd < 0) return fmt::format("no in-memory file for it: {}", std::strerror(errno));
    if (const auto failed = qorva_base::write_all(
            fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        ::close(fd);
        return "could not be written to an in-memory file: " + failed.message();
    }
    // The descriptor stays open: the loader maps the file through this name.
    return register_from(fmt::format("/proc/self/fd/{}", fd));
}

SqliteVecLoad load() {
    SqliteVecLoad outcome;
    outcome.searched = sqlite_vec_search_path();
    std::vector<std::string> failures;
    for (const auto& candidate : outcome.searched) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(candidate, ec)) continue;
        auto failed = register_from(candidate.string());
        if (failed.empty()) {
            outcome.loaded = true;
            outcome.source = candidate.string();
            return outcome;
        }
        failures.push_back(fmt::format("{}: {}", candidate.string(), failed));
    }
    auto failed = register_built_in();
    if (failed.empty()) {
        outcome.loaded = true;
        outcome.source = std::string(built_in_sqlite_vec);
        return outcome;
    }
    std::string looked;
    for (const auto& path : outcome.searched) looked += (looked.empty() ? "" : ", ") + path.string();
    outcome.error = fmt::format("sqlite-vec extension not loaded (looked for {}; built-in copy: {})",
                                looked, failed);
    for (const auto& failure : failures) outcome.error += "; " + failure;
    return outcome;
}

} // namespace

std::vector<std::filesystem::path> sqlite_vec_search_path(const qorva_base::Environment& env) {
    return qorva_config::program_file_candidates(qorva_config::ProgramFile::VectorExtension, env);
}

bool sqlite_vec_built_in() {
    return !embedded_sqlite_vec().empty();
}

const SqliteVecLoad& ensure_sqlite_vec() {
    static std::once_flag once;
    static SqliteVecLoad outcome;
    std::call_once(once, [] {
        // The store reads no allocation statistics; counting them takes one process-wide lock
        // around every allocation, which the databases opened side by side at start-up would
        // queue on. Only possible before SQLite initialises (registering the extension does).
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        outcome = load();
        if (!outcome.loaded) {
            QLOG_WARN(log_target, outcome.error);
        } else {
            QLOG_DEBUG(log_target, "sqlite-vec extension loaded", {{"source", outcome.source}});
        }
    });
    return outcome;
}

} // namespace qorva_memory::db
