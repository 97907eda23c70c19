// Anthropic wire protocol throughput.
//
//   AnthropicStream4K      a 10 MB recorded answer (text deltas, pings, a signed thinking block,
//                          a tool call) decoded into events, fed in 4 KB chunks (MB/s)
//   AnthropicHugeEvent1K   one large text delta fed in 1 KB chunks; with /256, /512, /1000 KiB
//                          arguments the time per byte must stay flat (decoding is linear)
//   AnthropicBuildBody     the request body of a 2,000-message, 1 MB conversation, built,
//                          marked for caching and written as the compact wire text

#include <benchmark/benchmark.h>

#include <qorva_providers/anthropic/shared.hpp>

#include <qorva_json/writer.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using nlohmann::json;
using qorva_providers::anthropic_shared::AnthropicSseFramer;

std::string frame(std::string_view name, const json& payload) {
    return "event: " + std::string(name) + "\ndata: " + qorva_json::to_compact(payload) + "\n\n";
}

std::string recorded_answer(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 4096);
    out += frame("message_start",
                 json{{"type", "message_start"},
                      {"message", {{"id", "msg_01"}, {"type", "message"}, {"role", "assistant"},
                                   {"usage", {{"input_tokens", 1200}, {"cache_read_input_tokens", 800}}}}}});
    out += frame("content_block_start", json{{"type", "content_block_start"}, {"index", 0},
                                             {"content_block", {{"type", "thinking"}, {"thinking", ""}}}});
    for (int i = 0; i < 200; ++i) {
        out += frame("content_block_delta",
                     json{{"type", "content_block_delta"}, {"index", 0},
                          {"delta", {{"type", "thinking_delta"}, {"thinking", "Considering step " + std::to_string(i) + ". "}}}});
    }
    out += frame("content_block_delta", json{{"type", "content_block_delta"}, {"index", 0},
                                             {"delta", {{"type", "signature_delta"}, {"signature", std::string(300, 'S')}}}});
    out += frame("content_block_stop", json{{"type", "content_block_stop"}, {"index", 0}});
    out += frame("content_block_start", json{{"type", "content_block_start"}, {"index", 1},
                                             {"content_block", {{"type", "text"}, {"text", ""}}}});
    const std::string tail = frame("content_block_stop", json{{"type", "content_block_stop"}, {"index", 1}}) +
                             frame("message_delta", json{{"type", "message_delta"},
                                                         {"delta", {{"stop_reason", "end_turn"}}},
                                                         {"usage", {{"output_tokens", 123456}}}}) +
                             frame("message_stop", json{{"type", "message_stop"}});
    for (int i = 0; out.size() + tail.size() < bytes; ++i) {
        out += frame("content_block_delta",
                     json{{"type", "content_block_delta"}, {"index", 1},
                          {"delta", {{"type", "text_delta"},
                                     {"text", "Grüße aus dem Stream, Nummer " + std::to_string(i) +
                                                  " — 世界, \"quoted\"\n"}}}});
        if (i % 50 == 0) out += frame("ping", json{{"type", "ping"}});
    }
    return out + tail;
}

void decode_all(const std::string& stream, std::size_t chunk_size, benchmark::State& state) {
    std::vector<qorva_providers::StreamEvent> events;
    std::size_t total_events = 0;
    for (auto _ : state) {
        AnthropicSseFramer framer;
        total_events = 0;
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk_size) {
            if (!framer.feed(std::string_view(stream).substr(pos, chunk_size), events))
                state.SkipWithError("decoder failed");
            total_events += events.size();
            events.clear();
        }
        if (!framer.finish(events)) state.SkipWithError("stream not finished");
        total_events += events.size();
        events.clear();
        benchmark::DoNotOptimize(total_events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["events"] = static_cast<double>(total_events);
}

void AnthropicStream4K(benchmark::State& state) {
    static const std::string stream = recorded_answer(10u * 1000 * 1000);
    decode_all(stream, 4096, state);
}
BENCHMARK(AnthropicStream4K)->Unit(benchmark::kMillisecond);

void AnthropicHugeEvent1K(benchmark::State& state) {
    const std::size_t kib = static_cast<std::size_t>(state.range(0));
    std::string text(kib * 1024 - 200, 'x');
    for (std::size_t i = 64; i < text.size(); i += 64) text[i] = ' ';
    const std::string stream =
        frame("content_block_delta", json{{"type", "content_block_delta"}, {"index", 0},
                                          {"delta", {{"type", "text_delta"}, {"text", text}}}}) +
        frame("message_delta", json{{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}});
    decode_all(stream, 1024, state);
}
BENCHMARK(AnthropicHugeEvent1K)->Arg(256)->Arg(512)->Arg(1000)->Unit(benchmark::kMillisecond);

std::vector<qorva_types::Message> conversation(std::size_t messages, std::size_t total_bytes) {
    using namespace qorva_types;
    std::vector<Message> out;
    const std::size_t per_message = total_bytes / messages;
    for (std::size_t i = 0; i < messages; ++i) {
        Message m;
        if (i % 4 == 1) {
            m.role = Role::Assistant;
            m.content.push_back(TextBlock{std::string(per_message / 2, 'a')});
            m.content.push_back(ToolUseBlock{"toolu_" + std::to_string(i), "Read",
                                             json{{"path", "src/file_" + std::to_string(i) + ".cpp"}},
                                             std::nullopt});
        } else if (i % 4 == 2) {
            m.role = Role::User;
            m.content.push_back(ToolResultBlock{"toolu_" + std::to_string(i - 1),
                                                std::string(per_message, 'r'), false});
        } else {
            m.role = i % 4 == 0 ? Role::User : Role::Assistant;
            m.content.push_back(TextBlock{std::string(per_message, 'u')});
        }
        out.push_back(std::move(m));
    }
    return out;
}

void AnthropicBuildBody(benchmark::State& state) {
    qorva_providers::ChatRequest request;
    request.model = "claude-sonnet-4-6";
    request.max_tokens = 8192;
    request.system = std::string(4000, 's');
    request.messages = conversation(2000, 1000 * 1000);
    qorva_config::ProviderCompat compat;
    compat.auto_tool_id = compat.merge_same_role = compat.ensure_alternation =
        compat.cache_message_breakpoints = true;
    std::size_t bytes = 0;
    for (auto _ : state) {
        json body = qorva_providers::anthropic_shared::anthropic_build_body(request, compat);
        qorva_providers::anthropic_shared::apply_prompt_cache_markers(body, std::nullopt);
        const std::string wire = qorva_json::to_compact(body);
        bytes = wire.size();
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(AnthropicBuildBody)->Unit(benchmark::kMillisecond);

} // namespace
