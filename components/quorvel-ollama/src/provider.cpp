/*
 * Sends chat turns to an Ollama server and turns its line-by-line JSON answer into stream events.
 * OllamaProvider::stream posts the body and checks the status and the kind of page before it
 * starts a reader callback; from then on a failure travels as an ErrorEvent inside the stream, not
 * as a return value. The callback holds the response and one OllamaStreamDecoder, which keeps
 * token counts and the end state between chunks. Providers for a run are made by
 * ollama_provider_factory from a model prefix, or by local_provider_for from the configuration.
 */
#include <quorvel_ollama/provider.hpp>
#include <qorva_base/log.hpp>

#include <qorva_providers/chat_exchange.hpp>
#include <qorva_providers/retry.hpp>
#include <qorva_providers/stop_values.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace quorvel_ollama::provider {

using nlohmann::json;
using qorva_providers::Done;
using qorva_providers::ErrorEvent;
using qorva_providers::EventSink;
using qorva_providers::EventStream;
using qorva_providers::ProviderError;
using qorva_providers::TextDelta;
using qorva_runtime::CancelToken;

namespace {

// 4 * 1024 * 1024 = 4,194,304 bytes. The bound serves two reads: the body of a failed chat request
// and the model list.
constexpr std::size_t max_error_body_bytes = 4u * 1024 * 1024;
constexpr std::string_view truncated_text =
    "Ollama NDJSON stream closed before its last line (\"done\": true) \u2014 response truncated";

// Null means that `object` is not an object or lacks the key; a key whose value is JSON null still
// gives a pointer. The pointer leads into `object`, so it must not outlive it.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Overwrites `field` only with an unsigned integer. A missing, negative, fractional or text value
// leaves the number already there, which is how the decoder's own piece count survives when the
// server sends no eval_count.
void take_count(const json& object, std::string_view key, std::uint64_t& field) {
    const json* value = member(object, key);
    if (value != nullptr && value->is_number_unsigned()) field = value->get<std::uint64_t>();
}

} // namespace

qorva_egress::EgressClient build_ollama_client() {
    auto client = qorva_egress::EgressClient::builder().total_timeout(request_timeout).build();
    if (!client) {
        const std::string message = "quorvel-ollama: the HTTP client builder failed: " + client.error().display() + "\n";
        qorva_base::write_standard_error(message);
        std::abort();
    }
    return std::move(*client);
}

std::string message_text(const qorva_types::Message& message) {
    // An answer goes back as the model wrote it and the user saw it: its pieces joined as they
    // streamed. The blocks of other messages are separate texts, one a line.
    const bool answer = message.role == qorva_types::Role::Assistant;
    std::string text;
    for (const auto& block : message.content) {
        const auto* t = std::get_if<qorva_types::TextBlock>(&block);
        if (t == nullptr) continue;
        // The line feed goes in front of a block, and only once there is text: "", "a", "b" gives
        // "a\nb" with no blank first line. An empty block after some text still adds its line
        // feed.
        if (!answer && !text.empty()) text.push_back('\n');
        text += t->text;
    }
    return text;
}

json ollama_build_body(const ChatRequest& request, std::string_view fallback_model) {
    // Has to start as an array: a default json value is null, and a request without system text or
    // messages would then carry null where the list belongs.
    json messages = json::array();
    if (!request.system.empty()) messages.push_back(json{{"content", request.system}, {"role", "system"}});
    for (const auto& message : request.messages) {
        // A message without text blocks, such as one holding just a tool call, is still sent with
        // empty content, so the sequence of roles stays as it was.
        messages.push_back(json{{"content", message_text(message)}, {"role", qorva_types::as_str(message.role)}});
    }
    const std::string_view model = request.model;
    // "ollama:phi" gives "phi", while "gpt-4o" gives the fallback. A bare "ollama:" has the
    // prefix, so it gives an empty name and not the fallback.
    const std::string chosen = model.starts_with(model_prefix) ? std::string(model.substr(model_prefix.size()))
                                                               : std::string(fallback_model);
    return json{{"messages", std::move(messages)}, {"model", chosen}, {"stream", true}};
}

// ---------------------------------------------------------------------------------------------
// The answer

OllamaStreamDecoder::OllamaStreamDecoder() : m_splitter(max_line_bytes) {}

