// The terminal's input bytes, fed as reads return them. Fed in one piece or in the input's
// chunks, the decoder gives the same keys, pastes, mouse and focus events; when the bytes stop
// and the escape wait runs out, nothing is left waiting.

#include "support/stream_check.hpp"

#include <qorva_term/input/decoder.hpp>

#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qorva_fuzz::ChunkedInput input(data, size);
    qorva_fuzz::check_chunking(input, [](const std::vector<std::string_view>& chunks) {
        qorva_term::InputDecoder decoder;
        std::vector<qorva_term::InputEvent> events;
        for (auto chunk : chunks) decoder.feed(chunk, events);
        if (decoder.waiting_on_escape()) decoder.timeout(events);
        qorva_fuzz::check(!decoder.waiting_on_escape(), "nothing waits on an escape after the time-out");
        qorva_fuzz::Decoded out;
        for (const auto& event : events) {
            if (const auto* key = std::get_if<qorva_term::Key>(&event); key && key->code == qorva_term::KeyCode::Char) {
                qorva_fuzz::check(key->ch <= 0x10FFFF && (key->ch < 0xD800 || key->ch > 0xDFFF),
                                  "a character key is a Unicode scalar value");
            }
            out.events.push_back(qorva_term::describe(event));
        }
        out.end = "end";
        return out;
    });
    return 0;
}
