// The local-inference plugin: manifest, registration, the factory, the request and the answer
// stream against a loopback server speaking Ollama's /api/chat.
#include <quorvel_ollama/plugin.hpp>
#include <quorvel_ollama/provider.hpp>

#include <qorva_json/writer.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/ollama.hpp>

#include <gtest/gtest.h>

namespace qorva_providers {
// GoogleTest finds PrintTo by argument-dependent lookup, so it must stand in the namespace of the
// event types. With it, a failed comparison of event lists shows each event's description.
inline void PrintTo(const StreamEvent& event, std::ostream* out) {
    *out << describe(event);
}
} // namespace qorva_providers

namespace quorvel_ollama {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qorva_providers::Done;
using qorva_providers::ErrorEvent;
using qorva_providers::FinishReason;
using qorva_providers::StopReason;
using qorva_providers::TextDelta;
using qorva_runtime::CancelToken;
using qorva_types::Message;
using qorva_types::Role;
using qorva_types::TextBlock;
using qorva_types::ToolUseBlock;

TEST(OllamaPlugin, ManifestIsExactAndValid) {
    const std::string_view text = plugin::ollama_plugin_manifest_text();
    // Pins the byte count that plugin.hpp states for the manifest; an edit of the text that
    // changes its length has to change both numbers.
    EXPECT_EQ(text.size(), 404u);
    const auto& spec = plugin::ollama_plugin_manifest();
    EXPECT_EQ(spec.plugin, (qorva_plugin_api::PluginInfo{"quorvel-ollama", "0.1.0", "Ollama local-inference provider",
                                                         "builtin:quorvel_ollama", {"Quorvel-Core"}, "MIT", false}));
    // Starts from the default permissions and switches on one, so the comparison also fails when
    // the manifest grants something more.
    qorva_plugin_api::PluginPermissions only_providers;
    only_providers.register_providers = true;
    EXPECT_EQ(spec.permissions, only_providers);
    EXPECT_EQ(&spec, &plugin::ollama_plugin_manifest()); // parsed once
}

TEST(OllamaPlugin, RegistersItsProviderThroughTheBuiltinList) {
    qorva_plugin_api::BuiltinPluginList list;
    EXPECT_TRUE(plugin::register_builtin_plugin(list));
    EXPECT_FALSE(plugin::register_builtin_plugin(list)); // a second start-up call adds nothing
    ASSERT_EQ(list.entries().size(), 1u);
    const auto entry = list.find("quorvel-ollama");
    ASSERT_NE(entry, nullptr);
    auto created = entry->create();
    EXPECT_EQ(created->manifest().plugin.name, "quorvel-ollama");

    qorva_plugin_api::ScopedRegistry registry;
    // The context follows the manifest's permissions: register_providers = true opens the
    // providers surface, register_tools = false leaves the tools surface out.
    auto context = qorva_plugin_api::open_plugin_context(created->manifest(), registry, "quorvel-ollama");
    ASSERT_TRUE(context.providers.has_value());
    EXPECT_FALSE(context.tools.has_value());
    ASSERT_TRUE(created->initialize(context).has_value());
    ASSERT_EQ(registry.providers.size(), 1u);
    EXPECT_EQ(registry.providers[0]->id(), "ollama");
    // The factory makes the same cast, so this also shows that the registered object is one it
    // will accept.
    const auto* registered = dynamic_cast<const provider::OllamaProvider*>(registry.providers[0].get());
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->chat_url(), "http://localhost:11434/api/chat");
    EXPECT_EQ(registered->model(), "llama3");
    EXPECT_EQ(registered->name(), "");
    // The registered object was built with ModelListing::None, so the list is empty whether or not
    // a server runs on this machine.
    EXPECT_EQ(registered->list_models(CancelToken()), std::vector<qorva_providers::ModelInfo>{});
    // Twice through one surface, then through a second registration's surface: the registry
    // keeps the first object.
    EXPECT_EQ(created->initialize(context).error().display(),
              "plugin quorvel-ollama: duplicate registration of provider `ollama`");
    auto again = qorva_plugin_api::open_plugin_context(created->manifest(), registry, "quorvel-ollama");
    EXPECT_EQ(created->initialize(again).error().display(),
              "plugin quorvel-ollama: duplicate registration of provider `ollama (duplicate provider: ollama)`");
    EXPECT_EQ(registry.providers.size(), 1u);
    // A refused registration leaves no name behind on the new surface.
    EXPECT_EQ(again.providers->names, std::vector<std::string>{});

