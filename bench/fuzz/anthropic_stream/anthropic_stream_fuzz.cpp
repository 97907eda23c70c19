// The Anthropic Messages stream framer, fed in chunks whose sizes come from the input.

#include "support/provider_stream.hpp"

#include <qorva_providers/anthropic/shared.hpp>
#include <qorva_testkit/clock.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qorva_fuzz::ChunkedInput input(data, size);
    qorva_fuzz::check_chunking(input, [](const std::vector<std::string_view>& chunks) {
        const qorva_testkit::FakeClock clock;
        qorva_providers::anthropic_shared::AnthropicSseFramer framer({}, clock);
        return qorva_fuzz::pump_plain(framer, chunks);
    });
    return 0;
}
