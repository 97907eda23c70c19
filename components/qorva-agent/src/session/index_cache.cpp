// The cache of the session index: what one process read or wrote of it, kept while the file is
// unchanged.
#include <qorva_agent/session/store.hpp>
#include "store_internal.hpp"

#include <qorva_json/record.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

    SharedIndex find(const IndexStamp& stamp) const {
        std::lock_guard lock(m_mutex);
        if (!m_index || m_stamp != stamp) return nullptr;
        return m_index;
    }
    void keep(const IndexStamp& stamp, SharedIndex index) {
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
    IndexStamp m_stamp;  ///< guarded by m_mutex
    SharedIndex m_index; ///< guarded by m_mutex
};

/// Four spaces after each line feed of `pretty`: an entry's text at its depth in the list.
/// Strings hold their line feeds escaped, so every line feed of the text is the writer's.
std::string indented_entry(std::string_view pretty) {
    constexpr std::string_view kIndent = "    ";
    std::string out;
    out.reserve(pretty.size() + 64);
    out.append(kIndent);
    for (const char c : pretty) {
        out.push_back(c);
        if (c == '\n') out.append(kIndent);
    }
    return out;
}

} // namespace

namespace detail {

std::shared_ptr<const IndexEntry> index_entry(SessionMeta meta) {
    std::string text = indented_entry(qorva_json::write(meta, qorva_json::Style::Pretty));
    return std::make_shared<const IndexEntry>(IndexEntry{std::move(meta), std::move(text)});
}

std::string index_text(const IndexEntries& entries) {
    if (entries.empty()) return "{\n  \"sessions\": []\n}";
    constexpr std::string_view kHead = "{\n  \"sessions\": [\n";
    constexpr std::string_view kTail = "\n  ]\n}";
    std::size_t size = kHead.size() + kTail.size();
    for (const auto& entry : entries) size += entry->text.size() + 2;
    std::string out;
    out.reserve(size);
    out.append(kHead);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) out.append(",\n");
        out.append(entries[i]->text);
    }
    out.append(kTail);
    return out;
}

const SessionMeta* IndexSnapshot::find(std::string_view id) const {
    for (const auto& entry : entries)
        if (entry->meta.id == id) return &entry->meta;
    return nullptr;
}

std::vector<SessionMeta> IndexSnapshot::metas() const {
    std::vector<SessionMeta> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) out.push_back(entry->meta);
    return out;
}

SessionResult<SharedIndex> read_index(const fs::path& path) {
    // Whoever reads the error must learn which file is broken: it is never rewritten for them.
    const auto in_index = [&path](const SessionError& error) {
        return error.with_context("session index " + path.string());
    };
    auto& cache = IndexCache::of(path);
    const auto before = index_stamp(path);
    if (before) {
        if (auto known = cache.find(*before)) return known;
    }
    auto text = read_if_exists(path, kMaxIndexFileBytes);
    if (!text) return std::unexpected(in_index(text.error()));
    if (!*text) return std::make_shared<const IndexSnapshot>();
    auto index = SessionIndex::from_json(**text);
    if (!index) return std::unexpected(in_index(index.error()));
    auto read = std::make_shared<IndexSnapshot>();
    read->exists = true;
    read->entries.reserve(index->sessions.size());
    for (auto& meta : index->sessions) read->entries.push_back(index_entry(std::move(meta)));
    read->in_written_form = index_text(read->entries) == **text;
    SharedIndex shared = std::move(read);
    // Kept only when the file did not change while it was read.
    if (before && index_stamp(path) == before) {
        cache.keep(*before, shared);
    } else {
        cache.forget();
    }
    return shared;
}

void remember_written_index(const fs::path& path, IndexEntries entries) {
    auto& cache = IndexCache::of(path);
    if (const auto stamp = index_stamp(path)) {
        auto written = std::make_shared<IndexSnapshot>();
        written->exists = true;
        written->in_written_form = true;
        written->entries = std::move(entries);
        cache.keep(*stamp, std::move(written));
    } else {
        cache.forget();
    }
}

void forget_cached_index(const fs::path& path) { IndexCache::of(path).forget(); }

} // namespace detail

} // namespace qorva_agent::session
