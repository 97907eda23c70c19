// The memory databases of sessions: removed with their sessions, and orphans swept.
#include <qorva_agent/session/store.hpp>
#include "store_internal.hpp"

#include <qorva_memory/paths/paths.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace qorva_agent::session {

using namespace detail;

void SessionStore::prune_memory_databases_in(fs::path dir) {
    // One sweep per directory in a process: a server builds a store for each session it runs,
    // and a sweep per store would list every kept session's database on each first save.
    static std::mutex guard;
    static std::map<fs::path, std::shared_ptr<std::atomic<bool>>> swept;
    std::lock_guard lock(guard);
    auto& flag = swept[dir.lexically_normal()];
    if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
    m_orphans_swept = flag;
    m_memory_dir = std::move(dir);
}

void SessionStore::delete_memory_database(std::string_view id) const {
    if (!m_memory_dir) return;
    const std::string stem = qorva_memory::project_slug(id);
    for (std::string_view suffix : {".db", ".db-wal", ".db-shm"})
        (void)::unlink((*m_memory_dir / (stem + std::string(suffix))).c_str());
}

void SessionStore::delete_orphan_memory_databases(const IndexEntries& kept) const {
    if (!m_memory_dir || m_orphans_swept->exchange(true)) return;
    std::unordered_set<std::string> named;
    for (const auto& entry : kept) named.insert(qorva_memory::project_slug(entry->meta.id));
    // A session that has not reached the index yet (its process is starting, or saving right
    // now) already has its database: one written to lately is left alone.
    const auto now = m_clock->now_system();
    auto recent = [&](const fs::path& file) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) return false;
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        return now - std::chrono::time_point_cast<std::chrono::system_clock::duration>(written) <
               kEmptySessionMaxAge;
    };
    std::error_code ec;
    for (fs::directory_iterator it(*m_memory_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!name.ends_with(".db")) continue;
        const std::string id = name.substr(0, name.size() - 3);
        // Only names a session id gives: the boot database and anything else stay.
        if (!validate_session_id(id) || named.contains(id)) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        if (recent(it->path()) || recent(fs::path(it->path().native() + "-wal"))) continue;
        delete_memory_database(id);
    }
}

} // namespace qorva_agent::session
