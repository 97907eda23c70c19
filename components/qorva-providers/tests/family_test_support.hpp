#pragma once
// Shared pieces of the OpenAI-compatible, Azure, Gemini, Vertex AI and Cohere tests: a quick
// client environment and the run of a stream decoder over chunks.

#include "provider_test_support.hpp"

#include <qorva_providers/chat_exchange.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace provider_tests {

/// The providers' environment with a test client, the real clock and real retry waits.
inline qorva_providers::chat_exchange::ClientEnvironment quick_env() {
    qorva_providers::chat_exchange::ClientEnvironment environment;
    environment.client = test_client();
    return environment;
}

/// What a stream decoder made of a sequence of chunks.
struct Decoded {
    std::vector<qorva_providers::StreamEvent> events;
    std::optional<std::string> error; // display text of the error that ended the stream
    bool stopped = false;             // the decoder asked to stop reading

    friend bool operator==(const Decoded&, const Decoded&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const Decoded& d) {
    for (const auto& e : d.events) out << describe(e) << " ";
    return out << "error=" << d.error.value_or("-") << " stopped=" << d.stopped;
}

/// Feeds `chunks` to `decoder` until it fails or asks to stop, then finishes the stream.
template <class Decoder>
Decoded decode_chunks(Decoder decoder, const std::vector<std::string>& chunks) {
    Decoded out;
    for (const auto& chunk : chunks) {
        auto fed = decoder.feed(chunk, out.events);
        if (!fed) {
            out.error = fed.error().display();
            return out;
        }
        if (*fed == qorva_providers::chat_exchange::Flow::Stop) {
            out.stopped = true;
            return out;
        }
    }
    if (auto end = decoder.finish(out.events); !end) out.error = end.error().display();
    return out;
}

} // namespace provider_tests
