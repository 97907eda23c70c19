// The output sanitiser of tool output: any bytes give text.

#include "support/fuzz.hpp"

#include <qorva_base/utf8.hpp>
#include <qorva_compact/sanitize.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = qorva_fuzz::text_of(data, size);
    const std::string clean = qorva_compact::sanitize_output(text);
    if (qorva_base::is_valid_utf8(text))
        qorva_fuzz::check(qorva_base::is_valid_utf8(clean), "valid UTF-8 stays valid");
    return 0;
}
