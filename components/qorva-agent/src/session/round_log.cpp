// The round log (write-ahead log): user lines, round lines, and replaying them over a session.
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

namespace {

/// A cleared or shortened tool result is logged by its new text up to this size; a longer
/// change of an earlier message writes the session whole.
constexpr std::size_t kMaxLoggedResultBytes = 4096;

/// Whether `now` differs from `before` only in the text of tool results, each at most
/// kMaxLoggedResultBytes; the changed ones go to `results`.
bool only_results_changed(const qorva_types::Message& now, const qorva_types::Message& before,
                          std::uint64_t index, std::vector<ResultText>& results) {
    if (now.role != before.role || now.timestamp != before.timestamp ||
        now.cache_breakpoint != before.cache_breakpoint || now.stopped != before.stopped ||
        now.content.size() != before.content.size())
        return false;
    for (std::size_t b = 0; b < now.content.size(); ++b) {
        if (now.content[b] == before.content[b]) continue;
        const auto* after = std::get_if<qorva_types::ToolResultBlock>(&now.content[b]);
        const auto* earlier = std::get_if<qorva_types::ToolResultBlock>(&before.content[b]);
        if (after == nullptr || earlier == nullptr || after->tool_use_id != earlier->tool_use_id ||
            after->is_error != earlier->is_error || after->content.size() > kMaxLoggedResultBytes)
            return false;
        results.push_back({index, b, after->content});
    }
    return true;
}

} // namespace

namespace detail {

/// Whether `message` is from the user and holds a text block of the user's words with exactly
/// `text` (the reminders the engine put beside them are no words of the user's).
bool user_message_holds(const qorva_types::Message& message, std::string_view text) {
    if (message.role != qorva_types::Role::User) return false;
    return std::any_of(message.content.begin(), message.content.end(), [&](const auto& block) {
        const auto* t = qorva_types::user_words(block);
        return t != nullptr && t->text == text;
    });
}

/// The write-ahead-log line of one user message, with its line feed.
std::string wal_line(std::string_view text, std::span<const std::string> reminders,
                     qorva_base::SystemTime now) {
    std::string line;
    qorva_json::Writer writer(line);
    writer.begin_object();
    writer.key("content");
    writer.write_string(text);
    if (!reminders.empty()) {
        writer.key("reminders");
        writer.begin_array();
        for (const auto& reminder : reminders)
            writer.write_string(reminder);
        writer.end_array();
    }
    writer.key("role");
    writer.write_string("user");
    writer.key("ts");
    writer.write_string(qorva_base::format_rfc3339(now, qorva_base::UtcOffsetStyle::NumericZero));
    writer.end_object();
    line += '\n';
    return line;
}

/// What `session` changed against `written` (the disk's copy, whose file has updated_at
/// `base`) as one round line; nothing when only a whole write can say it.
std::optional<RoundLine> round_change(const Session& session, const Session& written,
                                      qorva_base::SystemTime base, const std::vector<std::size_t>* replaced) {
    if (session.id != written.id || session.schema_version != written.schema_version ||
        session.created_at != written.created_at || session.extra_fields != written.extra_fields ||
        session.messages.size() < written.messages.size())
        return std::nullopt;
    RoundLine line;
    line.base = base;
    line.updated_at = session.updated_at;
    line.from = written.messages.size();
    const auto changed_in_place = [&](std::size_t i) {
        return session.messages[i] == written.messages[i] ||
               only_results_changed(session.messages[i], written.messages[i], i, line.results);
    };
    if (replaced != nullptr) {
        for (const std::size_t i : *replaced)
            if (i < written.messages.size() && !changed_in_place(i)) return std::nullopt;
    } else {
        for (std::size_t i = 0; i < written.messages.size(); ++i)
            if (!changed_in_place(i)) return std::nullopt;
    }
    line.messages.assign(session.messages.begin() + static_cast<std::ptrdiff_t>(line.from),
                         session.messages.end());
    line.provider = session.provider;
    line.model = session.model;
    line.cwd = session.cwd;
    line.total_usage = session.total_usage;
    return line;
}

/// Applies a round line to the session it follows; false (nothing changed) when the line
/// starts past the session's messages or names a block that is no tool result.
bool apply_round(Session& session, RoundLine line) {
    if (line.from > session.messages.size()) return false;
    for (const auto& result : line.results) {
        const bool kept = result.message < line.from;
        if (!kept || result.block >= session.messages[result.message].content.size() ||
            !std::holds_alternative<qorva_types::ToolResultBlock>(
                session.messages[result.message].content[result.block]))
            return false;
    }
    session.messages.resize(static_cast<std::size_t>(line.from));
    for (auto& result : line.results)
        std::get<qorva_types::ToolResultBlock>(session.messages[result.message].content[result.block])
            .content = std::move(result.text);
    for (auto& message : line.messages) session.messages.push_back(std::move(message));
    session.updated_at = line.updated_at;
    session.provider = std::move(line.provider);
    session.model = std::move(line.model);
    session.cwd = std::move(line.cwd);
    session.total_usage = line.total_usage;
    return true;
}

/// The "base" and "updated_at" stamps at the start of a round line; nothing for other lines.
std::optional<std::pair<qorva_base::SystemTime, qorva_base::SystemTime>>
round_line_stamps(std::string_view line) {
    constexpr std::string_view base_key = R"({"base":")";
    constexpr std::string_view updated_key = R"(","updated_at":")";
    if (!line.starts_with(base_key)) return std::nullopt;
    line.remove_prefix(base_key.size());
    const auto base_end = line.find(updated_key);
    if (base_end == std::string_view::npos) return std::nullopt;
    const auto base = qorva_base::parse_rfc3339(line.substr(0, base_end));
    line.remove_prefix(base_end + updated_key.size());
    const auto updated_end = line.find('"');
    if (!base || updated_end == std::string_view::npos) return std::nullopt;
    const auto updated = qorva_base::parse_rfc3339(line.substr(0, updated_end));
    if (!updated) return std::nullopt;
    return std::pair{*base, *updated};
}

