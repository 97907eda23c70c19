// The cache of the session index: what one process read or wrote of it, kept while the file is
// unchanged.
#include <qorva_agent/session/store.hpp>
#include "store_internal.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorva_agent::session {

using namespace detail;

namespace {

/// What tells one index file from another without reading it: its identity, size and times.
struct IndexStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t bytes = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const IndexStamp&, const IndexStamp&) = default;
};

/// The stamp of the file at `path`; nothing when it cannot be had (no file).
std::optional<IndexStamp> index_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const auto ns = [](const struct timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
    };
    return IndexStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

/// The index of one directory as this process last read or wrote it, with the stamp the file
/// had then: a read of the same file while it keeps that stamp is answered from here, so that
/// a prompt of a server that keeps thousands of sessions does not parse the index again for
/// each step. Every writer of the index renames a new file over it, which changes the stamp.
class IndexCache {
public:
    static IndexCache& of(const fs::path& index_path) {
        static std::mutex guard;
        static std::map<fs::path, std::unique_ptr<IndexCache>> caches; // one per directory
        std::lock_guard lock(guard);
        auto& cache = caches[index_path.lexically_normal()];
        if (!cache) cache = std::make_unique<IndexCache>();
        return *cache;
    }

    std::optional<ReadIndex> find(const IndexStamp& stamp) const {
        std::lock_guard lock(m_mutex);
        if (!m_index || m_stamp != stamp) return std::nullopt;
        return *m_index;
    }
    void keep(const IndexStamp& stamp, ReadIndex index) {
        std::lock_guard lock(m_mutex);
        m_stamp = stamp;
        m_index = std::move(index);
    }
    void forget() {
        std::lock_guard lock(m_mutex);
        m_index.reset();
    }

private:
    mutable std::mutex m_mutex;
    IndexStamp m_stamp;               ///< guarded by m_mutex
    std::optional<ReadIndex> m_index; ///< guarded by m_mutex
};

} // namespace

namespace detail {

SessionResult<ReadIndex> read_index(const fs::path& path) {
    // Whoever reads the error must learn which file is broken: it is never rewritten for them.
    const auto in_index = [&path](const SessionError& error) {
        return error.with_context("session index " + path.string());
    };
    auto& cache = IndexCache::of(path);
    const auto before = index_stamp(path);
    if (before) {
        if (auto known = cache.find(*before)) return std::move(*known);
    }
    auto text = read_if_exists(path, kMaxIndexFileBytes);
    if (!text) return std::unexpected(in_index(text.error()));
    if (!*text) return ReadIndex{};
    auto index = SessionIndex::from_json(**text);
    if (!index) return std::unexpected(in_index(index.error()));
    ReadIndex read{std::move(*text), std::move(index->sessions)};
    // Kept only when the file did not change while it was read.
    if (before && index_stamp(path) == before) {
        cache.keep(*before, read);
    } else {
        cache.forget();
    }
    return read;
}

/// Remembers `bytes` (of `entries`) as the index this process has just renamed into place.
/// Called with the index lock held: no writer can have replaced it since.
void remember_written_index(const fs::path& path, std::string bytes, std::vector<SessionMeta> entries) {
    auto& cache = IndexCache::of(path);
    if (const auto stamp = index_stamp(path)) {
        cache.keep(*stamp, ReadIndex{std::move(bytes), std::move(entries)});
    } else {
        cache.forget();
    }
}

void forget_cached_index(const fs::path& path) { IndexCache::of(path).forget(); }

} // namespace detail

} // namespace qorva_agent::session
