#pragma once
// The fire history `cron/history.jsonl`: one compact `CronFireRecord` per line, only ever
// appended to.
//
//     qorva_cron::append_fire_record(history_path, record);        // never fails to the caller
//     auto newest = qorva_cron::read_cron_history(id, 20, history_path);   // newest first
//
// Reading never reports an error: a line that does not read (half written, another format) is
// skipped; a read error or a line that is not UTF-8 ends the history there.

#include <qorva_cron/records.hpp>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cron {

/// Lines longer than this are skipped unread rather than held in memory.
inline constexpr std::size_t kMaxHistoryLineBytes = 1u << 20;

/// Appends `record` and a line feed to `path` (parents created; the file opened, appended and
/// closed each time). Without a path nothing happens. Failures are logged (target
/// "qorva_cron::runner") and swallowed.
void append_fire_record(const std::optional<std::filesystem::path>& path,
                        const CronFireRecord& record);

/// Walks one opened history file and yields, in file order, the records of one job.
class CronFireHistoryIter {
public:
    /// Takes ownership of `file` (closed with the iterator). `job_id` must outlive it.
    CronFireHistoryIter(std::FILE* file, std::string_view job_id);
    ~CronFireHistoryIter();
    CronFireHistoryIter(const CronFireHistoryIter&) = delete;
    CronFireHistoryIter& operator=(const CronFireHistoryIter&) = delete;

    /// The next matching record, or nothing once the history has ended.
    [[nodiscard]] std::optional<CronFireRecord> next();

private:
    enum class LineRead { Line, TooLong, End };
    LineRead read_line(std::string& line);

    std::FILE* m_file;
    std::string_view m_job_id;
    bool m_ended = false;
};

/// The records of `job_id` in `path`, most recent first, at most `limit`. No path, or a file
/// that cannot be opened, gives none.
[[nodiscard]] std::vector<CronFireRecord>
read_cron_history(std::string_view job_id, std::size_t limit,
                  const std::optional<std::filesystem::path>& path);

} // namespace qorva_cron