// Decodes one line and returns true when it ended the answer, be it with Done or with an
// ErrorEvent. The callers set m_over from that result; this method does not touch it.
bool OllamaStreamDecoder::line(std::string_view text, std::vector<StreamEvent>& out) {
    const std::string_view trimmed = qorva_base::trim(text);
    if (trimmed.empty()) return false;
    auto value = qorva_json::parse(trimmed);
    if (!value) {
        out.emplace_back(ErrorEvent{"ollama NDJSON parse error: " + value.error().display() + " (line: " +
                                    std::string(trimmed) + ")"});
        return true;
    }
    // The server reports a failure mid-answer as a line of its own: the answer is not whole.
    if (value->is_object() && value->size() == 1) {
        // The error must be the line's sole member. A line such as {"error":"x","done":false}
        // passes through here and does not end the answer.
        if (const json* error = member(*value, "error")) {
            out.emplace_back(ErrorEvent{
                "ollama stream error: " +
                (error->is_string() ? error->get<std::string>() : qorva_json::to_compact(*error))});
            return true;
        }
    }
    // Text is taken before "done" is looked at, because the last line may carry both: its
    // TextDelta then comes out ahead of Done.
    if (const json* message = member(*value, "message")) {
        const json* content = member(*message, "content");
        if (content != nullptr && content->is_string() && !content->get_ref<const std::string&>().empty()) {
            if (m_output_tokens != UINT64_MAX) ++m_output_tokens;
            out.emplace_back(TextDelta{content->get<std::string>()});
        }
    }
    const json* done = member(*value, "done");
    // Only the boolean true ends the answer; {"done":"true"} holds a string and decoding goes on.
    if (value->is_object() && !value->empty() && done != nullptr && done->is_boolean() && done->get<bool>()) {
        take_count(*value, "prompt_eval_count", m_input_tokens);
        take_count(*value, "eval_count", m_output_tokens);
        Done event;
        event.usage = {m_input_tokens, m_output_tokens, 0, 0};
        // Older servers send no done_reason: their answers end complete.
        if (const json* reason = member(*value, "done_reason"); reason != nullptr && reason->is_string())
            qorva_providers::end_answer(event, qorva_providers::StopFamily::Ollama,
                                        reason->get_ref<const std::string&>(), false);
        out.emplace_back(event);
        return true;
    }
    return false;
}

bool OllamaStreamDecoder::feed(std::string_view chunk, std::vector<StreamEvent>& out) {
    if (m_over) return true;
    // The result is kept and looked at after the loop, so lines already cut from this chunk are
    // decoded first. If one of them ends the answer, an overlong line behind it is not reported.
    auto fed = m_splitter.feed(chunk, m_lines);
    for (const auto& text : m_lines) {
        if (line(text, out)) {
            m_over = true;
            break;
        }
    }
    // The vector is a member shared by feed and finish; emptying it keeps these lines, and those
    // skipped by the break, from being decoded later.
    m_lines.clear();
    if (!m_over && !fed) {
        out.emplace_back(ErrorEvent{"ollama NDJSON line exceeded " + std::to_string(max_line_bytes) +
                                    " bytes without a newline delimiter"});
        m_over = true;
    }
    return m_over;
}

void OllamaStreamDecoder::finish(std::vector<StreamEvent>& out) {
    if (m_over) return;
    // A last line whose line feed never came is read when it is whole JSON (a server may end
    // its body right after the last line); a line cut short is part of the cut.
    if (m_splitter.finish(m_lines)) {
        for (const auto& text : m_lines) {
            // The trial parse decides between a whole line and a fragment.
            // `{"done":true,"eval_count":7}` is decoded and ends the answer; `{"done":tr` is
            // passed over, so it is reported as a truncated answer and not as a parse error.
            if (qorva_json::parse(qorva_base::trim(text)) && line(text, out)) {
                m_over = true;
                break;
            }
        }
    }
    m_lines.clear();
    // A whole last line may add its text without being the end; the truncation error then follows
    // that text.
    if (m_over) return;
    // A body that ends before its last line was cut: the answer is not whole.
    m_over = true;
    out.emplace_back(ErrorEvent{std::string(truncated_text)});
}

// ---------------------------------------------------------------------------------------------
// Provider

OllamaProvider::OllamaProvider(std::string chat_url, std::string model, qorva_egress::EgressClient client,
                               ModelListing listing)
    : m_chat_url(std::move(chat_url)), m_model(std::move(model)), m_client(std::move(client)), m_listing(listing) {}

// An empty vector means a valid answer without usable names, and nullopt an answer of another
// shape. list_models treats both as no models.
std::optional<std::vector<std::string>> parse_local_models(std::string_view body) {
    auto document = qorva_json::parse(body);
    if (!document || !document->is_object()) return std::nullopt;
    const json* models = member(*document, "models");
    if (models == nullptr || !models->is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& entry : *models) {
        const json* name = member(entry, "name");
        if (name != nullptr && name->is_string() && !name->get<std::string>().empty())
            names.push_back(name->get<std::string>());
    }
    return names;
}

std::vector<qorva_providers::ModelInfo> OllamaProvider::list_models(const CancelToken& cancel) const {
    if (m_listing == ModelListing::None) return {};
    auto response = m_client.get(qorva_config::ollama_tags_url(m_chat_url))
                        .total_timeout(model_list_timeout)
                        .max_body_bytes(max_error_body_bytes)
                        .send(cancel);
    if (!response || !response->is_success()) return {};
    std::vector<qorva_providers::ModelInfo> models;
    // value_or returns a vector of its own, which lives for the whole loop although the optional
    // it came from is gone. "phi3" becomes id "ollama:phi3" with label "phi3".
    for (auto& name : parse_local_models(response->body).value_or(std::vector<std::string>{}))
        models.push_back(qorva_providers::ModelInfo{std::string(model_prefix) + name, name});
    return models;
}