    // Built from a memory surface alone, this context has no providers surface, which makes
    // initialize report the host's mistake.
    qorva_plugin_api::PluginContext bare(qorva_plugin_api::open_memory_surface(created->manifest(), registry.memory_sink()));
    EXPECT_EQ(created->initialize(bare).error().debug(),
              "HostMisconfiguration { plugin: \"quorvel-ollama\", surface: \"providers\" }");
}

// Has the id the factory searches for but is not an OllamaProvider, so it gets past the id
// comparison and fails at the cast.
class Impostor final : public qorva_plugin_api::ProviderPlugin {
public:
    std::string id() const override { return "ollama"; }
};

TEST(OllamaFactory, RecognisesItsModelsAndItsObject) {
    qorva_testkit::EnvScope env;
    // The default URL expected below holds only while this variable is unset, so a value from the
    // developer's shell must not leak in.
    env.unset("OLLAMA_BASE_URL");
    // "u" and "m" are markers: if the factory copied the registered object's settings, they would
    // show up in the providers it makes.
    const std::vector<qorva_plugin_api::SharedProviderPlugin> registered = {
        std::make_shared<provider::OllamaProvider>("u", "m", provider::build_ollama_client())};
    auto made = provider::ollama_provider_factory("ollama:qwen2", registered);
    ASSERT_NE(made, nullptr);
    const auto& ollama = dynamic_cast<const provider::OllamaProvider&>(*made);
    EXPECT_EQ(ollama.chat_url(), "http://localhost:11434/api/chat");
    EXPECT_EQ(ollama.model(), "qwen2");
    // The bare prefix is accepted and gives an empty model name, not the default model.
    EXPECT_EQ(dynamic_cast<const provider::OllamaProvider&>(*provider::ollama_provider_factory("ollama:", registered)).model(), "");
    // Three ways to get null: the prefix is compared case-sensitively, a model without it is not
    // taken, and without a registered object even a matching model is refused.
    EXPECT_EQ(provider::ollama_provider_factory("Ollama:x", registered), nullptr);
    EXPECT_EQ(provider::ollama_provider_factory("llama3", registered), nullptr);
    EXPECT_EQ(provider::ollama_provider_factory("ollama:x", {}), nullptr);
    // The real provider stands second in this list. The result is null all the same, because the
    // search stops at the first object with the id.
    const std::vector<qorva_plugin_api::SharedProviderPlugin> impostor_first = {std::make_shared<Impostor>(), registered[0]};
    EXPECT_EQ(provider::ollama_provider_factory("ollama:x", impostor_first), nullptr);

    // The variable is the server's address; the chat path follows it.
    env.set("OLLAMA_BASE_URL", "http://127.0.0.1:9999");
    // The same registered object now leads to another URL, which shows that the variable is read
    // when the factory is called.
    EXPECT_EQ(dynamic_cast<const provider::OllamaProvider&>(*provider::ollama_provider_factory("ollama:x", registered)).chat_url(),
              "http://127.0.0.1:9999/api/chat");
}

