#pragma once
// P1, working memory: the router's in-process queue of recent working items (turns, tool
// results, compaction bookmarks), oldest first, never persisted; and `WorkingMemory`, the board
// that a fleet dispatch or a workflow run shares between its workers.
//
//     auto items = router.working()->snapshot();
//
// Two locks: one for the items (snapshots share it, rewrites take it alone) and one for the
// session key, which a session rebind replaces. Compaction runs one at a time per partition.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_runtime/channel.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

namespace qorva_memory {

struct WorkingItem {
    enum class Kind : std::uint8_t { Turn = 0, Tool = 1, Bookmark = 2 };
    Kind kind = Kind::Turn;
    std::int64_t ts = 0;
    std::string label;
    std::string body;
    /// Identity within the partition, given by `push`; compaction removes exactly the items it
    /// folded by it.
    std::uint64_t serial = 0;

    friend bool operator==(const WorkingItem&, const WorkingItem&) = default;
};

class WorkingPartition {
public:
    explicit WorkingPartition(std::string session_key) : m_session_key(std::move(session_key)) {}

    /// A copy of every item, oldest first.
    [[nodiscard]] std::vector<WorkingItem> snapshot() const;
    /// Appends `item` at the back with a fresh serial.
    void push(WorkingItem item);
    /// Removes the items whose serials are in `folded` and puts `bookmark` at the front; items
    /// added meanwhile stay.
    void replace_folded(const std::vector<std::uint64_t>& folded, WorkingItem bookmark);

    [[nodiscard]] std::string session_key() const;
    void set_session_key(std::string key);

    /// Held by a compaction for its whole run.
    [[nodiscard]] std::unique_lock<std::mutex> compaction_lock() const {
        return std::unique_lock(m_compaction_mutex);
    }

private:
    mutable std::shared_mutex m_items_mutex;
    std::deque<WorkingItem> m_items;
    std::uint64_t m_next_serial = 1;
    mutable std::shared_mutex m_key_mutex;
    std::string m_session_key;
    mutable std::mutex m_compaction_mutex;
};

/// One board record, ring entry and subscriber of a fleet's shared board.
struct BoardRecord {
    std::string key;
    std::string author;
    nlohmann::json value;
    std::int64_t ts = 0;
};
struct BoardEntry {
    std::string author;
    std::string text;
    std::uint64_t seq = 0;
};
struct BoardSubscriber {
    std::optional<std::string> filter;
    qorva_runtime::UnboundedSender<BoardEntry> sender;
};

/// The board of one dispatch or run; its creators only create, pass on and release it.
class WorkingMemory {
public:
    static constexpr std::size_t ring_capacity = 1024;

    /// An empty board with room for 1024 ring entries.
    [[nodiscard]] static std::shared_ptr<WorkingMemory> create();

    [[nodiscard]] std::size_t record_count() const;
    [[nodiscard]] std::size_t ring_size() const;
    [[nodiscard]] std::size_t subscriber_count() const;
    [[nodiscard]] std::uint64_t counter() const;

private:
    WorkingMemory() = default;
    mutable std::mutex m_mutex;
    std::vector<BoardRecord> m_records;
    std::vector<BoardEntry> m_ring; // reserved up front; used as a ring
    std::vector<BoardSubscriber> m_subscribers;
    std::uint64_t m_counter = 0;
};

} // namespace qorva_memory
