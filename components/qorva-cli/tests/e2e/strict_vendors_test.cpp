// A fresh install's one-shot run with every tool it offers (each built-in under the settings that
// offer it, the reference MCP server's tools, and a server whose tools have references, cycles,
// nullable choices, number enums, a dotted and a digit-first name, all sent in full) against each
// family's scripted vendor, which refuses what the real one refuses. Every request is taken, and
// a call under a rewritten name reaches its server under the server's own name.

#include "cli_process.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qorva_cli {
namespace strict_vendors_test {

using nlohmann::json;
using qorva_testkit::Response;

// Sends the full set of tools to a scripted server for each model family and expects none of the
// requests to be refused. The families table holds what differs between vendors: command line,
// address, answer format and where tool names sit in a request. run_strict writes a configuration
// naming one MCP server, queues the vendor's answers, runs the program and inspects what the
// vendor and the MCP server recorded. With the fixture server the vendor first calls a renamed
// tool, so the call's way there and the result's way back are covered too.
const json fixture_tools = json::parse(R"([
  {"name": "3d_render", "description": "Renders a scene.",
   "inputSchema": {"$schema": "http://json-schema.org/draft-07/schema#", "type": "object",
     "properties": {"minutes": {"type": "integer", "enum": [60, 1440, 4320, 10080], "description": "How long."},
                    "target": {"type": "string", "format": "uri"}},
     "required": ["minutes"], "additionalProperties": false}},
  {"name": "notes.search", "description": "Searches notes.",
   "inputSchema": {"type": "object",
     "properties": {"query": {"anyOf": [{"type": "string"}, {"type": "null"}]}, "fields": {"type": "array"},
                    "limit": {"type": ["integer", "null"]}}}},
  {"name": "outline", "description": "Writes an outline.",
   "inputSchema": {"type": "object", "$defs": {"heading": {"type": "object", "description": "A heading.",
       "properties": {"title": {"type": "string"}, "children": {"type": "array", "items": {"$ref": "#/$defs/heading"}}},
       "required": ["title"]}},
     "properties": {"root": {"$ref": "#/$defs/heading"}, "style": {"oneOf": [{"const": "plain"}, {"const": "numbered"}]}},
     "required": ["root"]}}
])");

/// A streamable-HTTP MCP server offering the fixture tools; it records the names it is called by.
class FixtureServer {
public:
    // The handler captures `this`, so the object has to stay where it was built while the server
    // runs.
    FixtureServer()
        : m_server([this](const qorva_testkit::Request& request) { return answer(request); }) {}

    [[nodiscard]] std::string url() const { return m_server.url("/mcp"); }
    [[nodiscard]] std::vector<std::string> called() const {
        // Calls are recorded while the server is handling requests, so the list is copied under
        // the same lock that guards the writing.
        std::lock_guard lock(m_mutex);
        return m_called;
    }

private:
    Response answer(const qorva_testkit::Request& request) {
        // The shared helper answers the protocol and lists the tools; the callback supplies the
        // part that depends on a tool call.
        return testing::mcp_tools_answer(request, "fixture", fixture_tools, [this](const json& params) {
            {
                // The inner block ends the lock as soon as the name is stored, before the answer
                // is built.
                std::lock_guard lock(m_mutex);
                m_called.push_back(params.value("name", ""));
            }
            // dump() keeps the JSON type visible: the number 60 gives 60, while the string "60"
            // would keep its quotes and miss the text expected at the end. Without the argument
            // the text says 0.
            const std::string minutes = params.at("arguments").value("minutes", json(0)).dump();
            return json::array({{{"type", "text"}, {"text", "rendered for " + minutes + " minutes"}}});
        });
    }

    // Mutable so that called(), which is const, can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_called;
    // Declared last so that the mutex and the list its handler uses are built before the server
    // and destroyed after it.
    qorva_testkit::LoopbackServer m_server;
};