// Compares the request body as exact text. nlohmann::json keeps object keys sorted, which is why
// "content" stands before "role" and "messages" before "model", whatever order the code writes
// them in.
TEST(OllamaRequest, GoldenBody) {
    qorva_providers::ChatRequest request;
    request.model = "ollama:phi";
    request.system = "Sys";
    Message two;
    two.role = Role::User;
    // The empty first block checks the separator rule: the result is "a\nb", without a line feed
    // in front.
    two.content = {TextBlock{""}, TextBlock{"a"}, TextBlock{"b"}};
    Message tools;
    tools.role = Role::Assistant;
    // A tool call alone has no text, so the golden body holds this message with empty content.
    tools.content = {ToolUseBlock{"c", "Read", json::object(), std::nullopt}};
    // An answer's texts go back as the user saw them, one after the other.
    Message answer;
    answer.role = Role::Assistant;
    answer.content = {TextBlock{"Hel"}, ToolUseBlock{"c", "Read", json::object(), std::nullopt}, TextBlock{"lo"}};
    request.messages = {two, tools, Message::text(Role::Tool, "t"), answer};
    EXPECT_EQ(qorva_json::to_compact(provider::ollama_build_body(request, "llama3")),
              R"({"messages":[{"content":"Sys","role":"system"},{"content":"a\nb","role":"user"},{"content":"","role":"assistant"},{"content":"t","role":"tool"},{"content":"Hello","role":"assistant"}],"model":"phi","stream":true})");
    // This model lacks the "ollama:" prefix, so the fallback "llama3" is sent. With system text
    // and messages cleared, no system entry appears and the list is written as [], not null.
    request.model = "gpt-4o";
    request.system.clear();
    request.messages.clear();
    EXPECT_EQ(qorva_json::to_compact(provider::ollama_build_body(request, "llama3")), R"({"messages":[],"model":"llama3","stream":true})");
}

// Feeds the chunks in the same order of calls as the provider's reader: feed until it reports the
// end, and finish only when the body ran out first. Events keep their order across chunks.
std::vector<qorva_providers::StreamEvent> decode(const std::vector<std::string>& chunks) {
    provider::OllamaStreamDecoder decoder;
    std::vector<qorva_providers::StreamEvent> events;
    for (const auto& chunk : chunks) {
        if (decoder.feed(chunk, events)) return events;
    }
    decoder.finish(events);
    return events;
}

// A copy of the decoder's private text, kept apart so that a changed wording in provider.cpp fails
// the tests; change both together.
constexpr std::string_view truncated =
    "Ollama NDJSON stream closed before its last line (\"done\": true) \u2014 response truncated";

