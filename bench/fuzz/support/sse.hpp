#pragma once
// Feeding the egress SSE decoder a body in chunks, as a streamed response delivers it.

#include <qorva_egress/stream_decoders.hpp>

#include <expected>
#include <string_view>
#include <vector>

namespace qorva_fuzz {

/// Feeds every chunk, then ends the body; stops at the first failure.
inline std::expected<void, qorva_egress::DecodeError>
decode_sse(qorva_egress::SseDecoder& decoder, const std::vector<std::string_view>& chunks,
           std::vector<qorva_egress::SseEvent>& events) {
    for (auto chunk : chunks)
        if (auto fed = decoder.feed(chunk, events); !fed) return fed;
    return decoder.finish(events);
}

} // namespace qorva_fuzz
