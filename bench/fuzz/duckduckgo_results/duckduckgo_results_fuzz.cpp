// The DuckDuckGo result page parser: any page (made valid UTF-8, as the backend does) gives
// results or the "no parseable results" text.

#include "support/fuzz.hpp"

#include <qorva_agent/backends/web_search.hpp>
#include <qorva_base/utf8.hpp>

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string page = qorva_base::to_utf8_lossy(qorva_fuzz::text_of(data, size));
    auto results = qorva_agent::backends::parse_duckduckgo_results(page, 50);
    if (results) {
        const auto& web = results->at("web");
        qorva_fuzz::check(!web.empty() && web.size() <= 50, "between one and the wanted results");
    }
    (void)qorva_agent::backends::unwrap_result_url(page);
    return 0;
}
