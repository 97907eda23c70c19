/*
 * Describes how cron jobs, targets, fire records and the jobs file are mapped to and from JSON,
 * and how cron errors are worded. Each type's record() builds its field table once, on first use,
 * and hands out the same constant object from then on. The tables nest: JobsFile holds CronJob
 * entries, whose target goes through TargetCodec and whose times go through the timestamp helpers,
 * which CronFireRecord shares. read_jobs_document ties this together with a strict read first and
 * an entry-by-entry read as its fallback.
 */
#include <qorva_cron/records.hpp>

#include <qorva_base/log.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/record.hpp>
#include <qorva_json/source.hpp>
#include <qorva_json/writer.hpp>

#include <fmt/format.h>

namespace qorva_cron {

namespace {

constexpr std::string_view kStoreTarget = "qorva_cron::store";

// The parser's message is wrapped by the source's own data_error, so a bad time is reported like
// other bad data in the document. The output is assigned only after a successful parse.
qorva_json::Status read_timestamp_value(qorva_json::Source& source, Timestamp& out) {
    auto text = qorva_json::expect_string(source, "an RFC 3339 timestamp");
    if (!text) return std::unexpected(std::move(text.error()));
    auto parsed = parse_timestamp(*text);
    if (!parsed) return std::unexpected(source.data_error(std::move(parsed.error())));
    out = *parsed;
    return {};
}

void write_timestamp_value(qorva_json::Writer& writer, const Timestamp& value) {
    writer.write_string(format_timestamp(value));
}

/// `last_fired`: always written, null while never fired; absent and null both read as none.
qorva_json::Status read_optional_timestamp(qorva_json::Source& source,
                                           std::optional<Timestamp>& out) {
    // Only looks at the kind of the next value. The null must then still be consumed with
    // read_null, and a string is left in place for read_timestamp_value.
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == qorva_json::Kind::Null) {
        out.reset();
        return source.read_null();
    }
    // Read into a local first, so that a failed read leaves the caller's value as it was.
    Timestamp value;
    if (auto s = read_timestamp_value(source, value); !s) return s;
    out = value;
    return {};
}

void write_optional_timestamp(qorva_json::Writer& writer, const std::optional<Timestamp>& value) {
    if (value) {
        write_timestamp_value(writer, *value);
    } else {
        writer.write_null();
    }
}

// The "kind" field selects which variant's record reads or writes the remaining fields. The tags
// here are part of the stored format: renaming one makes existing targets unreadable.
const qorva_json::Tagged<TargetRepr>& target_schema() {
    static const auto t = qorva_json::Tagged<TargetRepr>("TargetRepr", "kind")
                              .variant<SlashTarget>("slash")
                              .variant<ChannelTarget>("channel")
                              .variant<SkillTarget>("skill");
    return t;
}

// A looser view of the jobs file that keeps each entry as a plain JSON value, so that one entry
// that does not fit CronJob cannot fail the whole document.
struct RawJobsFile {
    std::vector<qorva_json::Value> jobs;
    static const qorva_json::Record<RawJobsFile>& record() {
        static const auto r = qorva_json::Record<RawJobsFile>("RawJobsFile")
                                  .defaulted("jobs", &RawJobsFile::jobs);
        return r;
    }
};

} // namespace

std::string format_timestamp(Timestamp timestamp) { return qorva_base::format_rfc3339(timestamp); }

// Turns the parser's error object into plain text, the form data_error takes in
// read_timestamp_value.
std::expected<Timestamp, std::string> parse_timestamp(std::string_view text) {
    auto parsed = qorva_base::parse_rfc3339_timestamp(text);
    if (!parsed) return std::unexpected(parsed.error().display());
    return *parsed;
}

std::string CronError::display() const {
    switch (m_kind) {
    case Kind::InvalidExpression: return "invalid cron expression: " + m_detail;
    case Kind::JobNotFound: return "job not found: " + m_detail;
    case Kind::Io: return "io error: " + m_detail;
    case Kind::Serde: return "serde error: " + m_detail;
    case Kind::Dispatch: return "dispatch error: " + m_detail;
    // Store leaves the switch for the final return, so the function returns a text on every path,
    // and with no default label a compiler can warn about a kind that is not handled.
    case Kind::Store: break;
    }
    return "store error: " + m_detail;
}

const qorva_json::Record<SlashTarget>& SlashTarget::record() {
    static const auto r = qorva_json::Record<SlashTarget>("TargetRepr::Slash")
                              .required("command", &SlashTarget::command);
    return r;
}

const qorva_json::Record<ChannelTarget>& ChannelTarget::record() {
    static const auto r = qorva_json::Record<ChannelTarget>("TargetRepr::Channel")
                              .required("channel_name", &ChannelTarget::channel_name)
                              .required("text", &ChannelTarget::text);
    return r;
}

