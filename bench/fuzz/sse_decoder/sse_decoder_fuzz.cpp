// The server-sent-events decoder, fed in chunks whose sizes come from the input.

#include "support/sse.hpp"
#include "support/stream_check.hpp"

#include <qorva_base/utf8.hpp>
#include <qorva_egress/stream_decoders.hpp>

#include <fmt/format.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qorva_fuzz::ChunkedInput input(data, size);
    qorva_fuzz::check_chunking(input, [](const std::vector<std::string_view>& chunks) {
        // A small cap so that the limit is reached too.
        qorva_egress::SseDecoder decoder(4096);
        std::vector<qorva_egress::SseEvent> events;
        qorva_fuzz::Decoded out;
        auto fed = qorva_fuzz::decode_sse(decoder, chunks, events);
        for (const auto& e : events) {
            qorva_fuzz::check(qorva_base::is_valid_utf8(e.data) && qorva_base::is_valid_utf8(e.event),
                              "events hold valid UTF-8");
            out.events.push_back(fmt::format("{}|{}|{}|{}", e.event, e.data, e.id,
                                             e.retry ? std::to_string(*e.retry) : "-"));
        }
        out.end = fed ? "ok" : fed.error().display();
        return out;
    });
    return 0;
}