// Checks complete event lists for whole bodies first, then the same decoding with a body split
// into small chunks, and at the end the cap on a line.
TEST(OllamaStream, DecoderTable) {
    using Events = std::vector<qorva_providers::StreamEvent>;
    struct Case {
        std::string name;
        std::string body;
        Events expected;
    };
    // The first case packs several rules into one body: the \r before the line feed is trimmed,
    // empty content gives no event, "done" as a string does not end the answer, the last line
    // yields its text before Done, and the line after it is dropped. In the second, one piece "a"
    // and no eval_count give an output count of 1, and an error beside another key is passed over.
    const std::vector<Case> cases = {
        {"text and counts",
         "{\"message\":{\"content\":\"Hi\"},\"done\":false}\r\n{\"message\":{\"content\":\"\"}}\n{\"done\":\"true\"}\n"
         "{\"message\":{\"content\":\"!\"},\"done\":true,\"prompt_eval_count\":9,\"eval_count\":4,\"done_reason\":\"stop\"}\n"
         "{\"message\":{\"content\":\"never\"}}\n",
         {TextDelta{"Hi"}, TextDelta{"!"}, Done{{9, 4, 0, 0}, StopReason::EndTurn, FinishReason::Stop}}},
        {"counts default to the pieces", "{\"message\":{\"content\":\"a\"}}\n{\"error\":\"x\",\"done\":false}\n{\"done\":true}\n",
         {TextDelta{"a"}, Done{{0, 1, 0, 0}, StopReason::EndTurn, FinishReason::Stop}}},
        // The server's own line for a model that failed mid-answer.
        {"the error line ends the answer as failed",
         "{\"message\":{\"content\":\"Partial \"}}\n{\"message\":{\"content\":\"answer\"}}\n"
         "{\"error\":\"an error was encountered while running the model: unexpected EOF\"}\n{\"done\":true}\n",
         {TextDelta{"Partial "}, TextDelta{"answer"},
          ErrorEvent{"ollama stream error: an error was encountered while running the model: unexpected EOF"}}},
        {"an error object is named as JSON", "{\"error\":{\"code\":5}}\n", {ErrorEvent{"ollama stream error: {\"code\":5}"}}},
        {"length", "{\"done\":true,\"done_reason\":\"length\"}\n", {Done{{}, StopReason::MaxTokens, FinishReason::Length}}},
        {"unload ends complete", "{\"done\":true,\"done_reason\":\"unload\"}\n", {Done{{}, StopReason::EndTurn, FinishReason::Stop}}},
        {"an unknown reason ends complete", "{\"done\":true,\"done_reason\":\"other\"}\n",
         {Done{{}, StopReason::EndTurn, FinishReason::Stop}}},
        {"not json", "{\"message\":{\"content\":\"a\"}}\n  {oops \n",
         {TextDelta{"a"}, ErrorEvent{"ollama NDJSON parse error: key must be a string at line 1 column 2 (line: {oops)"}}},
        {"a last line without its line feed is read",
         "{\"message\":{\"content\":\"a\"}}\n{\"message\":{\"content\":\"b\"}}\n{\"done\":true,\"eval_count\":7}",
         {TextDelta{"a"}, TextDelta{"b"}, Done{{0, 7, 0, 0}, StopReason::EndTurn, FinishReason::Stop}}},
        {"a body without its last line is cut", "{\"message\":{\"content\":\"a\"}}\n{\"message\":{\"content\":\"b\"}}\n",
         {TextDelta{"a"}, TextDelta{"b"}, ErrorEvent{std::string(truncated)}}},
        {"a last line cut short is cut", "{\"message\":{\"content\":\"a\"}}\n{\"done\":tr",
         {TextDelta{"a"}, ErrorEvent{std::string(truncated)}}},
        {"empty body", "", {ErrorEvent{std::string(truncated)}}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode({c.body}), c.expected) << c.name;

    // The three characters take 2, 3 and 4 bytes in UTF-8 and start at byte 23. Chunks of 1, 2 or
    // 5 bytes therefore cut through at least one of them; with size 5, the cut at byte 30 falls
    // inside the last. Text must come out whole because decoding waits for the full line.
    const std::string body = "{\"message\":{\"content\":\"\u00e9\u4e16\U0001F600\"}}\n{\"done\":true}\n";
    for (std::size_t size : {1u, 2u, 5u}) {
        std::vector<std::string> chunks;
        // The last chunk may be shorter, as substr stops at the end of the body.
        for (std::size_t at = 0; at < body.size(); at += size) chunks.push_back(body.substr(at, size));
        EXPECT_EQ(decode(chunks), (Events{TextDelta{"\u00e9\u4e16\U0001F600"}, Done{{0, 1, 0, 0}, StopReason::EndTurn, FinishReason::Stop}}))
            << size;
    }
    // One byte more than the cap, 1,048,577 in all, and no line feed, so there is no line to
    // decode before the splitter's failure is reported.
    EXPECT_EQ(decode({std::string(provider::max_line_bytes + 1, 'x')}),
              (Events{ErrorEvent{"ollama NDJSON line exceeded 1048576 bytes without a newline delimiter"}}));
}

// A body cut cleanly at any byte before its last line is whole is never a finished answer;
// once the last line is whole, with its line feed or without, it is one.
TEST(OllamaStream, ABodyCutAnywhereBeforeItsLastLineIsCut) {
    const std::string pieces = "{\"message\":{\"content\":\"caf\u00e9 \"},\"done\":false}\n"
                               "{\"message\":{\"content\":\"\U0001F600\"},\"done\":false}\n";
    const std::string last = "{\"message\":{\"content\":\"\"},\"done\":true,\"done_reason\":\"stop\",\"eval_count\":2}";
    const std::string body = pieces + last + "\n";
    // Runs from the empty body to the full one, both included, which is why the comparison is <=.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        const auto events = decode({body.substr(0, cut)});
        ASSERT_FALSE(events.empty()) << cut;
        // True for just two cuts: the last line whole without its line feed, and the complete
        // body. With a cut one byte earlier the closing brace is missing, the trial parse in
        // finish fails and the answer counts as truncated.
        if (cut >= pieces.size() + last.size()) {
            EXPECT_EQ(events.back(), (qorva_providers::StreamEvent{Done{{0, 2, 0, 0}, StopReason::EndTurn, FinishReason::Stop}}))
                << cut;
        } else {
            // Compares the last event alone, since the number of text events before it depends on
            // where the cut falls.
            EXPECT_EQ(events.back(), qorva_providers::StreamEvent{ErrorEvent{std::string(truncated)}}) << cut;
        }
    }
}

