// OpenAI chat-completions SSE decoding: a recorded 10 MB answer fed to the decoder in 4 KB
// chunks, as text deltas only and with long streamed tool-call arguments.
#include <qorva_providers/openai/provider.hpp>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using qorva_providers::StreamEvent;
using qorva_providers::openai::OpenAiSseDecoder;

// A floor, not an exact size: text_stream checks it before it appends, so its body passes 10 MB by
// part of a frame and then gains the closing frames.
constexpr std::size_t target_bytes = 10u * 1024 * 1024;
constexpr std::size_t chunk_bytes = 4096;

// In SSE the blank line ends an event, so the second newline is what makes the payload complete
// for a decoder.
std::string frame(const std::string& payload) {
    return "data: " + payload + "\n\n";
}

// Text deltas of a few words each, as OpenAI streams them, then the finish, usage and [DONE].
std::string text_stream() {
    std::string body;
    std::size_t n = 0;
    while (body.size() < target_bytes) {
        body += frame(R"({"id":"chatcmpl-9x","object":"chat.completion.chunk","created":1718000000,"model":"gpt-4o-2024-08-06",)"
                      R"("system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"content":"word )" +
                      std::to_string(n++) + R"( and more "},"logprobs":null,"finish_reason":null}]})");
    }
    body += frame(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
    // The usage frame has an empty choices array, so it exercises the path where a chunk has no
    // delta at all.
    body += frame(R"({"choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":90000}})");
    body += frame("[DONE]");
    return body;
}

// Four tool calls whose JSON arguments (about 2.5 MB each) arrive in fragments of ~120 bytes.
std::string tool_stream() {
    std::string body;
    const std::size_t per_call = target_bytes / 4;
    for (int call = 0; call < 4; ++call) {
        // The first frame of a call carries its id and name with empty arguments; the later ones
        // repeat just the index, which is what ties a fragment to its call.
        body += frame(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(call) + R"(,"id":"call_)" +
                      std::to_string(call) + R"(","type":"function","function":{"name":"Write","arguments":""}}]}}]})");
        // After JSON decoding this fragment opens an object and leaves the content string
        // unclosed. The pieces extend that string and the last frame of the call closes it, so the
        // joined fragments form one valid JSON object.
        body += frame(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(call) +
                      R"(,"function":{"arguments":"{\"path\":\"out.txt\",\"content\":\""}}]}}]})");
        std::size_t written = 0;
        while (written < per_call) {
            // Escaped twice, because the arguments are JSON text inside a JSON string: the first
            // decoding turns \\n into \n, which is still an escape within the arguments.
            const std::string piece = R"(line of generated file content with some \\\"quotes\\\" and text \\n)";
            body += frame(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(call) +
                          R"(,"function":{"arguments":")" + piece + R"("}}]}}]})");
            // Counts bytes on the wire: 68 for the piece plus about 100 for the JSON and SSE text
            // around it. At 168 a round, a call ends after 15,604 pieces.
            written += piece.size() + 100;
        }
        body += frame(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(call) +
                      R"(,"function":{"arguments":"\"}"}}]}}]})");
    }
    body += frame(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
    body += frame("[DONE]");
    return body;
}

// Cuts fall wherever 4096 bytes end, even inside an escape or between the two newlines, so the
// decoder has to carry a partial frame from one feed to the next. expected_events merely sizes the
// first reservation.
void decode_in_chunks(benchmark::State& state, const std::string& body, std::size_t expected_events) {
    std::vector<StreamEvent> events;
    events.reserve(expected_events + 16);
    for (auto _ : state) {
        OpenAiSseDecoder decoder;
        // clear keeps the capacity, so later iterations reuse the memory that the first one grew.
        events.clear();
        for (std::size_t at = 0; at < body.size(); at += chunk_bytes) {
            auto fed = decoder.feed(std::string_view(body).substr(at, chunk_bytes), events);
            if (!fed) {
                state.SkipWithError(fed.error().display().c_str());
                return;
            }
            // The reader hands the events to the consumer after each chunk.
            if (events.size() > 4096) events.clear();
        }
        benchmark::DoNotOptimize(events.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_OpenAiSseText10MB(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count; the
    // static body is built once, before the timed loop.
    static const std::string body = text_stream();
    decode_in_chunks(state, body, 0);
}

void BM_OpenAiSseToolArguments10MB(benchmark::State& state) {
    static const std::string body = tool_stream();
    decode_in_chunks(state, body, 8);
}

} // namespace

BENCHMARK(BM_OpenAiSseText10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAiSseToolArguments10MB)->Unit(benchmark::kMillisecond);
