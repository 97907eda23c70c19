// The JSON text reader: any bytes give a value or an error, and what the writers write of a
// value reads back equal.

#include "support/fuzz.hpp"

#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = qorva_fuzz::text_of(data, size);
    auto value = qorva_json::parse(text);
    if (!value) {
        (void)value.error().display();
        return 0;
    }
    const std::string compact = qorva_json::to_compact(*value);
    auto again = qorva_json::parse(compact);
    qorva_fuzz::check(again.has_value(), "the compact form of a value reads back");
    qorva_fuzz::check(*again == *value, "the compact form reads back equal");
    qorva_fuzz::check(qorva_json::to_compact(*again) == compact, "the compact form is stable");
    auto pretty = qorva_json::parse(qorva_json::to_pretty(*value));
    qorva_fuzz::check(pretty.has_value() && *pretty == *value, "the pretty form reads back equal");
    return 0;
}
