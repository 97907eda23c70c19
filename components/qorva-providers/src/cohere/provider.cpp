#include <qorva_providers/cohere/provider.hpp>
#include <qorva_providers/stop_values.hpp>

#include <qorva_providers/openai/provider.hpp>
#include <qorva_providers/retry.hpp>
#include <qorva_providers/tool_schema.hpp>

#include <qorva_base/ids.hpp>
#include <qorva_base/text.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace qorva_providers::cohere {

using chat_exchange::Flow;
using nlohmann::json;
using qorva_runtime::CancelToken;
using qorva_types::Role;

namespace {

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::uint64_t count_or_zero(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value != nullptr && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
}

} // namespace

std::string cohere_call_tag() {
    // 48 random bits: enough that two answers of one session never share a tag.
    std::string hex = qorva_base::Uuid::new_v4().to_string();
    std::erase(hex, '-');
    return hex.substr(0, 12);
}

std::string_view cohere_role(Role role) {
    switch (role) {
    case Role::User: return "USER";
    case Role::Assistant: return "CHATBOT";
    case Role::System: return "SYSTEM";
    case Role::Tool: return "TOOL";
    }
    return "USER";
}

namespace {

/// v1's name of a JSON Schema type: "str", "int", "float", "bool", "Dict", "List[<items>]".
std::string v1_type(const json& schema) {
    std::string type = "string";
    if (const json* given = member(schema, "type")) {
        if (given->is_string()) {
            type = given->get<std::string>();
        } else if (given->is_array()) {
            for (const auto& each : *given) {
                if (each.is_string() && each.get_ref<const std::string&>() != "null") {
                    type = each.get<std::string>();
                    break;
                }
            }
        }
    }
    if (type == "integer") return "int";
    if (type == "number") return "float";
    if (type == "boolean") return "bool";
    if (type == "object") return "Dict";
    if (type == "array") {
        const json* items = member(schema, "items");
        return items != nullptr && items->is_object() ? "List[" + v1_type(*items) + "]" : "List";
    }
    return "str";
}

/// v1's `parameter_definitions`: each property of the schema by name, with its description,
/// its v1 type and whether the schema requires it.
json parameter_definitions(const json& input_schema) {
    const json schema = shape_tool_schema(SchemaFamily::Cohere, input_schema);
    json definitions = json::object();
    const json* properties = member(schema, "properties");
    if (properties == nullptr || !properties->is_object()) return definitions;
    std::vector<std::string> required;
    if (const json* names = member(schema, "required"); names != nullptr && names->is_array()) {
        for (const auto& name : *names) {
            if (name.is_string()) required.push_back(name.get<std::string>());
        }
    }
    for (const auto& [name, property] : properties->items()) {
        const std::string* description = string_member(property, "description");
        definitions[name] = json{{"description", description != nullptr ? *description : std::string()},
                                 {"required", std::find(required.begin(), required.end(), name) != required.end()},
                                 {"type", v1_type(property)}};
    }
    return definitions;
}

/// The call each tool result of a conversation answers, by the result's place
/// (message index, block index).
using CallsByResult = std::map<std::pair<std::size_t, std::size_t>, const qorva_types::ToolUseBlock*>;

/// One v1 tool result: the call it answers (name and parameters) and its output.
json tool_result(const qorva_types::ToolResultBlock& result, const qorva_types::ToolUseBlock* call_block) {
    json call = {{"name", result.tool_use_id}, {"parameters", json::object()}};
    if (call_block != nullptr) call = {{"name", call_block->name}, {"parameters", call_block->input}};
    const json output = result.is_error ? json{{"error", result.content}} : json{{"result", result.content}};
    return json{{"call", std::move(call)}, {"outputs", json::array({output})}};
}

/// Pairs every tool result with the call it answers: the call of its id in the nearest message
/// before it that holds one, the k-th result of an id in a message taking the k-th call of that
/// id there. Ids that repeat across turns (sessions stored before ids were made unique) then
/// still pair each result with its own call, never with an older call of the same id.
CallsByResult pair_results_with_calls(const std::vector<qorva_types::Message>& messages) {
    CallsByResult pairs;
    for (std::size_t m = 0; m < messages.size(); ++m) {
        std::map<std::string_view, std::size_t> taken; // results of each id seen in this message
        for (std::size_t b = 0; b < messages[m].content.size(); ++b) {
            const auto* result = std::get_if<qorva_types::ToolResultBlock>(&messages[m].content[b]);
            if (result == nullptr) continue;
            const std::size_t wanted = taken[result->tool_use_id]++;
            for (std::size_t earlier = m; earlier-- > 0;) {
                std::vector<const qorva_types::ToolUseBlock*> calls;
                for (const auto& block : messages[earlier].content) {
                    const auto* use = std::get_if<qorva_types::ToolUseBlock>(&block);
                    if (use != nullptr && use->id == result->tool_use_id) calls.push_back(use);
                }
                if (calls.empty()) continue;
                pairs[{m, b}] = calls[std::min(wanted, calls.size() - 1)];
                break;
            }
        }
    }
    return pairs;
}

bool has_tool_results(const qorva_types::Message& message) {
    return std::any_of(message.content.begin(), message.content.end(), [](const auto& block) {
        return std::holds_alternative<qorva_types::ToolResultBlock>(block);
    });
}

/// The v1 tool results of message `index`, in order.
json tool_results_of(const std::vector<qorva_types::Message>& messages, std::size_t index, const CallsByResult& calls) {
    json results = json::array();
    const auto& content = messages[index].content;
    for (std::size_t b = 0; b < content.size(); ++b) {
        if (const auto* result = std::get_if<qorva_types::ToolResultBlock>(&content[b])) {
            const auto found = calls.find({index, b});
            results.push_back(tool_result(*result, found != calls.end() ? found->second : nullptr));
        }
    }
    return results;
}

/// The text blocks of `message` joined by line feeds; nothing when it has none.
std::optional<std::string> text_beside_results(const qorva_types::Message& message) {
    std::vector<qorva_types::ContentBlock> texts;
    for (const auto& block : message.content) {
        if (std::holds_alternative<qorva_types::TextBlock>(block)) texts.push_back(block);
    }
    if (texts.empty()) return std::nullopt;
    return cohere_message_text(texts, message.role);
}

/// The history entries of one message: a CHATBOT turn carries its text (the tool plan, when it
/// called tools) and its calls; tool results are a TOOL turn of their own, any text beside them
/// a turn of the message's role after it.
void add_history(const std::vector<qorva_types::Message>& messages, std::size_t index, const CallsByResult& calls,
                 json& history) {
    const qorva_types::Message& message = messages[index];
    if (has_tool_results(message)) {
        history.push_back(json{{"role", "TOOL"}, {"tool_results", tool_results_of(messages, index, calls)}});
        if (auto text = text_beside_results(message))
            history.push_back(json{{"message", std::move(*text)}, {"role", std::string(cohere_role(message.role))}});
        return;
    }
    const std::string text = cohere_message_text(message.content, message.role);
    json entry = {{"message", text}, {"role", std::string(cohere_role(message.role))}};
    json tool_calls = json::array();
    for (const auto& block : message.content) {
        if (const auto* use = std::get_if<qorva_types::ToolUseBlock>(&block))
            tool_calls.push_back(json{{"name", use->name}, {"parameters", use->input}});
    }
    if (message.role == Role::Assistant && !tool_calls.empty()) entry["tool_calls"] = std::move(tool_calls);
    history.push_back(std::move(entry));
}

} // namespace