const qorva_json::Record<SkillTarget>& SkillTarget::record() {
    static const auto r = qorva_json::Record<SkillTarget>("TargetRepr::Skill")
                              .required("name", &SkillTarget::name)
                              .defaulted("args", &SkillTarget::args);
    return r;
}

qorva_json::Status TargetCodec::read(qorva_json::Source& source, TargetRepr& out) const {
    qorva_json::Value value;
    // The target is captured as a whole value first because its fields may come in any order, and
    // the tag may have to be renamed before the schema sees it.
    if (auto s = source.capture(value); !s) return s;
    // An older writer tagged targets by `type`; it stands in for `kind` only when `kind` is absent.
    if (value.is_object() && !value.contains("kind") && value.contains("type")) {
        // For example, {"type":"slash","command":"x"} becomes {"kind":"slash","command":"x"}. The
        // value is moved before "type" is erased, so the tag survives and the old field does not
        // reach the schema.
        value["kind"] = std::move(value["type"]);
        value.erase("type");
    }
    qorva_json::ValueSource inner(value);
    if (auto s = target_schema().read(inner, out); !s) {
        // The inner source reads a detached copy, so its message is raised again through the outer
        // source, the one the caller is reading from.
        return std::unexpected(source.data_error(s.error().message()));
    }
    return {};
}

// Writes through the schema alone, so a target read with the older "type" tag is stored with
// "kind" the next time.
void TargetCodec::write(qorva_json::Writer& writer, const TargetRepr& value) const {
    target_schema().write(writer, value);
}

// The required fields make an entry without, say, "enabled" fail as a whole; read_jobs_document
// relies on that failure to skip the entry.
const qorva_json::Record<CronJob>& CronJob::record() {
    static const auto r =
        qorva_json::Record<CronJob>("CronJob")
            .required("id", &CronJob::id)
            .required("expression", &CronJob::expression)
            .required("target", &CronJob::target, TargetCodec{})
            .required("enabled", &CronJob::enabled)
            .required("created_at", &CronJob::created_at,
                      qorva_json::custom(&read_timestamp_value, &write_timestamp_value))
            .defaulted("last_fired", &CronJob::last_fired,
                       qorva_json::custom(&read_optional_timestamp, &write_optional_timestamp))
            .optional("last_result", &CronJob::last_result, qorva_config::CronFireOutcomeCodec{});
    return r;
}

const qorva_json::Record<CronFireRecord>& CronFireRecord::record() {
    static const auto r =
        qorva_json::Record<CronFireRecord>("CronFireRecord")
            .required("job_id", &CronFireRecord::job_id)
            .required("fired_at", &CronFireRecord::fired_at,
                      qorva_json::custom(&read_timestamp_value, &write_timestamp_value))
            .required("outcome", &CronFireRecord::outcome, qorva_config::CronFireOutcomeCodec{});
    return r;
}

const qorva_json::Record<JobsFile>& JobsFile::record() {
    static const auto r = qorva_json::Record<JobsFile>("JobsFile")
                              .required("jobs", &JobsFile::jobs)
                              .optional("integrity", &JobsFile::integrity);
    return r;
}

qorva_json::Result<CronJob> job_from_value(const qorva_json::Value& value) {
    return qorva_json::from_value<CronJob>(value);
}

// Tries the strict schema first and falls back to judging each entry alone. With three entries of
// which the second lacks "enabled", the strict read fails and the fallback returns the first and
// third, in their order. The fallback does not carry over "integrity". An error is returned only
// when even the loose read fails.
std::expected<JobsFile, CronError> read_jobs_document(std::string_view text) {
    if (auto strict = qorva_json::read<JobsFile>(text)) return std::move(*strict);
    auto raw = qorva_json::read<RawJobsFile>(text);
    if (!raw) return std::unexpected(CronError::serde(raw.error().display()));
    JobsFile out;
    for (const auto& entry : raw->jobs) {
        auto job = job_from_value(entry);
        if (!job) {
            QLOG_DEBUG(kStoreTarget, "skipping incompatible job entry (Desktop-app schema?)",
                       {{"error", job.error().display()}});
            continue;
        }
        out.jobs.push_back(std::move(*job));
    }
    return out;
}

std::string write_jobs_document(const JobsFile& document) {
    return qorva_json::write(document, qorva_json::Style::Pretty);
}

// Covers the job list alone, so the document's "integrity" field is not part of this text.
std::string canonical_jobs_json(const std::vector<CronJob>& jobs) { return qorva_json::write(jobs); }

} // namespace qorva_cron
