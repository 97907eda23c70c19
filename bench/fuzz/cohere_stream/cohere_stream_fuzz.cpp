// The Cohere stream decoder, fed in chunks whose sizes come from the input.

#include "support/provider_stream.hpp"

#include <qorva_providers/cohere/provider.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qorva_fuzz::ChunkedInput input(data, size);
    qorva_fuzz::check_chunking(input, [](const std::vector<std::string_view>& chunks) {
        qorva_providers::cohere::CohereStreamDecoder decoder;
        return qorva_fuzz::pump(decoder, chunks);
    });
    return 0;
}
