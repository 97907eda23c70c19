#pragma once
// The model vendors' documented rules for the tools of a request (and, for Anthropic and the
// OpenAI request format, its token limits and the conversation's ids and reasoning), as the
// scripted vendors of the tests hold clients to them. Every LoopbackServer runs them on each
// request it takes at a vendor's chat path: a breach is recorded as a violation and answered with
// the vendor's own 400 instead of the scripted response, so that no test passes on a request the
// vendor refuses.
//
//     qorva_testkit::LoopbackServer server;                // e.g. the OpenAI endpoint of a test
//     ... the client posts /v1/chat/completions with an array schema without "items" ...
//     server.violations();  // {"POST /v1/chat/completions: openai: Invalid schema for function
//                           //   'notion_api': In context=('properties', 'children'), array
//                           //   schema missing items."}
//     // and the client got 400 {"error":{"code":"invalid_function_parameters",...}}
//
// The family is told by the request's path:
//   Anthropic  POST …/v1/messages, Vertex's …/publishers/anthropic/models/…:streamRawPredict
//   Bedrock    POST /model/<id>/invoke… with an Anthropic body ("anthropic_version")
//   OpenAI     POST …/chat/completions (Azure and the compatible vendors too)
//   Gemini     POST …:streamGenerateContent or …:generateContent (Vertex's Gemini models too)
//   Cohere     POST …/v1/chat (or /chat at a server's root)
//   Ollama     POST …/api/chat
// Anthropic (and a Claude body on Bedrock): `max_tokens` of at least 1, within the ceiling of a
// model documented by its exact id, above an enabled thinking budget of at least 1024; signed
// thinking blocks; call ids of its pattern; one `tool_result` per call id; at Anthropic's own
// endpoint, the answer it streamed last sent back as it came (blocks in their order, thinking
// and signatures byte for byte). The OpenAI format: call ids of at most 40 characters; for a
// model Mistral serves under its own name ("mistral-large-latest"), ids of nine letters and
// digits and no "reasoning_content".
// A body that is not a JSON object is left to the test.

#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_testkit/http_server.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_testkit {

enum class VendorFamily { Anthropic, Bedrock, OpenAI, Gemini, Cohere, Ollama };

/// "anthropic", "bedrock", "openai", "gemini", "cohere", "ollama".
[[nodiscard]] std::string_view to_string(VendorFamily family);

/// The family whose chat endpoint `request` was sent to; nothing for any other request.
[[nodiscard]] std::optional<VendorFamily> vendor_family_of(const Request& request);

/// What the vendor makes of a request it refuses.
struct VendorRefusal {
    std::vector<std::string> problems; ///< the vendor's own texts, in the order found
    Response response;                 ///< its 400 with its error body
};

/// The refusal of `request` by `family`'s rules for tools; nothing when the vendor takes it.
[[nodiscard]] std::optional<VendorRefusal> vendor_refusal(VendorFamily family,
                                                          const Request& request);

/// The same for the family `vendor_family_of` finds; nothing for other requests.
[[nodiscard]] std::optional<VendorRefusal> vendor_refusal(const Request& request);

/// One whole answer an Anthropic endpoint streamed: the conversation of the request it answered
/// (cache markers left out) and the content blocks it streamed, in order, as
/// {"type", and "text" / "thinking" and "signature" / "data"}. A conversation that goes on from
/// it must send those blocks back as they came.
struct AnthropicAnswer {
    std::string model;
    nlohmann::json conversation;
    nlohmann::json blocks;
};

/// The answer `response` streams to `request` at an Anthropic endpoint: nothing unless it is a
/// 200 event stream sent whole whose stop value ends a whole answer (end_turn, stop_sequence,
/// tool_use, pause_turn).
[[nodiscard]] std::optional<AnthropicAnswer> anthropic_streamed_answer(const Request& request,
                                                                       const Response& response);

/// Anthropic's refusal of a request that goes on from `answer` (same model, the same
/// conversation before it, an assistant message after that) but sends the answer back changed:
/// its blocks' kinds and order, its thinking texts, signatures and redacted data must be as they
/// streamed (server-tool blocks and empty texts, which a client leaves out, aside). Nothing when
/// the request is taken.
[[nodiscard]] std::optional<VendorRefusal> anthropic_echo_refusal(const Request& request,
                                                                  const AnthropicAnswer& answer);

} // namespace qorva_testkit
