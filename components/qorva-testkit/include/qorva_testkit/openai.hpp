#pragma once
// Answers of a scripted OpenAI chat-completions endpoint, streamed the way the vendor streams
// them: one "chat.completion.chunk" per data line, the finish reason in a chunk of its own, the
// usage in a last chunk with empty choices (stream_options.include_usage), then [DONE].
//
//     qorva_testkit::LoopbackServer server;
//     server.enqueue(qorva_testkit::openai_text_answer({"Hel", "lo"}));
//     server.enqueue(qorva_testkit::openai_refusal_answer({"I'm sorry, ", "I can't help with
//     that."}));
//
// A model that refuses writes its refusal in the delta's "refusal" member (its "content" stays
// null) and still ends with finish_reason "stop".

#include <cstdint>
#include <qorva_testkit/http_server.hpp>
#include <string>
#include <vector>

namespace qorva_testkit {

/// A text answer: one content delta per piece, finish_reason "stop", the usage, [DONE].
[[nodiscard]] Response openai_text_answer(const std::vector<std::string>& pieces,
                                          std::uint64_t input_tokens = 10,
                                          std::uint64_t output_tokens = 2);

/// A refusal: a first delta with the role, "content": null and "refusal": "", one "refusal"
/// delta per piece, finish_reason "stop", the usage, [DONE].
[[nodiscard]] Response openai_refusal_answer(const std::vector<std::string>& pieces,
                                             std::uint64_t input_tokens = 10,
                                             std::uint64_t output_tokens = 2);

} // namespace qorva_testkit
