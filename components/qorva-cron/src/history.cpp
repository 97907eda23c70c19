/*
 * Appends fired cron jobs to a history file, one JSON record per line, and reads them back for a
 * single job, newest first. Each append opens the file, writes its line and closes it again, so
 * nothing is kept between calls. Reading goes through an iterator that owns the open stream:
 * read_line cuts the bytes into lines, next decodes them and drops other jobs' records, and
 * read_cron_history reverses and trims what is left. History is best effort: a missing path or a
 * file that does not open is no error to the caller.
 */
#include <qorva_cron/history.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/record.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <system_error>

namespace qorva_cron {

namespace {
constexpr std::string_view kRunnerTarget = "qorva_cron::runner";
constexpr std::size_t kReadBufferBytes = 8192;
} // namespace

void append_fire_record(const std::optional<std::filesystem::path>& path,
                        const CronFireRecord& record) {
    if (!path) return;
    std::string line;
    line.reserve(128);
    qorva_json::write_into(line, record);
    line += '\n';
    auto parent = path->parent_path();
    // A bare file name has an empty parent, and then there is no directory to make.
    if (!parent.empty()) (void)qorva_base::ensure_dir(parent);
    // The history tells what ran and when: the user's alone, whatever the umask.
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "a");
    if (file == nullptr) {
        // Saved first because close may overwrite errno. When fdopen is the call that failed, the
        // descriptor is still open and has to be closed here.
        const int error = errno;
        if (fd >= 0) ::close(fd);
        QLOG_WARN(kRunnerTarget, "failed to open history file",
                  {{"error", qorva_base::io_error_display(std::error_code(error, std::generic_category()))}});
        return;
    }
    // One write call per record: lines of concurrent appenders do not interleave.
    std::setvbuf(file, nullptr, _IOFBF, std::max<std::size_t>(line.size(), 512));
    (void)std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
}

CronFireHistoryIter::CronFireHistoryIter(std::FILE* file, std::string_view job_id)
    : m_file(file), m_job_id(job_id) {
    if (m_file != nullptr) std::setvbuf(m_file, nullptr, _IOFBF, kReadBufferBytes);
}

CronFireHistoryIter::~CronFireHistoryIter() {
    if (m_file != nullptr) std::fclose(m_file);
}

// Stores at most kMaxHistoryLineBytes of a line but reads on to its newline, so an oversized line
// takes no more memory and the next call starts at the next record. A last line without a newline
// still counts; End means no byte was read.
CronFireHistoryIter::LineRead CronFireHistoryIter::read_line(std::string& line) {
    line.clear();
    bool any = false;
    bool too_long = false;
    for (;;) {
        const int c = std::getc(m_file);
        if (c == EOF) {
            if (std::ferror(m_file) && errno == EINTR) {
                std::clearerr(m_file);
                continue;
            }
            if (std::ferror(m_file)) m_ended = true;
            if (!any) return LineRead::End;
            break;
        }
        any = true;
        if (c == '\n') break;
        if (line.size() < kMaxHistoryLineBytes) {
            line.push_back(static_cast<char>(c));
        } else {
            too_long = true;
        }
    }
    if (too_long) return LineRead::TooLong;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return LineRead::Line;
}

std::optional<CronFireRecord> CronFireHistoryIter::next() {
    std::string line;
    while (!m_ended && m_file != nullptr) {
        const LineRead read = read_line(line);
        if (read == LineRead::End) {
            m_ended = true;
            break;
        }
        if (read == LineRead::TooLong) continue;
        // Invalid UTF-8 ends the whole iteration, while a line that is merely too long, does not
        // parse or names another job is skipped.
        if (!qorva_base::is_valid_utf8(line)) {
            m_ended = true;
            break;
        }
        auto record = qorva_json::read<CronFireRecord>(line);
        if (!record || record->job_id != m_job_id) continue;
        return std::move(*record);
    }
    return std::nullopt;
}

std::vector<CronFireRecord> read_cron_history(std::string_view job_id, std::size_t limit,
                                              const std::optional<std::filesystem::path>& path) {
    std::vector<CronFireRecord> records;
    if (!path) return records;
    std::FILE* file = std::fopen(path->c_str(), "re");
    if (file == nullptr) return records;
    CronFireHistoryIter iter(file, job_id);
    while (auto record = iter.next()) records.push_back(std::move(*record));
    // The file is in append order, so the reversal must come before the cut: A, B, C with a limit
    // of 2 gives C, B.
    std::reverse(records.begin(), records.end());
    if (records.size() > limit) records.resize(limit);
    return records;
}

} // namespace qorva_cron
