#pragma once
// Runs the real `quorvel-core` executable as a child process for the tests, and scripts the
// Anthropic Messages API server on 127.0.0.1 that such a run talks to.

#include <qorva_json/writer.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_types/message.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_cli::testing {

inline const std::string& cli_exe() {
    static const std::string path = QORVA_CLI_EXE;
    return path;
}

/// Writes `text` to `path`, creating its parent folders and replacing the file.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct CliRun {
    int code = -1;
    std::string out;
    std::string err;
};

struct CliOptions {
    std::vector<std::pair<std::string, std::string>> env = {};
    std::optional<std::filesystem::path> cwd = std::nullopt;
    std::optional<std::string> stdin_bytes = std::nullopt;
    /// Another copy of the program to run (a link to it elsewhere) instead of the built one.
    std::optional<std::filesystem::path> program = std::nullopt;
};

/// The builder of a child with the variables that change the command line's behaviour removed.
inline qorva_runtime::ProcessBuilder cli_builder(const std::vector<std::string>& args,
                                                 const CliOptions& options = {}) {
    qorva_runtime::ProcessBuilder builder(options.program ? options.program->string() : cli_exe());
    builder.args(args);
    for (const char* name : {"PROVIDER", "API_KEY", "BASE_URL", "MODEL", "NO_COLOR", "QUORVEL_LOG",
                             "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "FAL_API_KEY",
                             "HF_API_KEY"})
        builder.env_remove(name);
    for (const auto& [name, value] : options.env) builder.env(name, value);
    if (options.cwd) builder.cwd(*options.cwd);
    if (options.stdin_bytes) builder.stdin_bytes(*options.stdin_bytes);
    builder.stdout_capture().stderr_capture().timeout(std::chrono::seconds(60));
    return builder;
}

/// The program started with its standard input on a pipe (`stdin_writer()` is set), for a
/// line-mode session that a test feeds line by line; nothing, and a test failure, when it could
/// not start.
inline std::optional<qorva_runtime::Process> spawn_fed(const std::vector<std::string>& args,
                                                       const CliOptions& options = {}) {
    auto spawned = cli_builder(args, options).stdin_pipe().spawn();
    if (!spawned) {
        ADD_FAILURE() << spawned.error().display();
        return std::nullopt;
    }
    return std::move(*spawned);
}

/// Runs the program to its end.
inline CliRun run_cli(const std::vector<std::string>& args, const CliOptions& options = {}) {
    auto child = cli_builder(args, options).spawn();
    if (!child) {
        ADD_FAILURE() << child.error().display();
        return {};
    }
    auto output = child->wait(qorva_runtime::CancelToken::never());
    if (!output) {
        ADD_FAILURE() << output.error().display();
        return {};
    }
    return CliRun{output->status.code().value_or(-1), output->out.bytes, output->err.bytes};
}

// --- a scripted OpenAI-compatible server --------------------------------------------------------

