// The TOML configuration reader: any bytes give a configuration or a positioned error.

#include "support/fuzz.hpp"

#include <qorva_config/config.hpp>
#include <qorva_config/toml/source.hpp>

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = qorva_fuzz::text_of(data, size);
    auto document = qorva_config::TomlDocument::parse(text);
    if (document) {
        (void)document->to_value();
    } else {
        (void)document.error().display();
        (void)document.error().location();
    }
    auto config = qorva_config::parse_config_text(text);
    if (!config) {
        (void)config.error().display();
        // A document that does not parse is refused by the configuration reader too.
    } else {
        qorva_fuzz::check(document.has_value(), "a configuration is read from a parsed document only");
    }
    return 0;
}
