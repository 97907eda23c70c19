#include "records/json_records.hpp"

namespace qorva_config::detail {

using qorva_json::Kind;
using qorva_json::ReadError;
using qorva_json::Source;
using qorva_json::Status;

ReadError surplus_elements(Source& source, std::size_t taken) {
    return qorva_json::surplus_elements(source, taken);
}

Status read_json_record(Source& source, const qorva_json::detail::RecordCore& core, void* record,
                        std::size_t min_elements) {
    auto kind = source.peek();
    if (!kind) return qorva_json::located(source, std::move(kind.error()));
    if (*kind == Kind::Array) {
        Status s = source.begin_array();
        if (s) s = core.read_strict_elements(source, record, min_elements);
        if (!s) return qorva_json::located(source, std::move(s.error()));
        return {};
    }
    return core.read(source, record, qorva_json::detail::RecordRole::Struct);
}

} // namespace qorva_config::detail
