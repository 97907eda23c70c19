// The readable-content extractor behind WebFetch and the browser's read: any page gives valid
// UTF-8 text in every mode.

#include "support/fuzz.hpp"

#include <qorva_base/utf8.hpp>
#include <qorva_browser/readability/extract.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string page = qorva_base::to_utf8_lossy(qorva_fuzz::text_of(data, size));
    for (const auto mode : {qorva_browser::ReadMode::MainContent, qorva_browser::ReadMode::Article, qorva_browser::ReadMode::Raw}) {
        const std::string text = qorva_browser::extract_main_content(page, mode);
        qorva_fuzz::check(qorva_base::is_valid_utf8(text), "the text is valid UTF-8");
    }
    return 0;
}