// The blank line ends the event in a server-sent stream; without it the reader would go on waiting
// for more.
std::string sse_data(const json& payload) {
    return "data: " + payload.dump() + "\n\n";
}

// The name the model sees for the server's "3d_render", which starts with a digit. It is made of
// mcp, the server's name from the configuration, and the tool's own name, joined by double
// underscores.
const std::string renamed = "mcp__fixture__3d_render";
// 60 is one of the four numbers the tool's schema allows, and it turns up again in the result as
// "60 minutes".
const json call_input = {{"minutes", 60}};

/// One family as a user selects it, and its vendor's answers: a call of the renamed tool, then a
/// text; `names` reads the tool names a request offers.
struct Family {
    // Shown in the trace of a failure, and also compared with "ollama" to choose how the address
    // is passed.
    std::string name;
    std::vector<std::string> args; // after the base URL
    // A function, because the address is known once the run's own server exists, and the table is
    // built before that.
    std::function<std::string(const qorva_testkit::LoopbackServer&)> base_url;
    std::optional<Response> call;  // nothing: the family's requests carry no tools
    // Queued last in each run, so that the program has a final answer to print and can end.
    Response text;
    std::function<std::vector<std::string>(const json&)> names;
};

// Takes the place of the name as a function, since some vendors wrap it in another object.
std::vector<std::string> names_at(const json& tools, const std::function<json(const json&)>& name_of) {
    std::vector<std::string> out;
    for (const auto& tool : tools) out.push_back(name_of(tool).get<std::string>());
    return out;
}

std::vector<Family> families() {
    const auto root = [](const qorva_testkit::LoopbackServer& s) { return s.url(); };
    // For bodies whose tools carry the name at the top level. A body without tools gives an empty
    // list and no exception.
    const auto plain_names = [](const json& body) {
        return names_at(body.value("tools", json::array()), [](const json& t) { return t.at("name"); });
    };
    // The same call and the same closing text in each vendor's own stream format. OpenAI's carries
    // the arguments as a string of JSON, hence the extra dump(), while Gemini's and Cohere's carry
    // them as an object. Gemini's events end in CRLF pairs, so the reader has to accept those line
    // ends as well.
    return {
        {"anthropic", {"--provider", "anthropic", "--model", "claude-sonnet-4-6", "--api-key", "a-test"}, root,
         testing::tool_answer("toolu_1", renamed, call_input), testing::text_answer("Done."), plain_names},
        {"openai", {"--provider", "openai", "--model", "gpt-4o", "--api-key", "o-test"}, root,
         Response::sse({{sse_data({{"choices", json::array({{{"index", 0},
                                                             {"delta",
                                                              {{"tool_calls", json::array({{{"index", 0},
                                                                                            {"id", "call_1"},
                                                                                            {"type", "function"},
                                                                                            {"function",
                                                                                             {{"name", renamed},
                                                                                              {"arguments", call_input.dump()}}}}})}}}}})}}) +
                         sse_data({{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}})}}) +
                         "data: [DONE]\n\n"}}),
         Response::sse({{sse_data({{"choices", json::array({{{"index", 0}, {"delta", {{"content", "Done."}}}}})}}) +
                         sse_data({{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})}}) +
                         "data: [DONE]\n\n"}}),
         [](const json& body) {
             // OpenAI's format puts the name inside each tool's "function" object.
             return names_at(body.value("tools", json::array()), [](const json& t) { return t.at("function").at("name"); });
         }},
        {"gemini", {"--provider", "gemini", "--model", "gemini-2.5-flash", "--api-key", "g-test"}, root,
         Response::sse({{"data: " +
                         json{{"candidates", json::array({{{"content", {{"parts", json::array({{{"functionCall", {{"name", renamed}, {"args", call_input}}}}})},
                                                                        {"role", "model"}}},
                                                           {"finishReason", "STOP"}}})}}
                             .dump() +
                         "\r\n\r\n"}}),
         Response::sse({{"data: " +
                         json{{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", "Done."}}})}, {"role", "model"}}},
                                                           {"finishReason", "STOP"}}})}}
                             .dump() +
                         "\r\n\r\n"}}),
         [](const json& body) {
             // Gemini groups its tools, so the declarations of the groups are first gathered into
             // one flat list.
             json declarations = json::array();
             for (const auto& group : body.value("tools", json::array()))
                 for (const auto& d : group.value("functionDeclarations", json::array())) declarations.push_back(d);
             return names_at(declarations, [](const json& d) { return d.at("name"); });
         }},
        {"cohere", {"--provider", "cohere", "--api-key", "c-test"}, root,
         Response::ndjson({{json{{"event_type", "tool-calls-generation"},
                                 {"text", ""},
                                 {"tool_calls", json::array({{{"name", renamed}, {"parameters", call_input}}})}}
                                .dump() +
                            "\n"},
                           {json{{"event_type", "stream-end"}, {"finish_reason", "TOOL_CALL"}}.dump() + "\n"}}),
         Response::ndjson({{json{{"event_type", "text-generation"}, {"text", "Done."}}.dump() + "\n"},
                           {json{{"event_type", "stream-end"}, {"finish_reason", "COMPLETE"}}.dump() + "\n"}}),
         plain_names},
        {"ollama", {"--model", "ollama:llama3", "--api-key", "unused"}, [](const qorva_testkit::LoopbackServer& s) { return s.url("/api/chat"); },
         std::nullopt,
         Response::ndjson({{"{\"message\":{\"content\":\"Done.\"}}\n"}, {"{\"done\":true,\"done_reason\":\"stop\"}\n"}}), plain_names},
    };
}

