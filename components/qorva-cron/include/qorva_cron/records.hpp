#pragma once
// The records of scheduled jobs: a job with its target and the outcome of its last fire, one
// line of the fire history, the jobs document `jobs.json`, and the error of every cron operation.
//
//     auto loaded = qorva_cron::read_jobs_document(text);     // strict, else lenient
//     if (!loaded) return loaded.error();                     // CronError::Serde
//     std::string pretty = qorva_cron::write_jobs_document(loaded->jobs, tag);
//     std::string line = qorva_json::write(record);           // a compact history line
//
// Reading rules: members in any order, unknown ones skipped; a member given twice is
// "duplicate field `x`" except inside a target (read as a plain value first, the last one wins)
// and in the lenient reading; the array form holds the members in written order. A target tagged
// by `type` instead of `kind` reads as if it were `kind`. Instants read with any UTC offset and
// are written in UTC with "Z", with a fraction of 3, 6 or 9 digits only when not zero.

#include <qorva_base/time.hpp>
#include <qorva_config/records/cron.hpp>
#include <qorva_json/error.hpp>
#include <qorva_json/value.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_json {
class Source;
class Writer;
template <class T>
class Record;
} // namespace qorva_json

namespace qorva_cron {

/// Every cron instant: UTC, nanosecond resolution.
using Timestamp = qorva_base::UtcTimestamp;

struct SlashTarget {
    std::string command;
    friend bool operator==(const SlashTarget&, const SlashTarget&) = default;
    static const qorva_json::Record<SlashTarget>& record();
};

struct ChannelTarget {
    std::string channel_name;
    std::string text;
    friend bool operator==(const ChannelTarget&, const ChannelTarget&) = default;
    static const qorva_json::Record<ChannelTarget>& record();
};

struct SkillTarget {
    std::string name;
    /// Any JSON value; null when the job has none.
    qorva_json::Value args;
    friend bool operator==(const SkillTarget&, const SkillTarget&) = default;
    static const qorva_json::Record<SkillTarget>& record();
};

/// What a job fires; tagged by `kind` ("slash", "channel", "skill").
using TargetRepr = std::variant<SlashTarget, ChannelTarget, SkillTarget>;

using CronFireSuccess = qorva_config::CronFireSuccess;
using CronFireError = qorva_config::CronFireError;
using CronFireNoSink = qorva_config::CronFireNoSink;
/// The result of one firing attempt; tagged by `outcome` ("success", "error", "no_sink").
using CronFireOutcome = qorva_config::CronFireOutcome;

struct CronJob {
    std::string id;
    /// The schedule exactly as its creator received it (checked, never normalised).
    std::string expression;
    TargetRepr target;
    bool enabled = true;
    Timestamp created_at;
    /// Set by a successful fire to the tick's time; always written, null while never fired.
    std::optional<Timestamp> last_fired;
    /// Written only when there is one.
    std::optional<CronFireOutcome> last_result;

    /// The instant the next occurrence is counted from: `last_fired`, else `created_at`.
    [[nodiscard]] Timestamp reference_time() const { return last_fired.value_or(created_at); }

    friend bool operator==(const CronJob&, const CronJob&) = default;
    static const qorva_json::Record<CronJob>& record();
};

/// One line of `history.jsonl`.
struct CronFireRecord {
    std::string job_id;
    Timestamp fired_at;
    CronFireOutcome outcome;
    friend bool operator==(const CronFireRecord&, const CronFireRecord&) = default;
    static const qorva_json::Record<CronFireRecord>& record();
};

/// The jobs document: the jobs in store order and the integrity tag, when there is one.
struct JobsFile {
    std::vector<CronJob> jobs;
    std::optional<std::string> integrity;
    friend bool operator==(const JobsFile&, const JobsFile&) = default;
    static const qorva_json::Record<JobsFile>& record();
};

/// The error of every cron operation.
class CronError {
public:
    enum class Kind {
        InvalidExpression, ///< the expression check; callers report it and store nothing
        JobNotFound,       ///< update/remove/set_enabled of an id no job has; nothing written
        Io,                ///< an operating-system error of the store; payload its text
        Serde,             ///< a document that reads neither strictly nor leniently
        Dispatch,          ///< the engine's handler could not fire the target
        Store,             ///< no store directory, or another store failure
    };

    CronError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}
    [[nodiscard]] static CronError invalid_expression(std::string detail) {
        return {Kind::InvalidExpression, std::move(detail)};
    }
    [[nodiscard]] static CronError job_not_found(std::string id) {
        return {Kind::JobNotFound, std::move(id)};
    }
    [[nodiscard]] static CronError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
    [[nodiscard]] static CronError serde(std::string detail) {
        return {Kind::Serde, std::move(detail)};
    }
    [[nodiscard]] static CronError dispatch(std::string detail) {
        return {Kind::Dispatch, std::move(detail)};
    }
    [[nodiscard]] static CronError store(std::string detail) {
        return {Kind::Store, std::move(detail)};
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The payload: the detail text, the job id or the OS error's text.
    [[nodiscard]] const std::string& detail() const { return m_detail; }
    /// "invalid cron expression: …", "job not found: …", "io error: …", "serde error: …",
    /// "dispatch error: …", "store error: …".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const CronError&, const CronError&) = default;

private:
    Kind m_kind;
    std::string m_detail;
};

/// The text form of every cron instant ("2026-01-01T09:00:00.500Z").
[[nodiscard]] std::string format_timestamp(Timestamp timestamp);
/// An RFC 3339 text with any offset, in UTC; the parser's description on failure.
[[nodiscard]] std::expected<Timestamp, std::string> parse_timestamp(std::string_view text);

/// The field codec of a target: read as a plain value first (repeated members: the last wins),
/// `type` standing in for a missing `kind`; written with `kind` first.
struct TargetCodec {
    [[nodiscard]] qorva_json::Status read(qorva_json::Source& source, TargetRepr& out) const;
    void write(qorva_json::Writer& writer, const TargetRepr& value) const;
};

/// A job read from an already parsed value (the lenient reading's rule for each entry).
[[nodiscard]] qorva_json::Result<CronJob> job_from_value(const qorva_json::Value& value);

/// The jobs and tag of a document's text: the strict reading, else the lenient one, which keeps
/// the entries that read (logging each dropped one at debug level) and no tag. Serde when the
/// text does not read even leniently.
[[nodiscard]] std::expected<JobsFile, CronError> read_jobs_document(std::string_view text);

/// The document as `jobs.json` holds it: two-space indented, `jobs` then `integrity` (left out
/// when absent), no line feed at the end.
[[nodiscard]] std::string write_jobs_document(const JobsFile& document);

/// The jobs array as compact JSON, the canonical text the integrity tag is computed over.
[[nodiscard]] std::string canonical_jobs_json(const std::vector<CronJob>& jobs);

} // namespace qorva_cron
