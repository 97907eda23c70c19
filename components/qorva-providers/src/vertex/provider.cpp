/*
 * Streams chat requests to Vertex AI for Gemini and Claude models through one provider. The model
 * name alone selects the URL, the request body and the stream reader, so these three choices have
 * to rest on the same test. A call builds and dumps the body, obtains an access token, then runs
 * the exchange and lets the chosen reader turn the answer into events. If the service answers 401,
 * the token is removed from the cache so that the following call fetches a fresh one.
 */
#include <qorva_providers/vertex/provider.hpp>

#include <qorva_providers/anthropic/shared.hpp>
#include <qorva_providers/retry.hpp>

#include <qorva_base/text.hpp>
#include <qorva_json/writer.hpp>

#include <memory>
#include <utility>

namespace qorva_providers::vertex {

using nlohmann::json;
using qorva_egress::Sensitivity;
using qorva_runtime::CancelToken;

// Matches, in any letter case, a name that starts with gemini or has it right after a slash:
// "google/Gemini-x" matches and "my-gemini" does not. Names that do not match are handled as
// Claude models.
bool is_gemini_model(std::string_view model) {
    const std::string lower = qorva_base::to_ascii_lowercase(model);
    return lower.starts_with("gemini") || lower.find("/gemini") != std::string::npos;
}

// For project p, region r and model gemini-x the path is
// /v1/projects/p/locations/r/publishers/google/models/gemini-x:streamGenerateContent?alt=sse. An
// origin override replaces only the scheme and host; the region still appears in the path.
std::string vertex_stream_url(std::string_view project_id, std::string_view region, std::string_view model,
                              const std::optional<std::string>& origin_override) {
    const bool gemini = is_gemini_model(model);
    const std::string origin =
        origin_override ? *origin_override
                        : "https://" + std::string(region) + "-" + std::string(vertex_api_domain);
    return origin + "/v1/projects/" + std::string(project_id) + "/locations/" + std::string(region) +
           "/publishers/" + (gemini ? "google" : "anthropic") + "/models/" +
           chat_exchange::percent_encode_path_segment(model) +
           (gemini ? ":streamGenerateContent?alt=sse" : ":streamRawPredict");
}

json vertex_anthropic_body(const ChatRequest& request, const qorva_config::ProviderCompat& compat,
                           bool prompt_caching) {
    json body = json::object();
    // Vertex takes the Anthropic version as a body member, where the direct Anthropic API expects
    // a header.
    body["anthropic_version"] = vertex_anthropic_version;
    anthropic_shared::put_claude_conversation(body, request, compat);
    body["stream"] = true;
    if (prompt_caching) {
        // A cache marker can only sit on a content block, so the system prompt becomes a
        // one-element array here. Without caching a plain string is enough.
        body["system"] = json::array({json{{"cache_control", {{"type", "ephemeral"}}},
                                           {"text", request.system},
                                           {"type", "text"}}});
    } else {
        body["system"] = request.system;
    }
    if (!request.tools.empty()) {
        json tools = anthropic_shared::anthropic_build_tools(request.tools);
        if (prompt_caching && tools.is_array() && !tools.empty()) {
            // A marker caches the prompt prefix up to and including its block, so one on the last
            // tool covers the whole tool list.
            tools.back()["cache_control"] = json{{"type", "ephemeral"}};
        }
        body["tools"] = std::move(tools);
    }
    return body;
}

VertexProvider::VertexProvider(std::string project_id, std::string region, VertexAuth auth, bool prompt_caching,
                               qorva_config::ProviderCompat compat, qorva_config::DebugConfig dumps,
                               VertexEnvironment environment)
    : m_compat(std::move(compat)),
      m_project_id(std::move(project_id)),
      m_region(std::move(region)),
      m_dumps(std::move(dumps)),
      m_auth(std::move(auth)),
      m_client(chat_exchange::take_client(environment.client)),
      m_prompt_caching(prompt_caching),
      m_clock(environment.client.clock),
      m_retry_wait(chat_exchange::take_retry_wait(environment.client)),
      m_endpoints(std::move(environment.endpoints)) {}

// Errors before the request is sent, and those the exchange reports, are returned as the
// unexpected value; the answer itself is read through the returned EventStream.
std::expected<EventStream, ProviderError> VertexProvider::stream(const ChatRequest& request,
                                                                 const CancelToken& cancel) const {
    const bool gemini = is_gemini_model(request.model);
    const std::string url = vertex_stream_url(m_project_id, m_region, request.model, m_endpoints.api_origin_override);
    const json body = gemini ? gemini::gemini_build_request(request, m_compat, m_safety_settings, request.system)
                             : vertex_anthropic_body(request, m_compat, m_prompt_caching);
    // Both dump steps come before the token fetch, so even when authentication fails the request
    // dump is current and no older response is left beside it.
    retry::dump_request_json(m_dumps, body);
    retry::clear_response_dump(m_dumps);

    auto token = access_token(cancel);
    if (!token) return std::unexpected(std::move(token.error()));
    // The token is copied, not moved, because it is needed again below to name the entry to forget
    // after a 401.
    std::string authorization = "Bearer " + *token;
    // The token comes from outside, so it is checked before it goes into a header. One with
    // unsuitable characters ends the call here and nothing is sent to the model endpoint.
    if (!chat_exchange::is_header_value_safe(authorization)) {
        return std::unexpected(ProviderError::connection("Header error: failed to parse header value"));
    }

    auto builder = m_client.request("POST", url);
    builder.header("Content-Type", "application/json")
        .header("Authorization", std::move(authorization), Sensitivity::Sensitive)
        .body(qorva_json::to_compact(body));

    chat_exchange::ExchangeSettings settings{m_retry_wait, m_clock, nullptr, {}};
    settings.vendor = "Vertex AI";
    // The limit on the answer's size follows from the request's max_tokens.
    settings.answer_bound = answer_byte_bound(request.max_tokens);
    chat_exchange::StreamReader reader;
    if (gemini) {
        // The reader captures copies of the dump settings and the clock handle, not this, since it
        // is handed on to the exchange and must not depend on locals of this method.
        reader = [dumps = m_dumps, clock = m_clock](qorva_egress::ResponseStream& answer, EventSink& sink) {
            return gemini::gemini_read_stream(answer, dumps, sink, *clock);
        };
    } else {
        reader = [dumps = m_dumps, clock = m_clock](qorva_egress::ResponseStream& answer, EventSink& sink) {
            // The body's cache markers carry no lifetime: five minutes.
            return anthropic_shared::anthropic_sse_stream(answer, dumps, sink, *clock,
                                                          CacheTtl::FiveMinutes);
        };
    }
    auto result = chat_exchange::exchange(builder, cancel, settings, std::move(reader));
    if (!result && result.error().kind() == ProviderError::Kind::Api && result.error().status() == 401) {
        // A refused token (revoked, or the clock is off) must not be served again until it
        // would expire: the next call fetches a new one.
        forget_token(*token);
    }
    return result;
}

// A credentials file selects the service account exchange, and its absence the application default
// one. The metadata server kind is not chosen here; it needs a VertexProvider constructed
// directly.
std::shared_ptr<LlmProvider> make_vertex_provider(VertexArgs args, VertexEnvironment environment) {
    VertexAuth auth = args.credentials_file ? VertexAuth::service_account(*args.credentials_file)
                                            : VertexAuth::application_default();
    return std::make_shared<VertexProvider>(std::move(args.project_id), std::move(args.region), std::move(auth),
                                            args.prompt_caching, std::move(args.compat), std::move(args.dumps),
                                            std::move(environment));
}

} // namespace qorva_providers::vertex
