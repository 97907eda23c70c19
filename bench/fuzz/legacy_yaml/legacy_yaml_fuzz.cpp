// The legacy YAML configuration reader: any bytes give a configuration or an error.

#include "support/fuzz.hpp"

#include <qorva_config/legacy_yaml.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = qorva_config::read_legacy_yaml(qorva_fuzz::text_of(data, size));
    if (!read) (void)read.error().display();
    return 0;
}
