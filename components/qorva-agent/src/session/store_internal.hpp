#pragma once
// What the parts of the session store share: reading and writing its files, and the lines of
// the round log. Private to the store.

#include <qorva_agent/session/store.hpp>

#include <qorva_base/clock.hpp>
#include <qorva_json/record.hpp>
#include <qorva_types/message.hpp>
#include <qorva_types/usage.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct stat;

namespace qorva_agent::session::detail {

namespace fs = std::filesystem;
inline constexpr std::string_view kLogTarget = "qorva_agent::session";

[[nodiscard]] SessionError errno_error(int error);
/// The whole file, or nothing when it does not exist.
[[nodiscard]] SessionResult<std::optional<std::string>> read_if_exists(const fs::path& path, std::size_t cap);
/// "{date}_{id}{extension}", the date of `created_at` in UTC.
[[nodiscard]] std::string dated_name(qorva_base::SystemTime created_at, std::string_view id,
                                     std::string_view extension);
[[nodiscard]] qorva_base::SystemTime mtime_of(const struct stat& st);
/// Writes all of `bytes`; false on a failed write (errno says why).
[[nodiscard]] bool write_all(int fd, std::string_view bytes);
/// 00:00:00 UTC of a "%Y-%m-%d" date, when the text is one.
[[nodiscard]] std::optional<qorva_base::SystemTime> parse_date(std::string_view text);
/// The "updated_at" of a session file as its writer puts it near the start; nothing when the
/// start holds no such line.
[[nodiscard]] std::optional<qorva_base::SystemTime> updated_at_near_start(const fs::path& path);

// --- the index ------------------------------------------------------------------------------

/// One entry of the index with its text as the written form has it inside the list (indented
/// for its depth, no separator): the index's text is the join of its entries' texts, so a save
/// serializes only the entry it changes. Shared read-only between the snapshots that hold it.
struct IndexEntry {
    SessionMeta meta;
    std::string text;
};
using IndexEntries = std::vector<std::shared_ptr<const IndexEntry>>;

/// `meta` with its text.
[[nodiscard]] std::shared_ptr<const IndexEntry> index_entry(SessionMeta meta);
/// The written form of an index of `entries`: byte for byte `SessionIndex::to_json` of their
/// metas.
[[nodiscard]] std::string index_text(const IndexEntries& entries);

/// The index as this process last read or wrote it. Never changed once made: every reader of
/// the process shares it while the file keeps it, and a writer makes a new one.
struct IndexSnapshot {
    /// Whether `index.json` exists (no file: no entries).
    bool exists = false;
    /// Whether the file's bytes are `index_text(entries)`: an index whose entries stay these
    /// needs no write. False for a file another writer formed otherwise.
    bool in_written_form = false;
    IndexEntries entries;

    /// The first entry of `id`, in list order; null when there is none.
    [[nodiscard]] const SessionMeta* find(std::string_view id) const;
    /// The entries' metas, in list order.
    [[nodiscard]] std::vector<SessionMeta> metas() const;
};
using SharedIndex = std::shared_ptr<const IndexSnapshot>;

/// The index at `path` as this process last read or wrote it while the file is unchanged, else
/// read now; errors name the file.
[[nodiscard]] SessionResult<SharedIndex> read_index(const fs::path& path);
/// Remembers `entries` as the index this process has just renamed into place, in the written
/// form. Called with the index lock held: no writer can have replaced it since.
void remember_written_index(const fs::path& path, IndexEntries entries);
/// Forgets what this process knows of the index at `path`: the next read reads the file.
void forget_cached_index(const fs::path& path);
/// Each of `metas` put in its place, in order: the first entry with its id replaced (kept as
/// it is when equal), or appended. O(entries + metas).
void upsert_entries(IndexEntries& entries, std::span<const SessionMeta* const> metas);

// --- the round log ---------------------------------------------------------------------------

/// Whether `message` is from the user and holds a text block of the user's words with exactly
/// `text`.
[[nodiscard]] bool user_message_holds(const qorva_types::Message& message, std::string_view text);
/// The write-ahead-log line of one user message, with its line feed.
[[nodiscard]] std::string wal_line(std::string_view text, std::span<const std::string> reminders,
                                   qorva_base::SystemTime now);

/// The new text of one earlier tool result: block `block` of message `message`.
struct ResultText {
    std::uint64_t message = 0;
    std::uint64_t block = 0;
    std::string text;

    static const qorva_json::Record<ResultText>& record() {
        static const auto r = qorva_json::Record<ResultText>("ResultText")
                                  .required("message", &ResultText::message)
                                  .required("block", &ResultText::block)
                                  .required("text", &ResultText::text);
        return r;
    }
};

/// One saved round in the log: what it changed in the session whose file has updated_at `base`.
/// "base" and "updated_at" lead the line, so that their stamps are read without parsing the
/// rest (round_line_stamps).
struct RoundLine {
    qorva_base::SystemTime base{};
    qorva_base::SystemTime updated_at{};
    /// The messages from this index on are `messages`.
    std::uint64_t from = 0;
    std::vector<qorva_types::Message> messages;
    std::vector<ResultText> results;
    std::string provider;
    std::string model;
    std::string cwd;
    qorva_types::TokenUsage total_usage;

    static const qorva_json::Record<RoundLine>& record() {
        static const auto r = qorva_json::Record<RoundLine>("RoundLine")
                                  .required("base", &RoundLine::base, qorva_types::rfc3339_codec())
                                  .required("updated_at", &RoundLine::updated_at, qorva_types::rfc3339_codec())
                                  .required("from", &RoundLine::from)
                                  .defaulted("messages", &RoundLine::messages)
                                  .defaulted("results", &RoundLine::results)
                                  .omit_when_empty()
                                  .defaulted("provider", &RoundLine::provider)
                                  .defaulted("model", &RoundLine::model)
                                  .defaulted("cwd", &RoundLine::cwd)
                                  .defaulted("total_usage", &RoundLine::total_usage);
        return r;
    }
};

/// What `session` changed against `written` (the disk's copy, whose file has updated_at
/// `base`) as one round line; nothing when only a whole write can say it. With `replaced`,
/// the earlier messages of `session` other than those are known to be `written`'s.
[[nodiscard]] std::optional<RoundLine> round_change(const Session& session, const Session& written,
                                                    qorva_base::SystemTime base,
                                                    const std::vector<std::size_t>* replaced = nullptr);
/// Applies a round line to the session it follows; false (nothing changed) when the line
/// starts past the session's messages or names a block that is no tool result.
bool apply_round(Session& session, RoundLine line);
/// The "base" and "updated_at" stamps at the start of a round line; nothing for other lines.
[[nodiscard]] std::optional<std::pair<qorva_base::SystemTime, qorva_base::SystemTime>>
round_line_stamps(std::string_view line);

/// What appending to a log met.
enum class Appended { Yes, OverLimit };

/// Appends `line` (with its line feed) to the log at `path`, created 0600 when missing, and
/// flushes it to the disk; OverLimit (nothing written) when the log would grow past `limit`
/// bytes.
[[nodiscard]] SessionResult<Appended> append_log_line(const fs::path& path, std::string_view line,
                                                      std::uint64_t limit);

} // namespace qorva_agent::session::detail