std::expected<EventStream, ProviderError> OllamaProvider::stream(const ChatRequest& request,
                                                                 const CancelToken& cancel) const {
    // m_model is just the fallback here: a request whose model carries the prefix names its own
    // model.
    const json body = ollama_build_body(request, m_model);
    auto builder = m_client.request("POST", m_chat_url);
    builder.header("Content-Type", "application/json").body(qorva_json::to_compact(body));
    auto response = qorva_providers::retry::send_request(builder, cancel);
    if (!response) return std::unexpected(ProviderError::egress(std::move(response.error())));

    if (!response->is_success()) {
        const int status = response->status();
        // The status is reported even when the body cannot be read; the error text is then empty.
        auto text = response->read_to_end(max_error_body_bytes, cancel);
        return std::unexpected(ProviderError::api(static_cast<std::uint16_t>(status),
                                                  text ? qorva_base::to_utf8_lossy(*text) : std::string()));
    }
    // Has to run while `response` still holds the answer, before the move below. An HTML page sent
    // with a success status would otherwise reach the decoder and end as a JSON parse error.
    if (auto page = qorva_providers::chat_exchange::refuse_web_page(*response, "Ollama", cancel);
        !page)
        return std::unexpected(std::move(page.error()));
    // The reader runs on after this method has returned, so the callback shares ownership of the
    // response and does not refer to a local.
    auto answer = std::make_shared<qorva_egress::ResponseStream>(std::move(*response));
    return EventStream::spawn(
        [answer](EventSink& sink) {
            OllamaStreamDecoder decoder;
            std::vector<StreamEvent> events;
            // False means the sink refused an event, and the reader must then stop. Clearing after
            // a full pass keeps events from being sent twice, since feed appends to the same
            // vector.
            auto deliver = [&] {
                for (auto& event : events) {
                    if (!sink.send(std::move(event))) return false;
                }
                events.clear();
                return true;
            };
            while (!decoder.over()) {
                // Waits on the sink's token, so closing the stream also breaks off a read from a
                // silent server.
                auto chunk = answer->next_chunk(sink.token());
                if (!chunk) {
                    if (sink.token().is_cancelled()) return; // the consumer went away
                    (void)sink.send(ErrorEvent{"ollama stream error: " + chunk.error().text_without_url()});
                    return;
                }
                // A chunk without a value marks the end of the body. finish may add events, and
                // the deliver after the loop sends them.
                if (!*chunk) {
                    decoder.finish(events);
                    break;
                }
                (void)decoder.feed(**chunk, events);
                if (!deliver()) return;
            }
            (void)deliver();
        },
        cancel, event_capacity, qorva_providers::answer_byte_bound(request.max_tokens));
}

qorva_providers::SharedProvider
ollama_provider_factory(std::string_view model_spec, const std::vector<qorva_plugin_api::SharedProviderPlugin>& plugins) {
    if (model_spec.size() < model_prefix.size() || !model_spec.starts_with(model_prefix)) return nullptr;
    if (plugins.empty()) return nullptr;
    const qorva_plugin_api::ProviderPlugin* found = nullptr;
    // The first object with the id decides. If it is of another type the result is null, even when
    // an OllamaProvider stands later in the list.
    for (const auto& plugin : plugins) {
        if (plugin && plugin->id() == provider_id) {
            found = plugin.get();
            break;
        }
    }
    if (found == nullptr || dynamic_cast<const OllamaProvider*>(found) == nullptr) return nullptr;

    // The registered object serves as proof that the plugin is loaded; its URL and model are not
    // carried over.
    return std::make_shared<OllamaProvider>(qorva_config::ollama_chat_url(),
                                            std::string(model_spec.substr(model_prefix.size())), build_ollama_client(),
                                            ModelListing::FromServer);
}

qorva_providers::SharedProvider local_provider_for(const qorva_config::LoadedConfig& config) {
    if (config.model_host != qorva_config::ModelHost::LocalOllama) return nullptr;
    std::string_view model = config.model;
    // The prefix is optional here, unlike in the factory: "ollama:phi3" and "phi3" both give
    // "phi3", since model_host has already chosen the server.
    if (model.starts_with(model_prefix)) model.remove_prefix(model_prefix.size());
    return std::make_shared<OllamaProvider>(config.base_url, std::string(model), build_ollama_client(),
                                            ModelListing::FromServer);
}

std::expected<qorva_providers::SharedProvider, qorva_providers::ProviderBuildError>
configured_provider_chain(const qorva_config::LoadedConfig& config) {
    // Null is the sign that the local server does not serve this run, not an error, so the
    // ordinary chain is built instead.
    if (auto local = local_provider_for(config)) return qorva_providers::provider_chain_around(config, std::move(local));
    return qorva_providers::build_provider_chain(config);
}

} // namespace quorvel_ollama::provider