std::string cohere_message_text(const std::vector<qorva_types::ContentBlock>& blocks, Role role) {
    // An answer goes back as the model wrote it and the user saw it: its pieces joined as they
    // streamed. The pieces of other messages are separate texts, one a line.
    const bool answer = role == Role::Assistant;
    std::string text;
    auto add = [&](const std::string& piece) {
        if (!answer && !text.empty()) text.push_back('\n');
        text += piece;
    };
    for (const auto& block : blocks) {
        if (const auto* t = std::get_if<qorva_types::TextBlock>(&block)) {
            add(t->text);
        } else if (const auto* r = std::get_if<qorva_types::ToolResultBlock>(&block)) {
            add(r->content);
        }
    }
    return text;
}

json cohere_build_request(const ChatRequest& request, std::string_view default_model) {
    const CallsByResult calls = pair_results_with_calls(request.messages);
    // A conversation that ends in tool results goes on from them: they are the request's
    // `tool_results` and its message is empty. Otherwise the last user message is the message.
    const auto& messages = request.messages;
    const bool answering_calls = !messages.empty() && has_tool_results(messages.back());
    std::optional<std::size_t> last_user;
    if (answering_calls) {
        last_user = messages.size() - 1;
    } else {
        for (std::size_t i = messages.size(); i-- > 0;) {
            if (messages[i].role == Role::User) {
                last_user = i;
                break;
            }
        }
    }
    const std::size_t history_end = last_user.value_or(messages.size());
    json history = json::array();
    for (std::size_t i = 0; i < history_end; ++i) add_history(messages, i, calls, history);

    json body = json::object();
    body["chat_history"] = std::move(history);
    if (request.max_tokens != 0) body["max_tokens"] = request.max_tokens;
    if (answering_calls) {
        // The results of calls a user's new message cut short go with that message.
        body["message"] = text_beside_results(messages.back()).value_or(std::string());
        body["tool_results"] = tool_results_of(messages, messages.size() - 1, calls);
    } else {
        body["message"] =
            last_user ? cohere_message_text(messages[*last_user].content, messages[*last_user].role)
                      : std::string();
    }
    body["model"] = qorva_base::trim(request.model).empty() ? std::string(default_model) : request.model;
    if (!request.system.empty()) body["preamble"] = request.system;
    body["stream"] = true;
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const auto& tool : request.tools) {
            tools.push_back(json{{"description", tool.description},
                                 {"name", tool.name},
                                 {"parameter_definitions", parameter_definitions(tool.input_schema)}});
        }
        body["tools"] = std::move(tools);
    }
    return body;
}

