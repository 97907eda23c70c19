#pragma once
// Feeding a provider's stream decoder the way the exchange does, and what it gave.

#include "support/stream_check.hpp"

#include <qorva_providers/chat_exchange.hpp>
#include <qorva_providers/provider.hpp>

#include <string>
#include <vector>

namespace qorva_fuzz {

/// The readable forms of `events`.
inline std::vector<std::string> described(const std::vector<qorva_providers::StreamEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(qorva_providers::describe(event));
    return out;
}

/// Feeds a chat-exchange decoder until it stops, then finishes it unless it stopped.
inline Decoded pump(qorva_providers::chat_exchange::ChunkDecoder& decoder,
                    const std::vector<std::string_view>& chunks) {
    std::vector<qorva_providers::StreamEvent> events;
    Decoded out;
    for (auto chunk : chunks) {
        auto flow = decoder.feed(chunk, events);
        if (!flow) {
            out.events = described(events);
            out.end = "error: " + flow.error().display();
            return out;
        }
        if (*flow == qorva_providers::chat_exchange::Flow::Stop) {
            out.events = described(events);
            out.end = "stop";
            return out;
        }
    }
    auto finished = decoder.finish(events);
    out.events = described(events);
    out.end = finished ? "end" : "error: " + finished.error().display();
    return out;
}

/// Feeds a decoder with `feed`/`finish` that return expected<void, ProviderError>.
template <class Decoder>
Decoded pump_plain(Decoder& decoder, const std::vector<std::string_view>& chunks) {
    std::vector<qorva_providers::StreamEvent> events;
    Decoded out;
    for (auto chunk : chunks) {
        if (auto fed = decoder.feed(chunk, events); !fed) {
            out.events = described(events);
            out.end = "error: " + fed.error().display();
            return out;
        }
    }
    auto finished = decoder.finish(events);
    out.events = described(events);
    out.end = finished ? "end" : "error: " + finished.error().display();
    return out;
}

} // namespace qorva_fuzz
