// `.env` files: any text gives entries with valid keys, and they render.

#include "support/fuzz.hpp"

#include <qorva_config/env_file.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto entries = qorva_config::read_env_entries(qorva_fuzz::text_of(data, size));
    for (const auto& [key, value] : entries)
        qorva_fuzz::check(qorva_config::validate_env_key(key).has_value(), "only valid keys are read");
    (void)qorva_config::render_env_file(entries);
    return 0;
}
