#pragma once
// The array form of the JSON records that other subsystems exchange (records/exchange.hpp,
// records/user_model.hpp, records/cron.hpp). Their object form is the record framework's; their
// array form differs from the framework's in what it allows at the end of the array:
//   - the first `min_elements` positions must be there (null still counts for an optional
//     field), the rest may be left out and keep their defaults;
//   - elements beyond the last field fail: in JSON text with "trailing characters" at the first
//     surplus element (the text reader itself calls `,]` a "trailing comma"); in a parsed value
//     with "invalid length <length>, expected fewer elements in array"; in values a tagged
//     enum kept aside with "invalid length <length>, expected <n> elements in sequence".

#include <qorva_json/record.hpp>

#include <cstddef>

namespace qorva_config::detail {

[[nodiscard]] qorva_json::Status read_json_record(qorva_json::Source& source,
                                                  const qorva_json::detail::RecordCore& core, void* record,
                                                  std::size_t min_elements);

template <class T>
[[nodiscard]] qorva_json::Status read_json_record(qorva_json::Source& source, T& out, std::size_t min_elements) {
    out = T{};
    return read_json_record(source, T::record().core(), &out, min_elements);
}

/// The error for elements beyond the last one a reader takes; `taken` elements were read and
/// the source stands before the first surplus one (already announced by next_element()).
[[nodiscard]] qorva_json::ReadError surplus_elements(qorva_json::Source& source, std::size_t taken);

} // namespace qorva_config::detail

/// Defines the codec that QORVA_CONFIG_RECORD_CODEC(Type) declared with the JSON array form
/// above.
#define QORVA_CONFIG_JSON_RECORD_CODEC_DEFINE(Type, min_elements)                               \
    qorva_json::Status qorva_json::Codec<Type>::read(qorva_json::Source& source, Type& out) {  \
        return ::qorva_config::detail::read_json_record(source, out, min_elements);            \
    }                                                                                          \
    void qorva_json::Codec<Type>::write(qorva_json::Writer& writer, const Type& value) {       \
        Type::record().write(writer, value);                                                   \
    }                                                                                          \
    static_assert(true, "")
