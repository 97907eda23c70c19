/*
 * Scripts the answers of an Ollama chat server as streams of JSON lines. Both answer functions
 * take their content lines from piece_lines() and differ in the line that ends the stream.
 * ollama_server() wraps the successful answer in a request handler that also lists the models.
 */
#include <qorva_testkit/ollama.hpp>

#include <nlohmann/json.hpp>

#include <utility>

namespace qorva_testkit {

namespace {

// Each piece becomes one line with done false, so the caller decides where the text is split. No
// pieces give no lines, and the stream is then just its closing line.
std::vector<Chunk> piece_lines(const std::vector<std::string>& pieces) {
    std::vector<Chunk> chunks;
    for (const auto& piece : pieces)
        chunks.push_back(Chunk{ndjson_line(nlohmann::json{{"model", "scripted"},
                                                          {"message", {{"role", "assistant"}, {"content", piece}}},
                                                          {"done", false}})});
    return chunks;
}

} // namespace

Response ollama_chat_answer(const std::vector<std::string>& pieces, std::uint64_t input_tokens,
                            std::uint64_t output_tokens) {
    std::vector<Chunk> chunks = piece_lines(pieces);
    // The closing line carries no text, only the stop reason and the token counts.
    chunks.push_back(Chunk{ndjson_line(nlohmann::json{{"model", "scripted"},
                                                      {"message", {{"role", "assistant"}, {"content", ""}}},
                                                      {"done", true},
                                                      {"done_reason", "stop"},
                                                      {"prompt_eval_count", input_tokens},
                                                      {"eval_count", output_tokens}})});
    return Response::ndjson(std::move(chunks));
}

// The error comes as a line in the stream, after any pieces, and no done line follows it. This
// lets a client be tested against a failure halfway through an answer.
Response ollama_error_answer(const std::vector<std::string>& pieces, const std::string& error) {
    std::vector<Chunk> chunks = piece_lines(pieces);
    chunks.push_back(Chunk{ndjson_line(nlohmann::json{{"error", error}})});
    return Response::ndjson(std::move(chunks));
}

Handler ollama_server(std::vector<std::string> models, std::vector<std::string> pieces) {
    // The handler owns both lists, so it can outlive the caller's. It changes nothing between
    // requests, so the same request gets the same answer again.
    return [models = std::move(models), pieces = std::move(pieces)](const Request& request) {
        if (request.method == "GET" && request.path() == "/api/tags") {
            nlohmann::json listed = nlohmann::json::array();
            for (const auto& name : models) listed.push_back({{"name", name}, {"model", name}, {"size", 1}});
            return Response::json_value(200, nlohmann::json{{"models", std::move(listed)}});
        }
        if (request.method == "POST" && request.path() == "/api/chat") return ollama_chat_answer(pieces);
        return Response::json(404, R"({"error":"not found"})");
    };
}

} // namespace qorva_testkit
