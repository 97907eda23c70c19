#pragma once
// Streamed Anthropic Messages answers for the sub-agent tests, and a loopback server whose
// answers are chosen by the request (children run concurrently, so a script in arrival order
// would not say which child gets which answer).

#include "engine/wire_support.hpp"

#include <qorva_testkit/http_server.hpp>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace subagent_test {

inline std::string frame(std::string_view name, const nlohmann::json& data) {
    return qorva_testkit::sse_event(name, data.dump());
}

/// One answer: optional text, optional tool calls {id, name, input}, with usage counts.
inline qorva_testkit::Response
answer(const std::string& text, std::vector<std::tuple<std::string, std::string, nlohmann::json>> calls = {},
       std::uint64_t input_tokens = 11, std::uint64_t output_tokens = 7,
       std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    using nlohmann::json;
    std::vector<qorva_testkit::Chunk> chunks;
    chunks.push_back({frame("message_start",
                            {{"type", "message_start"},
                             {"message",
                              {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"},
                               {"content", json::array()}, {"model", "test-model"},
                               {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}}),
                      delay});
    int index = 0;
    if (!text.empty()) {
        chunks.push_back({frame("content_block_start",
                                {{"type", "content_block_start"}, {"index", index},
                                 {"content_block", {{"type", "text"}, {"text", ""}}}}) +
                          frame("content_block_delta",
                                {{"type", "content_block_delta"}, {"index", index},
                                 {"delta", {{"type", "text_delta"}, {"text", text}}}}) +
                          frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}})});
        ++index;
    }
    for (const auto& [id, name, input] : calls) {
        chunks.push_back({frame("content_block_start",
                                {{"type", "content_block_start"}, {"index", index},
                                 {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name},
                                                    {"input", json::object()}}}}) +
                          frame("content_block_delta",
                                {{"type", "content_block_delta"}, {"index", index},
                                 {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}}) +
                          frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}})});
        ++index;
    }
    chunks.push_back({frame("message_delta",
                            {{"type", "message_delta"},
                             {"delta", {{"stop_reason", calls.empty() ? "end_turn" : "tool_use"}}},
                             {"usage", {{"output_tokens", output_tokens}}}}) +
                      frame("message_stop", {{"type", "message_stop"}})});
    return qorva_testkit::Response::sse(std::move(chunks));
}

/// The first user text of a request.
inline std::string first_user_text(const qorva_testkit::Request& request) {
    const auto body = request.json_body();
    for (const auto& message : body.at("messages")) {
        if (message.at("role") != "user") continue;
        const auto& content = message.at("content");
        if (content.is_string()) return content.get<std::string>();
        for (const auto& block : content)
            if (block.value("type", "") == "text") return block.at("text").get<std::string>();
    }
    return {};
}

/// The tool names a request offers, in order.
inline std::vector<std::string> tool_names(const qorva_testkit::Request& request) {
    std::vector<std::string> names;
    const auto body = request.json_body();
    if (body.contains("tools"))
        for (const auto& tool : body.at("tools")) names.push_back(tool.at("name").get<std::string>());
    return names;
}

/// The tool_result blocks of a request's last message.
inline std::vector<nlohmann::json> last_tool_results(const qorva_testkit::Request& request) {
    std::vector<nlohmann::json> results;
    const auto body = request.json_body();
    for (const auto& block : body.at("messages").back().at("content"))
        if (block.value("type", "") == "tool_result") results.push_back(block);
    return results;
}

} // namespace subagent_test
