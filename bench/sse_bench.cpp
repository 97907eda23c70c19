// Server-sent-event decoding throughput.
//
//   SseStream4K     a 10 MB stream of provider-like delta events fed in 4 KB chunks (MB/s)
//   SseHugeEvent1K  one 1 MiB event fed in 1 KB chunks; with /1, /2, /4, /8 MiB arguments the
//                   time per byte must stay flat (decoding is linear in the event's size)

#include <benchmark/benchmark.h>
#include <qorva_egress/stream_decoders.hpp>
#include <string>
#include <vector>

namespace {

// Appends whole events until the size is reached, so the result runs over by less than one round.
// A round is under 200 bytes here, which the 256 spare bytes cover without a reallocation. The
// multi-byte characters let a chunk boundary fall inside a character.
std::string delta_stream(std::size_t bytes) {
    std::string stream;
    stream.reserve(bytes + 256);
    for (int i = 0; stream.size() < bytes; ++i) {
        stream += "event: content_block_delta\n";
        stream += "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
                  "\"text_delta\",\"text\":\"Grüße aus dem Stream, Nummer ";
        stream += std::to_string(i);
        stream += " — 世界\"}}\n\n";
        // A line that starts with a colon is a comment in the event-stream format, so the decoder
        // must skip it without producing an event. It follows events 0, 50, 100 and so on.
        if (i % 50 == 0) stream += ": ping\n\n";
    }
    return stream;
}

void feed_all(const std::string& stream, std::size_t chunk_size, std::size_t cap,
              benchmark::State& state) {
    std::vector<qorva_egress::SseEvent> events;
    std::size_t total_events = 0;
    for (auto _ : state) {
        qorva_egress::SseDecoder decoder(cap);
        // Reset per pass, so the counter reports the events of one pass over the stream and not a
        // sum over iterations.
        total_events = 0;
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk_size) {
            // substr shortens the last chunk when the stream is not a multiple of the chunk size.
            const auto fed = decoder.feed(std::string_view(stream).substr(pos, chunk_size), events);
            if (!fed) state.SkipWithError("decoder failed");
            total_events += events.size();
            events.clear();
        }
        if (!decoder.finish(events)) state.SkipWithError("decoder failed");
        benchmark::DoNotOptimize(total_events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["events"] = static_cast<double>(total_events);
}

void SseStream4K(benchmark::State& state) {
    static const std::string stream = delta_stream(10u * 1000 * 1000);
    feed_all(stream, 4096, qorva_egress::default_max_sse_event_bytes, state);
}
BENCHMARK(SseStream4K)->Unit(benchmark::kMillisecond);

void SseHugeEvent1K(benchmark::State& state) {
    const std::size_t mib = static_cast<std::size_t>(state.range(0));
    std::string stream = "event: big\ndata: ";
    stream.append(mib * 1024 * 1024, 'x');
    stream += "\n\n";
    // The cap grows with the input, so the size limit does not stop the event. For 1 MiB the
    // stream has 1,048,595 bytes, which makes the cap 1,048,596 and takes 1,025 chunks.
    feed_all(stream, 1024, stream.size() + 1, state);
}
BENCHMARK(SseHugeEvent1K)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

} // namespace
