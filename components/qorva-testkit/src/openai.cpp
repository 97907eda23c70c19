/*
 * Scripts streamed OpenAI chat completions as server-sent events. Text and refusal answers share
 * answer(), which fixes the order of events; they differ in the opening delta and in the member
 * that carries the pieces.
 */
#include <nlohmann/json.hpp>
#include <qorva_testkit/openai.hpp>
#include <utility>

namespace qorva_testkit {

namespace {

using nlohmann::json;

// A finish_reason of nullptr becomes JSON null, which marks a chunk that doesn't end the choice.
std::string chunk(const json& delta, const json& finish_reason) {
    const json payload{
        {"id", "chatcmpl-scripted"},
        {"object", "chat.completion.chunk"},
        {"created", 1700000000},
        {"model", "gpt-4o-2024-08-06"},
        {"choices",
         json::array({json{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
    return sse_data(payload.dump());
}

// Sends the opening delta, one chunk per piece, an empty delta with the stop reason, the usage and
// the end mark. Two pieces thus make 1 + 2 + 1 + 1 + 1 = 6 events.
Response answer(json first, const char* member, const std::vector<std::string>& pieces,
                std::uint64_t input_tokens, std::uint64_t output_tokens) {
    std::vector<Chunk> chunks;
    chunks.push_back(Chunk{chunk(first, nullptr)});
    for (const auto& piece : pieces)
        chunks.push_back(Chunk{chunk(json{{member, piece}}, nullptr)});
    chunks.push_back(Chunk{chunk(json::object(), "stop")});
    const json usage{{"prompt_tokens", input_tokens},
                     {"completion_tokens", output_tokens},
                     {"total_tokens", input_tokens + output_tokens}};
    // The usage event has an empty choices array, so a client must not assume that a first choice
    // is there.
    chunks.push_back(Chunk{sse_data(json{
        {"id", "chatcmpl-scripted"},
        {"object", "chat.completion.chunk"},
        {"choices", json::array()},
        {"usage", usage}}.dump())});
    // The end mark is plain text, not JSON, so it bypasses chunk().
    chunks.push_back(Chunk{sse_data("[DONE]")});
    return Response::sse(std::move(chunks));
}

} // namespace

Response openai_text_answer(const std::vector<std::string>& pieces, std::uint64_t input_tokens,
                            std::uint64_t output_tokens) {
    return answer(json{{"role", "assistant"}, {"content", ""}}, "content", pieces, input_tokens,
                  output_tokens);
}

Response openai_refusal_answer(const std::vector<std::string>& pieces, std::uint64_t input_tokens,
                               std::uint64_t output_tokens) {
    // Content is null here rather than an empty string, and the pieces arrive under refusal.
    return answer(json{{"role", "assistant"}, {"content", nullptr}, {"refusal", ""}}, "refusal",
                  pieces, input_tokens, output_tokens);
}

} // namespace qorva_testkit