/// What one run offers beside the built-ins: the fixture server (whose renamed tool the
/// scripted model calls), or the reference server.
enum class Servers { Fixture, Everything };

// Plays one family against one choice of MCP server, in a home and with servers of its own, so
// nothing carries over between families. The vendor's answers are queued before the program
// starts, and the checks read the recorded requests after it has ended.
void run_strict(const Family& family, Servers servers) {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir plugins{"plugins-root"};
    FixtureServer fixture;
    qorva_testkit::LoopbackServer vendor;
    // Decides three things together: whether a tool call is queued, whether one or two requests
    // are expected, and whether the call's arrival is checked at the end.
    const bool calls = servers == Servers::Fixture && family.call.has_value();
    std::string config;
    if (servers == Servers::Fixture) {
        // With deferred set to false the server's tools are expected in the first request, which
        // is the one examined below.
        config = "[mcp.servers.fixture]\ntransport = \"streamable-http\"\nurl = \"" + fixture.url() +
                 "\"\ndeferred = false\n";
    } else {
        // The reference server is started by the program itself as a child process and spoken to
        // over its standard input and output, so it needs no address.
        config = "[mcp.servers.everything]\ntransport = \"stdio\"\ncommand = \"node\"\nargs = [\"" +
                 testing::kEverything.string() + "\", \"stdio\"]\ndeferred = false\n";
    }
    // Opening a file for writing doesn't create missing directories, so this has to come first.
    std::filesystem::create_directories(home.quorvel_home());
    // The stream is a temporary, so the file is written out and closed by the end of this
    // statement, before the program reads it.
    std::ofstream(home.quorvel_home() / "config.toml") << config;
    // The call has to be queued ahead of the text, since answers are given in order and the text
    // ends the run.
    if (calls) vendor.enqueue(*family.call);
    vendor.enqueue(family.text);

    std::vector<std::string> args = family.args;
    // Ollama's address is passed through an environment variable further down, so it gets no
    // --base-url.
    if (family.name != "ollama") {
        args.push_back("--base-url");
        args.push_back(family.base_url(vendor));
    }
    for (const char* a : {"--no-color", "--auto-approve", "render it"}) args.emplace_back(a);
    // The settings that offer the built-ins that need them.
    std::vector<std::pair<std::string, std::string>> env = {
        {"QUORVEL_PLUGINS_DIR", plugins.path().string()},
        {"DISCORD_BOT_TOKEN", "discord-test"},
        {"HASS_URL", "http://127.0.0.1:9"},
        {"HASS_TOKEN", "hass-test"},
        {"GOOGLE_CLIENT_ID", "id"},
        {"GOOGLE_CLIENT_SECRET", "secret"},
        {"DATABASE_URL", "postgres://127.0.0.1:9/none"},
        {"OPENAI_API_KEY", "o-other"},
        {"GROQ_API_KEY", "g-other"},
        {"ELEVENLABS_API_KEY", "e-other"},
        {"FAL_API_KEY", "f-other"},
        {"NOTION_TOKEN", "n-other"}};
    if (family.name == "ollama") env.emplace_back("OLLAMA_BASE_URL", family.base_url(vendor));
    auto run = testing::run_cli(args, {.env = env, .cwd = home.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("Done."));
    // The vendor notes what it refuses in a request. Comparing with an empty list prints those
    // notes when the check fails.
    EXPECT_EQ(vendor.violations(), std::vector<std::string>{});
    const auto requests = vendor.requests();
    // Fatal because requests[0] and, after a call, requests[1] are read below. The run makes one
    // request for the prompt and a second to return the tool's result.
    ASSERT_EQ(requests.size(), calls ? 2u : 1u) << run.err;
    if (!family.call) return; // the family's requests carry no tools

    const auto offered = family.names(requests[0].json_body());
    // "Read" is there without further settings, and the other four stand for tools that depend on
    // the variables set above, such as NOTION_TOKEN for notion_api.
    std::vector<std::string> expected = {"Read", "notion_api", "discord_server", "homeassistant", "postgres_schema"};
    if (servers == Servers::Fixture) {
        // Two names had to change: "3d_render" starts with a digit, and the dot in "notes.search"
        // became an underscore. "outline" was acceptable already and keeps its own name without a
        // prefix.
        expected.insert(expected.end(), {renamed, "mcp__fixture__notes_search", "outline"});
    } else {
        // Hyphens are accepted, so these two are offered under the names their server gave them.
        expected.push_back("gzip-file-as-resource");
        expected.push_back("get-resource-reference");
    }
    // Looks for each name among those offered, so further tools don't break the test.
    for (const auto& name : expected) EXPECT_THAT(offered, ::testing::Contains(name));
    if (!calls) return;
    // The renamed call reached its server under the server's own name, and its result the model.
    EXPECT_EQ(fixture.called(), std::vector<std::string>{"3d_render"});
    // The second request is the one that carries the tool's result back to the model.
    EXPECT_THAT(requests[1].body, ::testing::HasSubstr("rendered for 60 minutes"));
}

TEST(StrictVendors, AFreshInstallsRunWithEveryToolIsTakenByEveryFamily) {
    for (const auto& family : families()) {
        // Names the family in failure messages. A fatal assertion inside run_strict leaves just
        // that function, so the remaining families still run.
        SCOPED_TRACE(family.name);
        run_strict(family, Servers::Fixture);
    }
}

TEST(StrictVendors, TheReferenceServersToolsAreTakenByEveryFamily) {
    // The reference server has to be installed on the machine; if it is not, the test is skipped
    // with the reason instead of failing.
    if (auto missing = testing::everything_missing(); !missing.empty()) GTEST_SKIP() << missing;
    for (const auto& family : families()) {
        SCOPED_TRACE(family.name);
        // No call is scripted with this server, so the test is about the offered tools being
        // accepted and the run ending normally.
        run_strict(family, Servers::Everything);
    }
}

} // namespace strict_vendors_test
} // namespace qorva_cli
