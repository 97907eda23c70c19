#include "records/json_records.hpp"

namespace qorva_config::detail {

using qorva_json::Kind;
using qorva_json::ReadError;
using qorva_json::Source;
using qorva_json::Status;

ReadError surplus_elements(Source& source, std::size_t taken) {
    if (dynamic_cast<qorva_json::TextSource*>(&source) != nullptr) {
        return source.peek_error(ReadError::Kind::Syntax, "trailing characters");
    }
    // Count the rest; a parsed value names its whole length.
    std::size_t total = taken;
    for (;;) {
        if (auto s = source.skip(); !s) return std::move(s.error());
        ++total;
        auto more = source.next_element();
        if (!more) return std::move(more.error());
        if (!*more) break;
    }
    if (dynamic_cast<qorva_json::ValueSource*>(&source) != nullptr) {
        return qorva_json::invalid_length(source, total, "fewer elements in array");
    }
    return qorva_json::invalid_length(source, total, qorva_json::count_elements(taken) + " in sequence");
}

namespace {

Status read_elements(Source& source, const qorva_json::detail::RecordCore& core, void* record,
                     std::size_t min_elements) {
    if (auto s = source.begin_array(); !s) return s;
    const std::size_t n = core.fields.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto more = source.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
            if (i < min_elements) {
                return std::unexpected(qorva_json::invalid_length(
                    source, i, core.length_text(qorva_json::detail::RecordRole::Struct)));
            }
            return {};
        }
        if (auto s = core.fields[i].slot->read(source, record); !s) return s;
    }
    auto more = source.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return std::unexpected(surplus_elements(source, n));
    return {};
}

} // namespace

Status read_json_record(Source& source, const qorva_json::detail::RecordCore& core, void* record,
                        std::size_t min_elements) {
    auto kind = source.peek();
    if (!kind) return qorva_json::located(source, std::move(kind.error()));
    if (*kind == Kind::Array) {
        if (auto s = read_elements(source, core, record, min_elements); !s) {
            return qorva_json::located(source, std::move(s.error()));
        }
        return {};
    }
    return core.read(source, record, qorva_json::detail::RecordRole::Struct);
}

} // namespace qorva_config::detail