/// Appends `line` (with its line feed) to the log at `path`, created 0600 when missing, and
/// flushes it to the disk; OverLimit (nothing written) when the log would grow past `limit`
/// bytes. A log whose last line was torn gets its line feed first, so the new line stays whole;
/// a write that fails leaves the log as it was.
SessionResult<Appended> append_log_line(const fs::path& path, std::string_view line, std::uint64_t limit) {
    const int fd = qorva_base::open_reserved(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_error(errno));
    std::string bytes;
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0;
    const std::uint64_t size = sized ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (size + line.size() > limit) {
        ::close(fd);
        return Appended::OverLimit;
    }
    if (size > 0) {
        // A line torn by a crash must not swallow this one.
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') bytes += '\n';
    }
    bytes += line;
    if (!write_all(fd, bytes) || ::fdatasync(fd) != 0) {
        const int error = errno;
        // A part of the line (a full disk) is taken back, so the log holds whole lines only.
        if (sized && ::ftruncate(fd, st.st_size) == 0) (void)::fdatasync(fd);
        ::close(fd);
        return std::unexpected(errno_error(error));
    }
    if (::close(fd) != 0) return std::unexpected(errno_error(errno));
    return Appended::Yes;
}

} // namespace detail

// --- the write-ahead log -------------------------------------------------------------------------

SessionResult<void>
SessionStore::append_user_message(const Session& session, std::string_view text,
                                  std::span<const std::string> reminders) const {
    if (auto made = ensure_directory(); !made) return made;
    auto appended = append_log_line(wal_path(m_directory, session),
                                    wal_line(text, reminders, m_clock->now_system()),
                                    std::numeric_limits<std::uint64_t>::max());
    if (!appended) return std::unexpected(appended.error());
    return {};
}

void SessionStore::remove_wal(const Session& session) const {
    (void)::unlink(wal_path(m_directory, session).c_str());
}

SessionResult<void> SessionStore::replay_wal(Session& session) const {
    return replay_file(session, wal_path(m_directory, session), session.updated_at);
}

