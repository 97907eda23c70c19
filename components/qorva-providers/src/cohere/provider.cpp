#include <qorva_providers/cohere/provider.hpp>

#include <qorva_providers/openai/provider.hpp>
#include <qorva_providers/retry.hpp>

#include <qorva_base/text.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <memory>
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

struct Reasons {
    StopReason stop;
    FinishReason finish;
};

Reasons map_finish_reason(const json& event) {
    const std::string* reason = string_member(event, "finish_reason");
    if (reason == nullptr) return {StopReason::EndTurn, FinishReason::Error};
    if (*reason == "COMPLETE" || *reason == "STOP_SEQUENCE") return {StopReason::EndTurn, FinishReason::Stop};
    if (*reason == "TOOL_CALL") return {StopReason::ToolUse, FinishReason::Stop};
    if (*reason == "MAX_TOKENS") return {StopReason::MaxTokens, FinishReason::Length};
    return {StopReason::EndTurn, FinishReason::Error};
}

} // namespace

std::string_view cohere_role(Role role) {
    switch (role) {
    case Role::User: return "USER";
    case Role::Assistant: return "CHATBOT";
    case Role::System: return "SYSTEM";
    case Role::Tool: return "TOOL";
    }
    return "USER";
}

std::string cohere_message_text(const std::vector<qorva_types::ContentBlock>& blocks) {
    std::string text;
    auto add = [&](const std::string& piece) {
        if (!text.empty()) text.push_back('\n');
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
    std::optional<std::size_t> last_user;
    for (std::size_t i = request.messages.size(); i-- > 0;) {
        if (request.messages[i].role == Role::User) {
            last_user = i;
            break;
        }
    }
    const std::size_t history_end = last_user.value_or(request.messages.size());
    json history = json::array();
    for (std::size_t i = 0; i < history_end; ++i) {
        const auto& message = request.messages[i];
        history.push_back(json{{"message", cohere_message_text(message.content)},
                               {"role", std::string(cohere_role(message.role))}});
    }

    json body = json::object();
    body["chat_history"] = std::move(history);
    if (request.max_tokens != 0) body["max_tokens"] = request.max_tokens;
    body["message"] = last_user ? cohere_message_text(request.messages[*last_user].content) : std::string();
    body["model"] = qorva_base::trim(request.model).empty() ? std::string(default_model) : request.model;
    if (!request.system.empty()) body["preamble"] = request.system;
    body["stream"] = true;
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const auto& tool : request.tools) {
            tools.push_back(json{{"description", tool.description},
                                 {"name", tool.name},
                                 {"parameter_definitions", tool.input_schema}});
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
                call.id = "call_cohere_" + call.name;
            }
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
        const Reasons reasons = map_finish_reason(event);
        state.saw_done = true;
        out.emplace_back(Done{state.usage, reasons.stop, reasons.finish});
    }
}

CohereStreamDecoder::CohereStreamDecoder(qorva_config::DebugConfig dumps)
    : m_dumps(std::move(dumps)), m_splitter(chat_exchange::max_stream_line_bytes) {}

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
                                                      const qorva_config::DebugConfig& dumps, EventSink& sink) {
    CohereStreamDecoder decoder(dumps);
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
    settings.answer_bound = answer_byte_bound(request.max_tokens);
    return chat_exchange::exchange(builder, cancel, settings,
                                   [dumps = m_dumps](qorva_egress::ResponseStream& answer, EventSink& sink) {
                                       return cohere_read_stream(answer, dumps, sink);
                                   });
}

std::shared_ptr<LlmProvider> make_cohere_provider(CohereArgs args, chat_exchange::ClientEnvironment environment) {
    return std::make_shared<CohereProvider>(args.key_text, std::move(args.base_url), std::move(args.default_model),
                                            std::move(args.dumps), std::move(environment));
}

} // namespace qorva_providers::cohere
