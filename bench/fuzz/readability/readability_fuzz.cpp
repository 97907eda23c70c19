// The readability extractor: any page gives text.

#include "support/fuzz.hpp"

#include <qorva_agent/backends/web_fetch.hpp>
#include <qorva_base/utf8.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string page = qorva_base::to_utf8_lossy(qorva_fuzz::text_of(data, size));
    const std::string text = qorva_agent::backends::extract_readable_text(page);
    qorva_fuzz::check(qorva_base::is_valid_utf8(text), "the text is valid UTF-8");
    return 0;
}
