#include <qorva_config/records/cron.hpp>

#include "records/json_records.hpp"

#include <qorva_json/record.hpp>

#include <nlohmann/json.hpp>

#include <array>

namespace qorva_config {

const qorva_json::Record<CronFireSuccess>& CronFireSuccess::record() {
    static const auto r = qorva_json::Record<CronFireSuccess>("CronFireOutcome::Success")
                              .required("duration_ms", &CronFireSuccess::duration_ms);
    return r;
}

const qorva_json::Record<CronFireError>& CronFireError::record() {
    static const auto r =
        qorva_json::Record<CronFireError>("CronFireOutcome::Error").required("message", &CronFireError::message);
    return r;
}

const qorva_json::Record<CronFireNoSink>& CronFireNoSink::record() {
    static const auto r =
        qorva_json::Record<CronFireNoSink>("CronFireOutcome::NoSink").optional("reason", &CronFireNoSink::reason);
    return r;
}

namespace {

const qorva_json::Tagged<CronFireOutcome>& outcome_schema() {
    static const auto t = qorva_json::Tagged<CronFireOutcome>("CronFireOutcome", "outcome")
                              .variant<CronFireSuccess>("success")
                              .variant<CronFireError>("error")
                              .variant<CronFireNoSink>("no_sink");
    return t;
}

/// The variant's one value after the tag, then the end of the array.
template <class T, class M>
qorva_json::Status read_one_element(qorva_json::Source& source, CronFireOutcome& out, M T::*member) {
    T variant;
    auto more = source.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
        return std::unexpected(qorva_json::invalid_length(
            source, 0, T::record().core().length_text(qorva_json::detail::RecordRole::Variant)));
    }
    if (auto s = qorva_json::Codec<M>::read(source, variant.*member); !s) return s;
    more = source.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return std::unexpected(detail::surplus_elements(source, 2));
    out = std::move(variant);
    return {};
}

qorva_json::Status read_array_form(qorva_json::Source& source, CronFireOutcome& out) {
    if (auto s = source.begin_array(); !s) return s;
    auto more = source.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(qorva_json::missing_field(source, "outcome"));
    auto tag = read_cron_outcome_tag(source);
    if (!tag) return std::unexpected(std::move(tag.error()));
    switch (*tag) {
    case 0: return read_one_element(source, out, &CronFireSuccess::duration_ms);
    case 1: return read_one_element(source, out, &CronFireError::message);
    default:
        // No value of its own: whatever follows is ignored.
        for (;;) {
            auto next = source.next_element();
            if (!next) return std::unexpected(std::move(next.error()));
            if (!*next) break;
            if (auto s = source.skip(); !s) return s;
        }
        out = CronFireNoSink{};
        return {};
    }
}

} // namespace

qorva_json::Result<std::size_t> read_cron_outcome_tag(qorva_json::Source& source) {
    static const std::array<std::string, 3> tags{"success", "error", "no_sink"};
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != qorva_json::Kind::String) return std::unexpected(qorva_json::invalid_type(source, "variant identifier"));
    auto name = source.read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == *name) return i;
    }
    return std::unexpected(qorva_json::unknown_variant(source, *name, tags));
}

qorva_json::Status CronFireOutcomeCodec::read(qorva_json::Source& source, CronFireOutcome& out) const {
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    qorva_json::Status status =
        *kind == qorva_json::Kind::Array ? read_array_form(source, out) : outcome_schema().read(source, out);
    if (!status) return qorva_json::located(source, std::move(status.error()));
    return {};
}

void CronFireOutcomeCodec::write(qorva_json::Writer& writer, const CronFireOutcome& value) const {
    outcome_schema().write(writer, value);
}

qorva_json::Result<CronFireOutcome> read_cron_fire_outcome(qorva_json::Source& source) {
    CronFireOutcome out;
    if (auto s = CronFireOutcomeCodec{}.read(source, out); !s) return std::unexpected(std::move(s.error()));
    return out;
}

} // namespace qorva_config
