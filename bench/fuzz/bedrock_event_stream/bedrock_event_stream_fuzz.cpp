// The Bedrock event-stream decoder (binary frames with CRCs), fed in chunks whose sizes come
// from the input.

#include "support/provider_stream.hpp"

#include <qorva_providers/bedrock/event_stream.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qorva_fuzz::ChunkedInput input(data, size);
    qorva_fuzz::check_chunking(input, [](const std::vector<std::string_view>& chunks) {
        qorva_providers::aws_event_stream::BedrockStreamDecoder decoder;
        return qorva_fuzz::pump_plain(decoder, chunks);
    });
    (void)qorva_providers::aws_event_stream::parse_event_stream_frame(input.payload);
    return 0;
}
