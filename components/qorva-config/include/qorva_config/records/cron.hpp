#pragma once
// The outcome of one cron fire, as a line of the fire history `history.jsonl` holds it under its
// key `outcome`.
//
//     qorva_json::TextSource source(R"({"message":"no sink","outcome":"error"})");
//     auto outcome = qorva_config::read_cron_fire_outcome(source);  // CronFireError{"no sink"}
//
// Internally tagged by the key `outcome` ("success", "error", "no_sink"): the tag may stand
// anywhere among the keys; other keys are skipped; a second `outcome` is "duplicate field
// `outcome`", none is "missing field `outcome`". The array form holds the tag first, then the
// variant's value ("success" with `duration_ms`, "error" with `message`; "no_sink" ignores
// whatever follows). Errors from JSON text end in " at line L column C".

#include <qorva_json/error.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qorva_json {
class Source;
class Writer;
template <class T>
class Record;
} // namespace qorva_json

namespace qorva_config {

struct CronFireSuccess {
    std::uint64_t duration_ms = 0;
    friend bool operator==(const CronFireSuccess&, const CronFireSuccess&) = default;
    static const qorva_json::Record<CronFireSuccess>& record();
};

struct CronFireError {
    std::string message;
    friend bool operator==(const CronFireError&, const CronFireError&) = default;
    static const qorva_json::Record<CronFireError>& record();
};

struct CronFireNoSink {
    /// Why nothing went out, when the recorder knew more than "no agent ran" (absent then):
    /// `agent_without_channel`, an agent was running without the job's channel.
    std::optional<std::string> reason{};
    friend bool operator==(const CronFireNoSink&, const CronFireNoSink&) = default;
    static const qorva_json::Record<CronFireNoSink>& record();
};

/// In tag order: "success", "error", "no_sink".
using CronFireOutcome = std::variant<CronFireSuccess, CronFireError, CronFireNoSink>;

/// The value of `outcome` in a fire-history line.
[[nodiscard]] qorva_json::Result<CronFireOutcome> read_cron_fire_outcome(qorva_json::Source& source);

/// A field codec for records that hold an outcome (the fire-history line):
///     .required("outcome", &CronFireRecord::outcome, qorva_config::CronFireOutcomeCodec{})
struct CronFireOutcomeCodec {
    [[nodiscard]] qorva_json::Status read(qorva_json::Source& source, CronFireOutcome& out) const;
    /// The tag first, then the variant's key.
    void write(qorva_json::Writer& writer, const CronFireOutcome& value) const;
};

/// The tag (a string) inside it: 0 "success", 1 "error", 2 "no_sink"; another string is
/// "unknown variant `x`, expected one of `success`, `error`, `no_sink`".
[[nodiscard]] qorva_json::Result<std::size_t> read_cron_outcome_tag(qorva_json::Source& source);

} // namespace qorva_config