SessionResult<void> SessionStore::replay_file(Session& session, const fs::path& log,
                                              std::optional<qorva_base::SystemTime> baseline) const {
    struct stat st {};
    if (::stat(log.c_str(), &st) != 0) return {}; // no log: nothing to add
    auto read = read_if_exists(log, kMaxWalFileBytes);
    if (!read) return std::unexpected(read.error());
    if (!*read) return {};
    const std::string& bytes = **read;

    // Cut into lines; the last one may lack its line feed.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) {
            lines.emplace_back(bytes.data() + start, bytes.size() - start);
            break;
        }
        lines.emplace_back(bytes.data() + start, end - start);
        start = end + 1;
    }
    const bool last_terminated = !bytes.empty() && bytes.back() == '\n';

    // Lines that answer for messages already in the session are matched one to one against
    // the user messages of the file added after the last save (replays that were saved since).
    // Messages that round lines set answer for no user line: a user line before its round is
    // replaced by the round's own copy of the message. The session changes only once the whole
    // log was read.
    Session replayed = session;
    const std::size_t existing = replayed.messages.size();
    std::vector<bool> matched(existing, false);
    auto added_after_save = [&](const qorva_types::Message& m) {
        return m.timestamp && (!baseline || *m.timestamp > *baseline);
    };
    // Round lines follow a file: where there is none (a rebuild), they have nothing to follow.
    std::size_t from_file = existing;

    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool is_last = i + 1 == lines.size();
        std::string_view line = lines[i];
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A line torn by a failed write or a crash costs that line alone: the whole lines
        // around it are still the session's turns.
        auto skip = [&](std::string_view reason) {
            QLOG_WARN(kLogTarget,
                      is_last && !last_terminated ? "skipping the torn last line of a write-ahead log"
                                                  : "skipping an unusable line of a write-ahead log",
                      {{"path", log.string()}, {"line", static_cast<std::uint64_t>(i + 1)}, {"reason", reason}});
        };
        if (!qorva_base::is_valid_utf8(line)) {
            skip("not UTF-8");
            continue;
        }
        line = qorva_base::trim(line);
        if (line.empty()) continue;
        if (const auto stamps = round_line_stamps(line)) {
            if (!baseline || stamps->first != *baseline) continue; // follows another write
            auto round = qorva_json::read<RoundLine>(line);
            if (!round) {
                skip("not a JSON round line");
                continue;
            }
            if (!apply_round(replayed, std::move(*round))) {
                QLOG_WARN(kLogTarget, "skipping a round of a write-ahead log that its file does not lead to",
                          {{"path", log.string()}, {"line", static_cast<std::uint64_t>(i + 1)}});
                continue;
            }
            from_file = std::min(from_file, replayed.messages.size());
            continue;
        }
        auto value = qorva_json::parse(line);
        if (!value || !value->is_object()) {
            skip("not a JSON object");
            continue;
        }
        const auto content = value->find("content");
        if (content == value->end() || !content->is_string()) continue;
        const auto& text = content->get_ref<const std::string&>();

        std::optional<qorva_base::SystemTime> ts;
        if (auto t = value->find("ts"); t != value->end() && t->is_string()) {
            if (auto parsed = qorva_base::parse_rfc3339(t->get_ref<const std::string&>())) ts = *parsed;
        }
        const bool after_save = !baseline || (ts && *ts > *baseline);

        bool present = false;
        if (after_save) {
            for (std::size_t m = 0; m < std::min(from_file, replayed.messages.size()); ++m) {
                if (!matched[m] && added_after_save(replayed.messages[m]) &&
                    user_message_holds(replayed.messages[m], text)) {
                    matched[m] = true;
                    present = true;
                    break;
                }
            }
        } else {
            present = std::any_of(replayed.messages.begin(), replayed.messages.end(),
                                  [&](const qorva_types::Message& m) { return user_message_holds(m, text); });
        }
        if (present) continue;

        qorva_types::Message message = qorva_types::Message::text(qorva_types::Role::User, text);
        // The turn's reminders ride after the user's words, as the conversation held them.
        if (auto reminders = value->find("reminders");
            reminders != value->end() && reminders->is_array()) {
            for (const auto& reminder : *reminders)
                if (reminder.is_string())
                    message.content.emplace_back(
                        qorva_types::TextBlock{reminder.get<std::string>()});
        }
        message.timestamp = m_clock->now_system();
        replayed.messages.push_back(std::move(message));
    }
    session = std::move(replayed);
    return {};
}

std::optional<Session> SessionStore::read_with_log(const fs::path& path, std::string_view id) const {
    auto text = read_if_exists(path, kMaxSessionFileBytes);
    if (!text || !*text) return std::nullopt;
    auto session = Session::from_json(**text);
    if (!session || session->id != id) return std::nullopt;
    // A log that cannot be read leaves the file's own state: the load that meets it says why.
    (void)replay_wal(*session);
    return std::move(*session);
}

} // namespace qorva_agent::session