/// One chat-completion chunk of the stream, as a server-sent event.
inline std::string openai_chunk(const nlohmann::json& delta, const nlohmann::json& finish_reason,
                                const nlohmann::json& usage = nullptr) {
    nlohmann::json chunk{{"id", "chatcmpl-1"},
                         {"object", "chat.completion.chunk"},
                         {"choices", nlohmann::json::array({nlohmann::json{
                                         {"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
    if (!usage.is_null()) chunk["usage"] = usage;
    return "data: " + chunk.dump() + "\n\n";
}

// --- a scripted Anthropic server ---------------------------------------------------------------

/// One server-sent event of the Messages API stream.
inline std::string frame(std::string_view name, const nlohmann::json& payload) {
    return qorva_testkit::sse_event(name, qorva_json::to_compact(payload));
}

/// The answer's start with its usage; the cache counts are sent when not 0.
inline std::string message_start(std::uint64_t input, std::uint64_t cache_creation = 0,
                                 std::uint64_t cache_read = 0) {
    nlohmann::json usage = {{"input_tokens", input}, {"output_tokens", 1}};
    if (cache_creation != 0) usage["cache_creation_input_tokens"] = cache_creation;
    if (cache_read != 0) usage["cache_read_input_tokens"] = cache_read;
    return frame("message_start",
                 nlohmann::json{{"type", "message_start"},
                                {"message",
                                 {{"id", "msg_01"},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"model", "claude-sonnet-4-6"},
                                  {"content", nlohmann::json::array()},
                                  {"stop_reason", nullptr},
                                  {"usage", std::move(usage)}}}});
}

inline std::string block_start(int index, const nlohmann::json& block) {
    return frame("content_block_start", nlohmann::json{{"type", "content_block_start"},
                                                       {"index", index},
                                                       {"content_block", block}});
}

inline std::string delta(int index, const nlohmann::json& body) {
    return frame("content_block_delta",
                 nlohmann::json{{"type", "content_block_delta"}, {"index", index}, {"delta", body}});
}

inline std::string block_stop(int index) {
    return frame("content_block_stop",
                 nlohmann::json{{"type", "content_block_stop"}, {"index", index}});
}

inline std::string message_end(std::string_view stop_reason, std::uint64_t output) {
    return frame("message_delta",
                 nlohmann::json{{"type", "message_delta"},
                                {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                {"usage", {{"output_tokens", output}}}}) +
           frame("message_stop", nlohmann::json{{"type", "message_stop"}});
}

/// One streamed text answer: the start, the text block, the end, each in its own chunk.
inline qorva_testkit::Response text_answer(const std::string& text, std::uint64_t input = 10,
                                           std::uint64_t output = 3) {
    return qorva_testkit::Response::sse(
        {{message_start(input)},
         {block_start(0, nlohmann::json{{"type", "text"}, {"text", ""}}) +
          delta(0, nlohmann::json{{"type", "text_delta"}, {"text", text}}) + block_stop(0)},
         {message_end("end_turn", output)}});
}

/// One streamed tool call with its input sent as a single JSON piece.
inline qorva_testkit::Response tool_answer(const std::string& id, const std::string& name,
                                           const nlohmann::json& input) {
    return qorva_testkit::Response::sse(
        {{message_start(20)},
         {block_start(0, nlohmann::json{{"type", "tool_use"},
                                        {"id", id},
                                        {"name", name},
                                        {"input", nlohmann::json::object()}}) +
          delta(0, nlohmann::json{{"type", "input_json_delta"}, {"partial_json", input.dump()}}) +
          block_stop(0)},
         {message_end("tool_use", 4)}});
}

/// The names of the tools a request offers, in order.
inline std::vector<std::string> tool_names(const qorva_testkit::Request& request) {
    std::vector<std::string> names;
    const nlohmann::json body = request.json_body();
    if (body.contains("tools"))
        for (const auto& tool : body.at("tools")) names.push_back(tool.at("name").get<std::string>());
    return names;
}

/// How many times `piece` occurs in `text` (overlapping occurrences count).
inline std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

/// Which text blocks of the user messages a look at a request takes: the user's words, the
/// system reminders the program put beside them (recalled facts, a turn's skill hint), or all.
enum class UserBlocks { Words, Reminders, All };

/// The user's texts of a request, each followed by "|": its user text blocks of the kind
/// `which` names.
inline std::string user_texts(const qorva_testkit::Request& request, UserBlocks which = UserBlocks::Words) {
    std::string out;
    const nlohmann::json body = request.json_body();
    const auto add = [&out, which](const std::string& text) {
        const bool reminder = qorva_types::is_system_reminder(text);
        if (which == UserBlocks::All || reminder == (which == UserBlocks::Reminders)) out += text + "|";
    };
    for (const auto& message : body.at("messages")) {
        if (message.at("role") != "user") continue;
        const auto& content = message.at("content");
        if (content.is_string()) {
            add(content.get<std::string>());
            continue;
        }
        for (const auto& block : content)
            if (block.value("type", "") == "text") add(block.at("text").get<std::string>());
    }
    return out;
}

/// The reference MCP server ("everything"), installed by scripts/setup.
inline const std::filesystem::path kEverything =
    std::filesystem::path(QORVA_MCP_NODE_DIR) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

/// Why the reference MCP server cannot run here; empty when it can.
inline std::string everything_missing() {
    auto node = qorva_testkit::run_capture({"node", "--version"});
    if (!node || node->exit_code != 0) return "Node.js is not installed";
    if (!std::filesystem::exists(kEverything)) return "server-everything is not installed (run scripts/setup)";
    return {};
}

/// Processes whose command line holds `marker` (an argument given to a server child).
inline int processes_with(const std::string& marker) {
    return static_cast<int>(qorva_testkit::processes_with(marker).size());
}

/// A tool call's result as a request carried it back to the model.
struct ToolResult {
    std::string text;
    bool is_error = false;
};

/// The result of call `id` in a request: its text (a string or the text blocks joined) and its
/// error flag; nothing when the request holds no result of that call.
inline std::optional<ToolResult> tool_result(const qorva_testkit::Request& request,
                                             const std::string& id) {
    const nlohmann::json body = request.json_body();
    for (const auto& message : body.at("messages")) {
        if (!message.at("content").is_array()) continue;
        for (const auto& block : message.at("content")) {
            if (block.value("type", "") != "tool_result" || block.value("tool_use_id", "") != id)
                continue;
            ToolResult result;
            result.is_error = block.value("is_error", false);
            const auto& content = block.at("content");
            if (content.is_string()) {
                result.text = content.get<std::string>();
            } else {
                for (const auto& part : content) result.text += part.value("text", "");
            }
            return result;
        }
    }
    return std::nullopt;
}

/// The rows `sqlite3 -list` prints for `sql` on `db`; a failure of the program fails the test.
inline std::vector<std::string> sqlite(const std::filesystem::path& db, const std::string& sql) {
    qorva_runtime::ProcessBuilder builder("sqlite3");
    builder.args({"-list", db.string(), sql}).stdout_capture().stderr_capture().timeout(
        std::chrono::seconds(30));
    auto output = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
    if (!output || output->status.code() != 0) {
        ADD_FAILURE() << "sqlite3 " << db << " " << sql << ": "
                      << (output ? output->err.bytes : output.error().display());
        return {};
    }
    std::vector<std::string> rows;
    std::string line;
    for (char c : output->out.bytes) {
        if (c == '\n') {
            rows.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return rows;
}

/// Why the tests that drive the reference MCP SDK cannot run here ("" when they can).
inline std::string mcp_sdk_missing() {
    auto node = qorva_testkit::run_capture({"node", "--version"});
    if (!node || node->exit_code != 0) return "Node.js is not installed";
    if (!std::filesystem::exists(std::filesystem::path(QORVA_MCP_NODE_DIR) /
                                 "node_modules/@modelcontextprotocol/sdk/package.json"))
        return "the npm package @modelcontextprotocol/sdk is not installed (run scripts/setup)";
    return {};
}

/// The answer of a streamable-HTTP MCP server named `name` that offers `tools` (MCP's
/// `tools/list` form) and answers a call with the content `call` makes of its params.
inline qorva_testkit::Response mcp_tools_answer(const qorva_testkit::Request& request, std::string_view name,
                                                const nlohmann::json& tools,
                                                const std::function<nlohmann::json(const nlohmann::json&)>& call) {
    using nlohmann::json;
    const json message = request.json_body();
    if (!message.is_object() || !message.contains("id")) return qorva_testkit::Response::status_only(202);
    const std::string method = message.value("method", "");
    json result;
    if (method == "initialize") {
        result = {{"protocolVersion", "2025-03-26"},
                  {"capabilities", {{"tools", json::object()}}},
                  {"serverInfo", {{"name", name}, {"version", "1"}}}};
    } else if (method == "tools/list") {
        result = {{"tools", tools}};
    } else if (method == "tools/call") {
        result = {{"content", call(message.at("params"))}};
    } else {
        return qorva_testkit::Response::json_value(
            200, {{"jsonrpc", "2.0"}, {"id", message.at("id")}, {"error", {{"code", -32601}, {"message", "no such method"}}}});
    }
    return qorva_testkit::Response::json_value(200, {{"jsonrpc", "2.0"}, {"id", message.at("id")}, {"result", result}});
}

} // namespace qorva_cli::testing