TEST(OllamaProvider, StreamsFromALoopbackServer) {
    qorva_testkit::LoopbackServer server;
    // Answers are queued in the order of the calls below: the streamed one for the first request,
    // the 404 for the second.
    server.enqueue(qorva_testkit::Response::ndjson({{"{\"message\":{\"content\":\"Hi\"}}\n"},
                                                    {"{\"done\":true,\"prompt_eval_count\":3,\"eval_count\":1}\n"}}));
    server.enqueue(qorva_testkit::Response::text(404, "model not found"));
    provider::OllamaProvider ollama(server.url("/api/chat"), "llama3", provider::build_ollama_client());
    qorva_providers::ChatRequest request;
    request.model = "ollama:llama3";
    request.messages.push_back(Message::text(Role::User, "Hello"));
    auto stream = ollama.stream(request, CancelToken());
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    // The counts 3 and 1 come from the last line's prompt_eval_count and eval_count.
    EXPECT_EQ(stream->collect(), (std::vector<qorva_providers::StreamEvent>{
                                     TextDelta{"Hi"}, Done{{3, 1, 0, 0}, StopReason::EndTurn, FinishReason::Stop}}));
    const auto sent = server.requests()[0];
    EXPECT_EQ(sent.target, "/api/chat");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    // The request named "ollama:llama3"; the prefix selects the provider and must not reach the
    // server.
    EXPECT_EQ(sent.body, R"({"messages":[{"content":"Hello","role":"user"}],"model":"llama3","stream":true})");

    auto missing = ollama.stream(request, CancelToken());
    ASSERT_FALSE(missing.has_value());
    // The refusal is the return value of stream, with the server's body as its text; no event
    // stream is started.
    EXPECT_EQ(missing.error(), qorva_providers::ProviderError::api(404, "model not found"));
    EXPECT_EQ(server.request_count(), 2u); // sent once, never retried

    // A model that fails mid-answer: the error line ends the stream as failed.
    server.enqueue(qorva_testkit::ollama_error_answer({"Partial ", "answer"}, "unexpected EOF"));
    auto failed = ollama.stream(request, CancelToken());
    // The call itself succeeds, because the status was good and the failure shows up later as a
    // line of the body. The text that came before it is still delivered.
    ASSERT_TRUE(failed.has_value()) << failed.error().display();
    EXPECT_EQ(failed->collect(), (std::vector<qorva_providers::StreamEvent>{
                                     TextDelta{"Partial "}, TextDelta{"answer"}, ErrorEvent{"ollama stream error: unexpected EOF"}}));

    // Relies on nothing listening on port 1 of the loopback address, so the connection itself
    // fails and the error is of kind Egress, not an API error with a status.
    provider::OllamaProvider down("http://127.0.0.1:1/api/chat", "m", provider::build_ollama_client());
    auto refused = down.stream(request, CancelToken());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), qorva_providers::ProviderError::Kind::Egress);
}