void cohere_decode_event(const json& event, CohereStreamState& state, std::vector<StreamEvent>& out) {
    const std::string* type = string_member(event, "event_type");
    if (type == nullptr) return;
    if (*type == "text-generation") {
        if (const std::string* text = string_member(event, "text"); text != nullptr && !text->empty()) {
            out.emplace_back(TextDelta{*text});
        }
    } else if (*type == "tool-calls-generation") {
        // The model's plan for its calls ("I will search for …") is part of its answer.
        if (const std::string* plan = string_member(event, "text"); plan != nullptr && !plan->empty()) {
            out.emplace_back(TextDelta{*plan});
        }
        const json* calls = member(event, "tool_calls");
        if (calls == nullptr || !calls->is_array()) return;
        for (const auto& element : *calls) {
            ToolCall call;
            const std::string* name = string_member(element, "name");
            call.name = name != nullptr ? *name : std::string();
            const json* parameters = member(element, "parameters");
            call.input = parameters != nullptr ? *parameters : json(nullptr);
            if (const std::string* id = string_member(element, "id")) {
                call.id = *id;
            } else {
                // v1 gives calls no ids. The answer's tag keeps ids from repeating across the
                // turns of a session (each result must find its own call again when the
                // conversation is sent back); the call's place tells calls of one answer apart.
                call.id = "call_cohere_" + state.call_tag + "_" + std::to_string(state.calls_made++);
            }
            state.saw_tool_call = true;
            out.emplace_back(std::move(call));
        }
    } else if (*type == "stream-end") {
        if (const json* response = member(event, "response")) {
            const json* counts = nullptr;
            if (response->is_object()) {
                const json::json_pointer billed("/meta/billed_units");
                const json::json_pointer tokens("/meta/tokens");
                if (response->contains(billed)) {
                    counts = &(*response)[billed];
                } else if (response->contains(tokens)) {
                    counts = &(*response)[tokens];
                }
            }
            if (counts != nullptr) {
                state.usage.input_tokens = count_or_zero(*counts, "input_tokens");
                state.usage.output_tokens = count_or_zero(*counts, "output_tokens");
            }
        }
        const std::string* reason = string_member(event, "finish_reason");
        Done done{state.usage};
        end_answer(done, StopFamily::Cohere,
                   reason != nullptr ? std::optional<std::string_view>(*reason) : std::nullopt,
                   state.saw_tool_call);
        done.model = state.model;
        state.saw_done = true;
        out.emplace_back(std::move(done));
    }
}

CohereStreamDecoder::CohereStreamDecoder(qorva_config::DebugConfig dumps, std::string model, std::string call_tag)
    : m_dumps(std::move(dumps)), m_splitter(chat_exchange::max_stream_line_bytes) {
    m_state.model = std::move(model);
    m_state.call_tag = std::move(call_tag);
}

