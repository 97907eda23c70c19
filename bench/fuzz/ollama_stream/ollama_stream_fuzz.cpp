// The Ollama NDJSON stream decoder, fed in chunks whose sizes come from the input.

#include "support/provider_stream.hpp"

#include <quorvel_ollama/provider.hpp>

// Decodes the payload with a new decoder per pass, whole and in chunks, and requires the same
// events and the same ending from both.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qorva_fuzz::ChunkedInput input(data, size);
    qorva_fuzz::check_chunking(input, [](const std::vector<std::string_view>& chunks) {
        quorvel_ollama::provider::OllamaStreamDecoder decoder;
        std::vector<qorva_providers::StreamEvent> events;
        qorva_fuzz::Decoded out;
        bool over = false;
        for (auto chunk : chunks)
            if ((over = decoder.feed(chunk, events))) break;
        // Once feed returns true the remaining chunks are dropped and finish is not called.
        if (!over) decoder.finish(events);
        out.events = qorva_fuzz::described(events);
        out.end = over ? "over" : "end";
        return out;
    });
    return 0;
}
