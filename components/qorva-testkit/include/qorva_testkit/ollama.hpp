#pragma once
// A scripted local Ollama server in its own wire format: GET /api/tags lists the models, and
// POST /api/chat answers with newline-delimited JSON, one line per piece of text and a last line
// with "done": true, the end reason and the token counts.
//
//     qorva_testkit::LoopbackServer server(qorva_testkit::ollama_server({"qwen2:0.5b"}, {"Local ",
//     "answer."})); env.set("OLLAMA_BASE_URL", server.url());      // the server's address, as
//     users give it
//     ... a run asks it ...
//     server.requests()[1].path();   // "/api/chat"
//
// Every other request gets 404 {"error":"not found"}, as the real server answers. A model that
// fails mid-answer ends its stream with {"error": "..."} instead of the last line
// (ollama_error_answer).

#include <qorva_testkit/http_server.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qorva_testkit {

/// The streamed answer of one chat request: a line {"model","message":{"role":"assistant",
/// "content": piece},"done":false} per piece, then {"done":true,"done_reason":"stop",
/// "prompt_eval_count":input,"eval_count":output}.
[[nodiscard]] Response ollama_chat_answer(const std::vector<std::string>& pieces, std::uint64_t input_tokens = 5,
                                          std::uint64_t output_tokens = 2);

/// The answer of a server whose model fails mid-answer: a line per piece, as in
/// ollama_chat_answer, then the server's own error line {"error": error} and no last line.
[[nodiscard]] Response ollama_error_answer(const std::vector<std::string>& pieces,
                                           const std::string& error);

/// A handler that serves `models` at /api/tags and `pieces` (ollama_chat_answer) for every
/// /api/chat request.
[[nodiscard]] Handler ollama_server(std::vector<std::string> models, std::vector<std::string> pieces);

} // namespace qorva_testkit
