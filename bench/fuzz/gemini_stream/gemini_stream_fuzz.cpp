// The Gemini stream decoder, fed in chunks whose sizes come from the input.

#include "support/provider_stream.hpp"

#include <qorva_providers/gemini/provider.hpp>
#include <qorva_testkit/clock.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qorva_fuzz::ChunkedInput input(data, size);
    qorva_fuzz::check_chunking(input, [](const std::vector<std::string_view>& chunks) {
        // Call ids carry the clock's time: one fixed clock for both decodings.
        const qorva_testkit::FakeClock clock;
        qorva_providers::gemini::GeminiSseDecoder decoder({}, clock);
        return qorva_fuzz::pump(decoder, chunks);
    });
    return 0;
}
