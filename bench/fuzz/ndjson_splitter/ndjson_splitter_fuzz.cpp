// The NDJSON splitter, fed in chunks whose sizes come from the input.

#include "support/stream_check.hpp"

#include <qorva_base/utf8.hpp>
#include <qorva_egress/stream_decoders.hpp>

// Runs the payload through a new splitter twice, whole and in the input's chunks, and aborts when
// the lines or the way the decoding ended differ.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qorva_fuzz::ChunkedInput input(data, size);
    qorva_fuzz::check_chunking(input, [](const std::vector<std::string_view>& chunks) {
        qorva_egress::NdjsonSplitter splitter(4096);
        std::vector<std::string> lines;
        qorva_fuzz::Decoded out;
        // The first failed feed returns at once and skips finish. Lines gathered up to then are
        // still checked and compared, along with the error's text.
        auto fed = [&]() -> std::expected<void, qorva_egress::DecodeError> {
            for (auto chunk : chunks)
                if (auto r = splitter.feed(chunk, lines); !r) return r;
            return splitter.finish(lines);
        }();
        for (auto& line : lines) {
            qorva_fuzz::check(qorva_base::is_valid_utf8(line), "lines are valid UTF-8");
            qorva_fuzz::check(!line.empty(), "empty lines are skipped");
            out.events.push_back(std::move(line));
        }
        out.end = fed ? "ok" : fed.error().display();
        return out;
    });
    return 0;
}
