// The memory databases of sessions: removed with their sessions, and orphans swept.
#include <qorva_agent/session/store.hpp>
#include "store_internal.hpp"
#include <qorva_base/thread.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>

#include <qorva_base/descriptor_reserve.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/pid.hpp>
#include <qorva_base/ids.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/time.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <fmt/format.h>
#include <qorva_memory/paths/paths.hpp>
#include <qorva_runtime/pool.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <system_error>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>


namespace qorva_agent::session {

using namespace detail;

void SessionStore::prune_memory_databases_in(fs::path dir) {
    m_memory_dir = std::move(dir);
    m_orphans_swept = std::make_shared<std::atomic<bool>>(false);
}

void SessionStore::delete_memory_database(std::string_view id) const {
    if (!m_memory_dir) return;
    const std::string stem = qorva_memory::project_slug(id);
    for (std::string_view suffix : {".db", ".db-wal", ".db-shm"})
        (void)::unlink((*m_memory_dir / (stem + std::string(suffix))).c_str());
}

void SessionStore::delete_orphan_memory_databases(const std::vector<SessionMeta>& kept) const {
    if (!m_memory_dir || m_orphans_swept->exchange(true)) return;
    std::unordered_set<std::string> named;
    for (const auto& entry : kept) named.insert(qorva_memory::project_slug(entry.id));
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