// A web page at the chat URL (a wrong base URL, a proxy's page) is named as one, at once.
TEST(OllamaProvider, AWebPageIsNamedAtOnce) {
    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::text(200, "<!doctype html><title>Router</title>\n", "text/html"));
    // This page is labelled as NDJSON, so the content type alone would let it pass; it has to be
    // recognised by its text.
    server.enqueue(qorva_testkit::Response::ndjson({{"<html><body>Log in</body></html>\n"}}));
    provider::OllamaProvider ollama(server.url("/api/chat"), "llama3", provider::build_ollama_client());
    qorva_providers::ChatRequest request;
    request.messages.push_back(Message::text(Role::User, "Hello"));
    // The expected descriptions stand in the order in which the pages were queued, one request for
    // each.
    for (const char* seen : {"text/html, \"<!doctype html><title>Router</title>\"", "application/x-ndjson, \"<html><body>Log in</body></html>\""}) {
        auto stream = ollama.stream(request, CancelToken());
        // The page is refused by stream itself, before a reader starts, so the caller gets an
        // error to show and not a stream that breaks at its first line.
        ASSERT_FALSE(stream.has_value());
        EXPECT_EQ(stream.error().kind(), qorva_providers::ProviderError::Kind::Unsupported);
        EXPECT_EQ(stream.error().display(), "the endpoint answered with a web page (HTTP 200, " + std::string(seen) +
                                                "), not Ollama's API: check base_url (the page came from " +
                                                server.url("/api/chat") + ")");
    }
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(OllamaProvider, ARunsProviderListsTheServersModels) {
    qorva_testkit::LoopbackServer server;
    // "qwen2:0.5b" has a colon of its own and must stay whole behind the added prefix; the entry
    // with the empty name is left out of the list.
    server.enqueue(qorva_testkit::Response::json(200, R"({"models":[{"name":"qwen2:0.5b"},{"name":""},{"name":"phi3"}]})"));
    // Answers the second listing: its status is not a success, so list_models returns before it
    // parses the body.
    server.enqueue(qorva_testkit::Response::json(500, "{}"));
    qorva_config::LoadedConfig config;
    config.model_host = qorva_config::ModelHost::LocalOllama;
    // base_url is the full chat URL here, not the server's root; local_provider_for uses it
    // unchanged.
    config.base_url = server.url("/api/chat");
    config.model = "ollama:phi3";
    auto made = provider::local_provider_for(config);
    ASSERT_NE(made, nullptr);
    const auto& ollama = dynamic_cast<const provider::OllamaProvider&>(*made);
    EXPECT_EQ(ollama.chat_url(), server.url("/api/chat"));
    EXPECT_EQ(ollama.model(), "phi3");
    EXPECT_EQ(made->list_models(CancelToken()), (std::vector<qorva_providers::ModelInfo>{
                                                    {"ollama:qwen2:0.5b", "qwen2:0.5b"}, {"ollama:phi3", "phi3"}}));
    // The listing goes to the tags path on the same server, derived from the chat URL and not
    // configured separately.
    EXPECT_EQ(server.requests()[0].target, "/api/tags");
    EXPECT_EQ(made->list_models(CancelToken()), std::vector<qorva_providers::ModelInfo>{}) << "a failed answer lists none";

    // A run of a provider family gets no local provider; its chain is the family's.
    config.model_host = qorva_config::ModelHost::ProviderFamily;
    EXPECT_EQ(provider::local_provider_for(config), nullptr);
}

TEST(OllamaProvider, ClosingTheStreamStopsTheReader) {
    qorva_testkit::LoopbackServer server;
    // The second piece is held back by the server, which leaves the reader waiting for a chunk
    // after "Hi".
    server.enqueue(qorva_testkit::Response::ndjson({{"{\"message\":{\"content\":\"Hi\"}}\n"}, {"never sent\n"}}).stall_after(1));
    provider::OllamaProvider ollama(server.url("/api/chat"), "llama3", provider::build_ollama_client());
    // An empty request is enough here: without a prefixed model the provider's own "llama3" is
    // sent, with an empty message list.
    auto stream = ollama.stream(qorva_providers::ChatRequest{}, CancelToken());
    ASSERT_TRUE(stream.has_value());
    // Taking this event first makes sure that the answer has begun before the stream is closed.
    EXPECT_EQ(stream->next(), std::optional<qorva_providers::StreamEvent>(TextDelta{"Hi"}));
    // The server holds the connection silent: close() returns only because it aborts the
    // transfer and the reader ends.
    stream->close();
    // The stream ends without an ErrorEvent, since the reader returns silently when its read fails
    // after a cancellation.
    EXPECT_EQ(stream->next(), std::nullopt);
}

} // namespace
} // namespace quorvel_ollama