std::expected<Flow, ProviderError> CohereStreamDecoder::feed(std::string_view chunk, std::vector<StreamEvent>& out) {
    auto fed = m_splitter.feed(chunk, m_lines);
    for (const std::string& raw : m_lines) {
        std::string_view line = qorva_base::trim(raw);
        if (line.empty()) continue;
        if (line.size() >= 6 && line.starts_with("data: ")) line.remove_prefix(6);
        if (line == "[DONE]") {
            m_lines.clear();
            return Flow::Stop;
        }
        retry::dump_response_text(m_dumps, line);
        auto event = qorva_json::parse(line);
        if (!event) continue;
        cohere_decode_event(*event, m_state, out);
    }
    m_lines.clear();
    if (!fed) {
        return std::unexpected(ProviderError::sse_parse("Cohere SSE line exceeded " +
                                                        std::to_string(chat_exchange::max_stream_line_bytes) +
                                                        " bytes without a newline delimiter"));
    }
    return Flow::Continue;
}

std::expected<void, ProviderError> CohereStreamDecoder::finish(std::vector<StreamEvent>&) {
    // A last line without its line feed is never decoded. A body without its stream-end event
    // makes up no Done: the consumer sees the stream end without one, as a cut-off answer.
    return {};
}

std::expected<void, ProviderError> cohere_read_stream(qorva_egress::ResponseStream& body,
                                                      const qorva_config::DebugConfig& dumps, EventSink& sink,
                                                      std::string model) {
    CohereStreamDecoder decoder(dumps, std::move(model));
    return chat_exchange::pump_body(body, sink, decoder);
}

CohereProvider::CohereProvider(std::string_view key_text, std::string base_url, std::string default_model,
                               qorva_config::DebugConfig dumps, chat_exchange::ClientEnvironment environment)
    : m_base_url(std::move(base_url)),
      m_default_model(std::move(default_model)),
      m_dumps(std::move(dumps)),
      m_client(chat_exchange::take_client(environment)),
      m_key_pool(key_rotation::SharedKeyPool::from_key_text(key_text, *environment.clock)),
      m_clock(environment.clock),
      m_retry_wait(chat_exchange::take_retry_wait(environment)) {}

std::expected<EventStream, ProviderError> CohereProvider::stream(const ChatRequest& request,
                                                                 const CancelToken& cancel) const {
    // v2's body is another one altogether: a v2 base would refuse every v1 request.
    if (chat_exchange::trim_trailing_slashes(m_base_url).ends_with("/v2")) {
        return std::unexpected(ProviderError::unsupported(
            "Cohere base URL " + m_base_url + " is the v2 API; only Cohere's v1 chat API is spoken "
            "here: use a v1 base such as " + std::string(cohere_v1_base_url)));
    }
    const std::string url = m_base_url + "/chat";
    const json body = cohere_build_request(request, m_default_model);
    retry::dump_request_json(m_dumps, body);
    retry::clear_response_dump(m_dumps);

    const auto key = m_key_pool.current_key();
    if (!key) return std::unexpected(chat_exchange::no_usable_key(m_key_pool));
    auto headers = openai::openai_headers(*key);
    if (!headers) return std::unexpected(headers.error());

    auto builder = m_client.request("POST", url);
    for (const auto& field : *headers) builder.header(field.name, field.value, field.sensitivity);
    builder.body(qorva_json::to_compact(body));

    chat_exchange::ExchangeSettings settings{m_retry_wait, m_clock, &m_key_pool, *key};
    settings.vendor = "Cohere";
    settings.answer_bound = answer_byte_bound(request.max_tokens);
    return chat_exchange::exchange(builder, cancel, settings,
                                   [dumps = m_dumps, model = body["model"].get<std::string>()](
                                       qorva_egress::ResponseStream& answer, EventSink& sink) {
                                       return cohere_read_stream(answer, dumps, sink, model);
                                   });
}

std::shared_ptr<LlmProvider> make_cohere_provider(CohereArgs args, chat_exchange::ClientEnvironment environment) {
    return std::make_shared<CohereProvider>(args.key_text, std::move(args.base_url), std::move(args.default_model),
                                            std::move(args.dumps), std::move(environment));
}

} // namespace qorva_providers::cohere
