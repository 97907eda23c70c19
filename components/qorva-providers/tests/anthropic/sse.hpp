/*
 * Turns small descriptions of an answer into server-sent event text, for a decoder to read
 * directly or for the test HTTP server to send. The block helpers open a content block, add its
 * delta frames and close it, and their payloads go out through one function that pairs an event
 * name with compact JSON. Order and block indexes are left unchecked, so the caller must number
 * the blocks and place the start and end frames, and can just as well build a cut stream. A block
 * helper returns several frames as one string, which becomes one chunk in the response.
 */
#pragma once
// Builds Anthropic Messages answers the way the vendor streams them, frame by frame:
//
//     auto body = anthropic_sse::join({anthropic_sse::message_start(100, 0, 40),
//                                      anthropic_sse::text_block(0, {"Hel", "lo"}),
//                                      anthropic_sse::message_delta("end_turn", 7),
//                                      anthropic_sse::message_stop()});
//     server.enqueue(anthropic_sse::response({...frames...}));

#include <qorva_json/writer.hpp>
#include <qorva_testkit/http_server.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace anthropic_sse {

using nlohmann::json;

// The payload's own "type" is not filled in from the name; callers write both, which lets a test
// send a payload without it.
inline std::string frame(std::string_view name, const json& payload) {
    return qorva_testkit::sse_event(name, qorva_json::to_compact(payload));
}

// The three input counts are separate: message_start(100, 0, 40) is decoded as 140 input tokens,
// 40 of them cache reads. The output count of 1 is a placeholder that the later message_delta
// replaces.
inline std::string message_start(std::uint64_t input, std::uint64_t cache_creation = 0,
                                 std::uint64_t cache_read = 0) {
    return frame("message_start",
                 json{{"type", "message_start"},
                      {"message",
                       {{"id", "msg_01"},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", "claude-sonnet-4-6"},
                        {"content", json::array()},
                        {"stop_reason", nullptr},
                        {"usage",
                         {{"input_tokens", input},
                          {"cache_creation_input_tokens", cache_creation},
                          {"cache_read_input_tokens", cache_read},
                          {"output_tokens", 1}}}}}});
}

// Takes the whole block object, so a test can open a kind that has no helper here, such as
// server_tool_use.
inline std::string block_start(int index, const json& content_block) {
    return frame("content_block_start",
                 json{{"type", "content_block_start"}, {"index", index}, {"content_block", content_block}});
}

inline std::string delta(int index, const json& body) {
    return frame("content_block_delta",
                 json{{"type", "content_block_delta"}, {"index", index}, {"delta", body}});
}

inline std::string block_stop(int index) {
    return frame("content_block_stop", json{{"type", "content_block_stop"}, {"index", index}});
}

// Sends the delta alone, without opening a block, which the decoder tests use for bare deltas.
inline std::string text_delta(int index, const std::string& text) {
    return delta(index, json{{"type", "text_delta"}, {"text", text}});
}

inline std::string text_block(int index, const std::vector<std::string>& pieces) {
    std::string out = block_start(index, json{{"type", "text"}, {"text", ""}});
    for (const auto& piece : pieces) out += text_delta(index, piece);
    return out + block_stop(index);
}

// The pieces are raw fragments of JSON text sent as strings, so they may break anywhere, as in
// {"pa + th":"a + .txt"}, or never form valid JSON. An empty list sends no delta at all.
inline std::string tool_block(int index, const std::string& id, const std::string& name,
                              const std::vector<std::string>& partial_json) {
    std::string out = block_start(
        index, json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}});
    for (const auto& piece : partial_json) {
        out += delta(index, json{{"type", "input_json_delta"}, {"partial_json", piece}});
    }
    return out + block_stop(index);
}

inline std::string thinking_block(int index, const std::vector<std::string>& pieces,
                                  const std::string& signature) {
    std::string out = block_start(index, json{{"type", "thinking"}, {"thinking", ""}});
    for (const auto& piece : pieces) {
        out += delta(index, json{{"type", "thinking_delta"}, {"thinking", piece}});
    }
    // An empty signature sends no signature_delta rather than an empty one, which is how a test
    // builds an unsigned thinking block.
    if (!signature.empty()) {
        out += delta(index, json{{"type", "signature_delta"}, {"signature", signature}});
    }
    return out + block_stop(index);
}

// The data travels whole in the start frame, so this block has no deltas.
inline std::string redacted_block(int index, const std::string& data) {
    return block_start(index, json{{"type", "redacted_thinking"}, {"data", data}}) +
           block_stop(index);
}

// The stop reason is a json value so that nullptr can be passed to send a null reason.
inline std::string message_delta(const json& stop_reason, std::uint64_t output) {
    return frame("message_delta", json{{"type", "message_delta"},
                                       {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                       {"usage", {{"output_tokens", output}}}});
}

inline std::string message_stop() {
    return frame("message_stop", json{{"type", "message_stop"}});
}

inline std::string ping() {
    return frame("ping", json{{"type", "ping"}});
}

inline std::string error(const std::string& type, const std::string& message) {
    return frame("error", json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

// Adds no separator, so each frame must already end with its blank line.
inline std::string join(const std::vector<std::string>& frames) {
    std::string out;
    for (const auto& f : frames) out += f;
    return out;
}

/// A typical answer: message_start, one text block, message_delta end_turn, message_stop.
inline std::string simple_answer(const std::vector<std::string>& pieces, std::uint64_t input = 10,
                                 std::uint64_t output = 5) {
    // The ping adds a frame that decodes to no event, so it must not be counted among the expected
    // ones.
    return join({message_start(input), ping(), text_block(0, pieces), message_delta("end_turn", output),
                 message_stop()});
}

/// A 200 event-stream response with each frame as its own chunk.
inline qorva_testkit::Response response(const std::vector<std::string>& frames) {
    std::vector<qorva_testkit::Chunk> chunks;
    for (const auto& f : frames) chunks.push_back({f});
    return qorva_testkit::Response::sse(std::move(chunks));
}

} // namespace anthropic_sse
