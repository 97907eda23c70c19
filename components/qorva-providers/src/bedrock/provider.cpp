/*
 * Sends a chat request to Amazon Bedrock and turns the answer into stream events.
 * BedrockProvider::stream drives it: the model name is resolved to an id, the id picks a family,
 * and the family decides the request body, the URL action and how the answer is read. Claude
 * answers are decoded on the fly from the AWS event stream, while Mistral and Cohere answers are
 * read whole and converted in one step. The body is serialized and signed once, ahead of the retry
 * loop, so those exact bytes must be the ones sent. The free functions hold the model tables, body
 * builders, answer decoders and credential choice, and keep no state between calls.
 */
#include <qorva_providers/bedrock/provider.hpp>

#include <qorva_providers/anthropic/shared.hpp>
#include <qorva_providers/bedrock/aws_credentials.hpp>
#include <qorva_providers/bedrock/event_stream.hpp>
#include <qorva_providers/chat_exchange.hpp>

#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/compat.hpp>
#include <qorva_config/credentials/store.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace qorva_providers::bedrock {

using qorva_runtime::CancelToken;
using qorva_types::Role;

namespace {

constexpr std::string_view retry_target = "qorva_providers::retry";
constexpr std::string_view config_target = "qorva_providers::bedrock";
// Bounds the bodies that are read whole: error answers and the buffered Mistral and Cohere
// answers.
constexpr std::size_t max_body_bytes = 16u * 1024 * 1024;
// Retries after the first try, so a request is sent at most three times.
constexpr std::uint32_t max_retries = 2;

struct ShortName {
    std::string_view name;
    std::string_view id;
};
// Some names lead to ids that bedrock_served_family refuses: "llama-3-1-8b" becomes a meta id and
// "mixtral-8x7b" a prompt-only one. Keeping them here lets the refusal show the full id.
constexpr std::array<ShortName, 13> short_names{{
    {"claude-3-opus", "anthropic.claude-3-opus-20240229-v1:0"},
    {"claude-3-sonnet", "anthropic.claude-3-sonnet-20240229-v1:0"},
    {"claude-3-haiku", "anthropic.claude-3-haiku-20240307-v1:0"},
    {"claude-3-5-haiku", "anthropic.claude-3-5-haiku-20241022-v1:0"},
    {"claude-3-5-sonnet", "anthropic.claude-3-5-sonnet-20240620-v1:0"},
    {"claude-3-5-sonnet-v2", "anthropic.claude-3-5-sonnet-20241022-v2:0"},
    {"mistral-large", "mistral.mistral-large-2402-v1:0"},
    {"mistral-large-2407", "mistral.mistral-large-2407-v1:0"},
    {"mixtral-8x7b", "mistral.mixtral-8x7b-instruct-v0:1"},
    {"command-r", "cohere.command-r-v1:0"},
    {"command-r-plus", "cohere.command-r-plus-v1:0"},
    {"llama-3-1-8b", "meta.llama3-1-8b-instruct-v1:0"},
    {"llama-3-1-70b", "meta.llama3-1-70b-instruct-v1:0"},
}};

nlohmann::json float_or_null(float value) {
    const double widened = static_cast<double>(value);
    return std::isfinite(widened) ? nlohmann::json(widened) : nlohmann::json(nullptr);
}

// Lenient on purpose of counting: a missing key, a negative number, a fraction or a float such as
// 12.0 reads as 0 and does not fail the answer.
std::uint64_t non_negative_integer(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return 0;
    const auto found = object.find(key);
    if (found == object.end()) return 0;
    // Tested first because nlohmann also calls unsigned values integers, and one above the int64
    // range would turn negative in the signed read below.
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return 0;
}

/// The events of a buffered answer: its text, then Done with the stop value read through
/// `family`'s table (nothing when the answer carried none).
std::vector<StreamEvent> events_of(std::string text, std::uint64_t input, std::uint64_t output,
                                   StopFamily family, const std::optional<std::string>& reason) {
    std::vector<StreamEvent> events;
    // An empty answer produces no text event, so the list then holds only Done.
    if (!text.empty()) events.emplace_back(TextDelta{std::move(text)});
    Done done;
    done.usage.input_tokens = input;
    done.usage.output_tokens = output;
    end_answer(done, family, reason ? std::optional<std::string_view>(*reason) : std::nullopt, false);
    events.emplace_back(std::move(done));
    return events;
}

// Token counts stay 0 and reason stays unset when the answer does not carry them.
struct MistralAnswer {
    std::string text;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::optional<std::string> reason;
};

// Only the missing choices or content are errors, returned as plain text that
// decode_buffered_response wraps in a ProviderError. Stop reason and usage are optional.
std::expected<MistralAnswer, std::string> decode_mistral_response(const nlohmann::json& value) {
    // For a value that is not an object, end() is only a placeholder; the is_object test in the
    // condition below comes first and returns.
    const auto choices = value.is_object() ? value.find("choices") : value.end();
    if (!value.is_object() || choices == value.end() || !choices->is_array() || choices->empty())
        return std::unexpected(std::string("Mistral response missing `choices` array"));
    // Only the first choice is read; further ones are ignored.
    const auto& choice = (*choices)[0];
    const nlohmann::json* content = nullptr;
    if (choice.is_object()) {
        const auto message = choice.find("message");
        if (message != choice.end() && message->is_object()) {
            const auto found = message->find("content");
            if (found != message->end() && found->is_string()) content = &*found;
        }
    }
    // An empty string passes this test, as the content only has to be present and a string. Past
    // this point choice is known to be an object.
    if (content == nullptr)
        return std::unexpected(std::string("Mistral choice missing `message.content`"));
    MistralAnswer answer;
    answer.text = content->get<std::string>();
    // "stop_reason" is preferred, and "finish_reason" is consulted only when the first key is
    // absent. A value that is not a string leaves the reason unset.
    const auto stop = choice.find("stop_reason");
    const nlohmann::json* reason_value = nullptr;
    if (stop != choice.end()) {
        reason_value = &*stop;
    } else if (auto finish = choice.find("finish_reason"); finish != choice.end()) {
        reason_value = &*finish;
    }
    if (reason_value != nullptr && reason_value->is_string()) answer.reason = reason_value->get<std::string>();
    const auto usage = value.find("usage");
    if (usage != value.end()) {
        answer.input = non_negative_integer(*usage, "prompt_tokens");
        answer.output = non_negative_integer(*usage, "completion_tokens");
    }
    return answer;
}

// A percent-encoded path segment: everything but unreserved characters is escaped.
std::string encode_segment(std::string_view segment) {
    // Slashes are escaped too, so an ARN stays one path segment. The ":" of an id is also escaped:
    // "v1:0" becomes "v1%3A0".
    return sigv4::uri_encode(segment, sigv4::KeepSlash::No);
}

// Finds one secret in three ways: with nothing configured the store is asked for the default
// handle, a value with the reference prefix names another store entry, and anything else is the
// secret itself.
std::optional<std::string> resolve_secret(const std::optional<std::string>& configured,
                                          std::string_view key, std::string_view handle,
                                          const qorva_config::CredentialsStore* store) {
    const auto lookup = [store](std::string_view name) -> std::optional<std::string> {
        // Without a store, references and default handles both resolve to nothing.
        if (store == nullptr) return std::nullopt;
        auto found = store->get(name);
        // A failing store is logged and counts as "not found", so the choice of credentials can
        // move on to the profile or the default chain.
        if (!found) {
            QLOG_WARN(config_target, "credentials store lookup failed",
                      {{"handle", std::string(name)}, {"error", found.error().display()}});
            return std::nullopt;
        }
        return *found;
    };
    if (!configured) return lookup(handle);
    // What follows the prefix is the name of the entry to look up.
    if (configured->starts_with(credential_reference_prefix))
        return lookup(std::string_view(*configured).substr(credential_reference_prefix.size()));
    // The log line carries the setting's name and the suggested handle, not the secret.
    QLOG_WARN(config_target,
              "[bedrock] holds a literal secret; file it in the credentials store instead",
              {{"key", std::string(key)}, {"handle", std::string(handle)}});
    return configured;
}

} // namespace

// Names must match exactly. Full ids, ARNs and unknown names come back unchanged, so resolving an
// id a second time has no effect.
std::string resolve_bedrock_model_id(std::string_view model) {
    for (const auto& entry : short_names) {
        if (entry.name == model) return std::string(entry.id);
    }
    return std::string(model);
}

namespace {

/// The region prefixes of Bedrock's cross-region inference profiles.
constexpr std::array<std::string_view, 8> region_prefixes = {"us", "eu", "apac", "us-gov", "global", "jp", "au", "ca"};

/// The model vendors of Bedrock's catalog that no body here speaks, with the family's name.
struct UnservedVendor {
    // Compared for equality with the result of bedrock_model_vendor, so it is the bare part of the
    // id without a dot.
    std::string_view vendor;
    // Text for the refusal message; it plays no part in matching.
    std::string_view family;
};
// Consulted only for ids that bedrock_model_family sends to the Anthropic default. That is why
// cohere is listed although Command is served: "cohere.embed-…" ends up here, "cohere.command-r-…"
// does not. Mistral needs no entry, since an id with that vendor gets its own family.
constexpr std::array<UnservedVendor, 13> unserved_vendors = {{
    {"meta", "Meta Llama"},
    {"amazon", "Amazon (Nova, Titan)"},
    {"ai21", "AI21 Labs (Jamba, Jurassic)"},
    {"cohere", "Cohere (other than Command)"},
    {"deepseek", "DeepSeek"},
    {"writer", "Writer (Palmyra)"},
    {"stability", "Stability AI"},
    {"luma", "Luma AI"},
    {"twelvelabs", "TwelveLabs"},
    {"qwen", "Qwen"},
    {"openai", "OpenAI (gpt-oss)"},
    {"moonshot", "Moonshot (Kimi)"},
    {"minimax", "MiniMax"},
}};

// Closes both kinds of refusal in bedrock_served_family, so it has to change together with the
// families accepted there.
constexpr std::string_view served_families =
    "Anthropic Claude (anthropic.…), Mistral's chat models (mistral.mistral-large…, mistral.mistral-small…, "
    "mistral.pixtral…) and Cohere Command R (cohere.command-r…), each with or without a region prefix such as us.";

/// Models that AWS serves only with a text-completion body (a "prompt" and no messages), which
/// quorvel-core does not write: a chat body is refused by each.
constexpr std::array<std::string_view, 4> prompt_only_models = {
    "mistral.mistral-7b-instruct",
    "mistral.mixtral-8x7b-instruct",
    "cohere.command-text",
    "cohere.command-light-text",
};

/// `model` from its vendor on, without a region prefix: "cohere.command-r-v1:0" of
/// "us.cohere.command-r-v1:0"; `vendor` is `bedrock_model_vendor(model)`, a view into it.
std::string_view from_vendor(std::string_view model, std::string_view vendor) {
    // The pointer difference is defined only if vendor views the same characters as model; a
    // copied vendor string would break it. For "us.cohere.command-r-v1:0" the offset is 3.
    return model.substr(static_cast<std::size_t>(vendor.data() - model.data()));
}

} // namespace

// Both "anthropic.claude-x" and "us.anthropic.claude-x" give "anthropic". There is no vendor for
// an ARN, a name without a dot, or a region prefix followed by a single part such as "us.claude".
// The result is a view into model, which from_vendor relies on.
std::optional<std::string_view> bedrock_model_vendor(std::string_view model) {
    if (model.starts_with("arn:")) return std::nullopt;
    const auto dot = model.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view first = model.substr(0, dot);
    // A first part that is not a known region is taken as the vendor, so a region missing from the
    // table would be mistaken for one.
    if (std::find(region_prefixes.begin(), region_prefixes.end(), first) == region_prefixes.end()) return first;
    const std::string_view rest = model.substr(dot + 1);
    const auto next = rest.find('.');
    if (next == std::string_view::npos) return std::nullopt;
    return rest.substr(0, next);
}

// Expects a resolved id. The short name "mistral-large" has no dot and would fall through to
// Anthropic, which is the answer for whatever is not recognized as Mistral or Cohere Command.
BedrockFamily bedrock_model_family(std::string_view model) {
    // The second test finds the vendor behind a prefix, whether or not region_prefixes lists it.
    if (model.starts_with("mistral.") || model.find(".mistral.") != std::string_view::npos)
        return BedrockFamily::Mistral;
    // A region prefix ("us.cohere.command-r-…") names the same model through a profile.
    if (const auto vendor = bedrock_model_vendor(model); vendor && *vendor == "cohere") {
        // Other Cohere models fall through to the Anthropic default, where bedrock_served_family
        // finds the vendor in its table and refuses it.
        if (from_vendor(model, *vendor).starts_with("cohere.command")) return BedrockFamily::Cohere;
    }
    return BedrockFamily::Anthropic;
}

// Returns the family whose body fits the model, or an error that explains why none does. stream
// calls it before it builds or sends anything, so a refused model costs no network call.
std::expected<BedrockFamily, ProviderError> bedrock_served_family(std::string_view model, std::string_view resolved) {
    const BedrockFamily family = bedrock_model_family(resolved);
    const auto vendor = bedrock_model_vendor(resolved);
    // Without a vendor, as with an ARN, there is nothing to compare with the tables, so the
    // request goes ahead with the family found above.
    if (!vendor) return family;
    std::string refusal;
    if (family != BedrockFamily::Anthropic) {
        const std::string_view id = from_vendor(resolved, *vendor);
        // Matching by prefix covers all versions of a model: "cohere.command-text-v14" is caught
        // by "cohere.command-text".
        if (std::none_of(prompt_only_models.begin(), prompt_only_models.end(),
                         [&](std::string_view prompt_only) { return id.starts_with(prompt_only); }))
            return family;
        refusal = " takes only a text-completion body, which quorvel-core does not write; nothing was sent. The models "
                  "that work on Bedrock are ";
    } else {
        const auto unserved = std::find_if(unserved_vendors.begin(), unserved_vendors.end(),
                                           [&](const UnservedVendor& entry) { return entry.vendor == *vendor; });
        // A vendor that is not in the table is let through with the Anthropic body, and the
        // service has the last word.
        if (unserved == unserved_vendors.end()) return family;
        refusal = " is of the " + std::string(unserved->family) +
                  " family, for which quorvel-core has no Bedrock request body; nothing was sent. The families that "
                  "work on Bedrock are ";
    }
    // Shows the name the user wrote, followed by the id only when they differ: "llama-3-1-8b"
    // (meta.llama3-1-8b-instruct-v1:0).
    std::string named = "\"" + std::string(model) + "\"";
    if (resolved != model) named += " (" + std::string(resolved) + ")";
    return std::unexpected(ProviderError::unsupported("Bedrock model " + named + refusal + std::string(served_families)));
}

// Flattens each message into one string, because this body sends plain text content. Blocks are
// joined without a separator, and kinds not handled below are left out.
nlohmann::json build_mistral_body(std::string_view system,
                                  const std::vector<qorva_types::Message>& messages,
                                  std::uint32_t max_tokens, std::optional<float> temperature,
                                  std::optional<float> top_p) {
    nlohmann::json list = nlohmann::json::array();
    // The system text goes first as a message of its own; an empty one is omitted.
    if (!system.empty()) list.push_back({{"content", std::string(system)}, {"role", "system"}});
    for (const auto& message : messages) {
        std::string text;
        for (const auto& block : message.content) {
            // Tool calls have no field of their own here, so they are spelled out in the text, as
            // in [tool_use: name {"a":1}]. Tool results are added as bare text.
            if (const auto* t = std::get_if<qorva_types::TextBlock>(&block)) text += t->text;
            else if (const auto* use = std::get_if<qorva_types::ToolUseBlock>(&block))
                text += "[tool_use: " + use->name + " " + qorva_json::to_compact(use->input) + "]";
            else if (const auto* result = std::get_if<qorva_types::ToolResultBlock>(&block))
                text += result->content;
            else if (const auto* thinking = std::get_if<qorva_types::ThinkingBlock>(&block))
                text += thinking->thinking;
        }
        // Tool messages are sent as "user", along with every role that is neither assistant nor
        // system.
        const char* role = message.role == Role::Assistant ? "assistant"
                           : message.role == Role::System  ? "system"
                                                           : "user";
        list.push_back({{"content", std::move(text)}, {"role", role}});
    }
    nlohmann::json body = nlohmann::json::object();
    body["max_tokens"] = max_tokens;
    body["messages"] = std::move(list);
    // An unset value leaves the key out, while a non-finite one is sent as null.
    if (temperature) body["temperature"] = float_or_null(*temperature);
    if (top_p) body["top_p"] = float_or_null(*top_p);
    return body;
}

// Cohere takes the current turn as "message" and earlier turns as "chat_history". For user A,
// assistant B, user C the message is C and the history is A as USER and B as CHATBOT. Only text
// and tool results are carried over; other blocks add nothing.
nlohmann::json build_cohere_body(const ChatRequest& request) {
    const auto& messages = request.messages;
    std::optional<std::size_t> chosen;
    // Walks backwards to the latest user or tool message. Testing i before the decrement suits the
    // unsigned index: three messages visit 2, 1, 0, and an empty list visits none.
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].role == Role::User || messages[i].role == Role::Tool) {
            chosen = i;
            break;
        }
    }
    nlohmann::json history = nlohmann::json::array();
    std::string message_text;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        std::string text;
        for (const auto& block : messages[i].content) {
            if (const auto* t = std::get_if<qorva_types::TextBlock>(&block)) text += t->text;
            else if (const auto* result = std::get_if<qorva_types::ToolResultBlock>(&block))
                text += result->content;
        }
        // The chosen message must stay out of the history, or the model would see it twice.
        if (chosen && *chosen == i) {
            message_text = std::move(text);
            continue;
        }
        // System messages in the list are dropped; the preamble below is filled from
        // request.system alone.
        if (messages[i].role == Role::System) continue;
        const char* role = messages[i].role == Role::Assistant ? "CHATBOT" : "USER";
        history.push_back({{"message", std::move(text)}, {"role", role}});
    }
    nlohmann::json body = nlohmann::json::object();
    // The key is left out when there are no other turns. "message", by contrast, is written even
    // when no user or tool message was found, and is then empty.
    if (!history.empty()) body["chat_history"] = std::move(history);
    body["max_tokens"] = request.max_tokens;
    body["message"] = std::move(message_text);
    if (!request.system.empty()) body["preamble"] = request.system;
    return body;
}

// Builds the Claude body: the shared code writes the conversation, and this function adds what
// depends on Bedrock and on caching. The model id travels in the URL made by invoke_url.
nlohmann::json build_anthropic_body(const ChatRequest& request,
                                    const qorva_config::ProviderCompat& compat, bool prompt_caching) {
    nlohmann::json body = nlohmann::json::object();
    // Bedrock takes the API version as a body field, where Anthropic's own API uses a header.
    body["anthropic_version"] = "bedrock-2023-05-31";
    anthropic_shared::put_claude_conversation(body, request, compat);
    if (prompt_caching) {
        // A cache marker has to sit on a content block, so with caching the system text becomes an
        // array holding one text block; without it a plain string is enough.
        body["system"] = nlohmann::json::array(
            {{{"cache_control", {{"type", "ephemeral"}}}, {"text", request.system}, {"type", "text"}}});
    } else {
        body["system"] = request.system;
    }
    // Without tools the key is omitted altogether.
    if (!request.tools.empty()) {
        // The simplified schemas go through the family's schema rules like any other.
        std::vector<ToolDefinition> offered = request.tools;
        // Works on the copy, since the request is const and the caller's schemas must keep their
        // form. An unset flag means no change.
        if (compat.sanitize_schema.value_or(false)) {
            for (auto& tool : offered) tool.input_schema = qorva_config::sanitize_tool_schema(tool.input_schema);
        }
        nlohmann::json tools = anthropic_shared::anthropic_build_tools(offered);
        // One marker on the last tool is enough, because a cache point covers all that comes
        // before it in the prompt.
        if (prompt_caching && !tools.empty() && tools.back().is_object())
            tools.back()["cache_control"] = {{"type", "ephemeral"}};
        body["tools"] = std::move(tools);
    }
    return body;
}

// Converts a whole Cohere answer into events. Missing or mistyped fields fall back to empty text,
// zero tokens or no stop reason; only unreadable JSON and an error object are failures.
std::expected<std::vector<StreamEvent>, ProviderError> decode_cohere_response(std::string_view body) {
    auto value = qorva_json::parse(body);
    if (!value) {
        return std::unexpected(
            ProviderError::connection("Cohere response JSON parse error: " + value.error().display()));
    }
    if (value->is_object()) {
        const auto message = value->find("message");
        // An object with "message" but no "text" is how an error is recognized; when both are
        // present it is treated as an answer.
        if (message != value->end() && message->is_string() && !value->contains("text")) {
            // The status is fixed at 400 because this function sees only the body and does not
            // know the HTTP status.
            return std::unexpected(ProviderError::api(
                400, "Cohere Bedrock error: " + message->get<std::string>()));
        }
    }
    std::string text;
    std::optional<std::string> reason;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    if (value->is_object()) {
        if (auto found = value->find("text"); found != value->end() && found->is_string())
            text = found->get<std::string>();
        if (auto finish = value->find("finish_reason"); finish != value->end() && finish->is_string())
            reason = finish->get<std::string>();
        // Token counts sit two levels down, at meta.tokens, and each level is checked for being an
        // object before it is entered.
        if (auto meta = value->find("meta"); meta != value->end() && meta->is_object()) {
            if (auto tokens = meta->find("tokens"); tokens != meta->end() && tokens->is_object()) {
                input = non_negative_integer(*tokens, "input_tokens");
                output = non_negative_integer(*tokens, "output_tokens");
            }
        }
    }
    return events_of(std::move(text), input, output, StopFamily::Cohere, reason);
}

// Serves the families whose answer is read whole. Claude is refused with an error, as its bytes
// are event-stream frames that only the stream decoder understands.
std::expected<std::vector<StreamEvent>, ProviderError> decode_buffered_response(BedrockFamily family,
                                                                                std::string_view body) {
    switch (family) {
    case BedrockFamily::Anthropic:
        return std::unexpected(ProviderError::connection(
            "decode_buffered_response called for the Anthropic family (streaming-only)"));
    case BedrockFamily::Mistral: {
        auto value = qorva_json::parse(body);
        if (!value) {
            return std::unexpected(ProviderError::connection("Mistral response JSON parse error: " +
                                                             value.error().display()));
        }
        auto answer = decode_mistral_response(*value);
        // A body that parses but lacks the expected fields becomes an API error; one that does not
        // parse is a connection error.
        if (!answer)
            return std::unexpected(ProviderError::api(400, "Mistral Bedrock response: " + answer.error()));
        return events_of(std::move(answer->text), answer->input, answer->output, StopFamily::BedrockMistral,
                         answer->reason);
    }
    case BedrockFamily::Cohere: return decode_cohere_response(body);
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return std::unexpected(ProviderError::connection("unknown Bedrock family"));
}

// Keeps the body as received and appends what helps the reader. A 403 with "__type" set to "X"
// gives the body, then " [X]", then a new line with the IAM hint. A body that is not JSON just
// lacks the bracketed part.
std::string bedrock_error_message(std::uint16_t status, std::string_view body) {
    std::optional<std::string> type;
    if (auto value = qorva_json::parse(body); value && value->is_object()) {
        auto found = value->find("__type");
        // "type" is looked at only when "__type" is absent.
        if (found == value->end()) found = value->find("type");
        if (found != value->end() && found->is_string()) type = found->get<std::string>();
    }
    std::optional<std::string_view> hint;
    if (status == 400) {
        // Searches the raw text, so it works for any body. Both spellings are needed because find
        // is case-sensitive.
        hint = (body.find("schema") != std::string_view::npos ||
                body.find("Schema") != std::string_view::npos)
                   ? "Request schema validation failed. If using tools, try enabling "
                     "sanitize_schema=true in [providers.bedrock.compat]."
                   : "Bad request — check model parameters and message format.";
    } else if (status == 403) {
        hint = "Check IAM permissions: the role/user needs bedrock:InvokeModelWithResponseStream. "
               "Also verify the model is enabled in the Bedrock console for your account.";
    } else if (status == 404) {
        hint = "Model not found in this region. Verify the model ID and that it's available in "
               "your configured AWS region.";
    } else if (status == 503 || status == 529) {
        hint = "Service overloaded or throttled. You may have exceeded your provisioned throughput "
               "quota. Retry after a moment or request a quota increase.";
    }
    std::string text(body);
    if (type) text += " [" + *type + "]";
    // Statuses without a hint above end with the body and the type.
    if (hint) {
        text += "\nHint: ";
        text += *hint;
    }
    return text;
}

// Chooses the source in a fixed order: a complete key pair, then a configured profile, then the
// default chain. It only decides; files and environment are read later by
// resolve_bedrock_credentials.
BedrockCredentialSource
bedrock_credential_source_from_config(const qorva_config::BedrockConfig& config,
                                      const qorva_config::CredentialsStore* store) {
    auto key_id = resolve_secret(config.access_key_id, "access_key_id", access_key_id_handle, store);
    auto secret =
        resolve_secret(config.secret_access_key, "secret_access_key", secret_access_key_handle, store);
    BedrockCredentialSource source;
    // Both halves are required. With only one of them found, it is dropped and the profile or the
    // chain decides.
    if (key_id && secret) {
        source.kind = BedrockCredentialSource::Kind::Static;
        source.access_key_id = std::move(*key_id);
        source.secret_access_key = std::move(*secret);
        // Looked up only next to a static pair, since a session token belongs to the keys it was
        // issued with. It may be absent.
        source.session_token =
            resolve_secret(config.session_token, "session_token", session_token_handle, store);
        return source;
    }
    if (config.profile) {
        source.kind = BedrockCredentialSource::Kind::Profile;
        source.profile = *config.profile;
        return source;
    }
    source.kind = BedrockCredentialSource::Kind::DefaultChain;
    return source;
}

// stream calls this for each request and nothing is cached here, so changed files or variables
// take effect with the next request.
std::expected<sigv4::AwsCredentials, ProviderError>
resolve_bedrock_credentials(const BedrockCredentialSource& source, const qorva_base::Environment& env) {
    switch (source.kind) {
    case BedrockCredentialSource::Kind::Static:
        return sigv4::AwsCredentials{source.access_key_id, source.secret_access_key,
                                     source.session_token, std::nullopt,
                                     std::string(aws_credentials::static_label)};
    case BedrockCredentialSource::Kind::Profile:
        // Passing the name makes load_chain_credentials skip the key variables in the environment,
        // so a configured profile is not overridden by them.
        return aws_credentials::load_chain_credentials(source.profile, env);
    case BedrockCredentialSource::Kind::DefaultChain: break;
    }
    // nullopt allows the full chain: environment keys first, then AWS_PROFILE or "default" in the
    // files.
    return aws_credentials::load_chain_credentials(std::nullopt, env);
}

// The default endpoint is built from m_region, not from the parameter that was moved from, so the
// class must declare m_region before m_endpoint. Client, endpoint, wait and clock can be replaced
// through environment, and each has a default. environment.env has none here and must be set,
// because stream dereferences it.
BedrockProvider::BedrockProvider(std::string region, BedrockCredentialSource credentials,
                                 bool prompt_caching, qorva_config::ProviderCompat compat,
                                 qorva_config::DebugConfig debug, BedrockEnvironment environment)
    : m_compat(std::move(compat)),
      m_region(std::move(region)),
      m_debug(std::move(debug)),
      m_credentials(std::move(credentials)),
      m_client(environment.client ? std::move(*environment.client)
                                  : qorva_egress::EgressClient::with_timeout(request_read_timeout)),
      m_prompt_caching(prompt_caching),
      m_endpoint(environment.endpoint ? std::move(*environment.endpoint)
                                      : "https://bedrock-runtime." + m_region + ".amazonaws.com"),
      m_retry_wait(environment.retry_wait ? std::move(environment.retry_wait)
                                          : retry::sleeping_wait()),
      m_env(environment.env),
      m_now(environment.now ? std::move(environment.now) : [] {
          // Signing needs wall-clock time, hence system_clock. The cast gives one fixed type
          // whatever tick the platform's clock uses.
          return std::chrono::time_point_cast<std::chrono::nanoseconds>(
              std::chrono::system_clock::now());
      }) {}

// The action must agree with how stream reads the answer: the streaming one for Claude, the plain
// one for the buffered families.
std::string BedrockProvider::invoke_url(std::string_view model_id, BedrockFamily family) const {
    // Trailing slashes are stripped so that a configured endpoint ending in "/" does not produce
    // "//model".
    std::string_view base = m_endpoint;
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + "/model/" + encode_segment(model_id) +
           (family == BedrockFamily::Anthropic ? "/invoke-with-response-stream" : "/invoke");
}

// request.model must already be the resolved id, because the family is read from it; stream sees
// to that with its copy.
nlohmann::json BedrockProvider::build_bedrock_body(const ChatRequest& request) const {
    switch (bedrock_model_family(request.model)) {
    case BedrockFamily::Mistral:
        // The request's sampling settings are not passed on for Mistral, so neither temperature
        // nor top_p appears in the body.
        return build_mistral_body(request.system, request.messages, request.max_tokens,
                                  std::nullopt, std::nullopt);
    case BedrockFamily::Cohere: return build_cohere_body(request);
    case BedrockFamily::Anthropic: break;
    }
    return build_anthropic_body(request, m_compat, m_prompt_caching);
}

// Returns the headers to send. The signature covers method, URL, headers and body, so a change to
// any of them afterwards makes the service reject the request.
std::expected<qorva_egress::Headers, ProviderError>
BedrockProvider::sign_bedrock_request(std::string_view method, std::string_view url,
                                      const qorva_egress::Headers& headers, std::string_view body,
                                      const sigv4::AwsCredentials& credentials) const {
    // The time is read here, once per call, and goes into the signature together with the region
    // and the service name.
    auto signed_headers = sigv4::sign_request(
        {std::string(method), std::string(url), headers, std::string(body)}, credentials,
        {m_region, "bedrock", m_now()});
    if (signed_headers) return std::move(*signed_headers);
    const auto& error = signed_headers.error();
    // The kinds differ only in the prefix of the message; each becomes a connection error, which
    // stream returns without a retry.
    switch (error.kind()) {
    case sigv4::SigningError::Kind::Params:
        return std::unexpected(ProviderError::connection("SigV4 params error: " + error.message()));
    case sigv4::SigningError::Kind::Request:
        return std::unexpected(ProviderError::connection("Signable request error: " + error.message()));
    case sigv4::SigningError::Kind::HeaderName:
        return std::unexpected(ProviderError::connection("Header name error: " + error.message()));
    case sigv4::SigningError::Kind::HeaderValue: break;
    }
    return std::unexpected(ProviderError::connection("Header value error: " + error.message()));
}

// Returns an error for whatever goes wrong before a usable answer starts. Later failures of a
// Claude stream arrive as an ErrorEvent inside the stream. The method is const and leaves the
// provider's own settings untouched.
std::expected<EventStream, ProviderError> BedrockProvider::stream(const ChatRequest& request,
                                                                  const CancelToken& cancel) const {
    // resolve → family → url → body → dumps → serialize → credentials → sign → send loop → answer
    const std::string model_id = resolve_bedrock_model_id(request.model);
    // The request is copied only when the id differs from the name given, which spares long
    // conversations a needless copy.
    std::optional<ChatRequest> copy;
    if (model_id != request.model) {
        copy = request;
        copy->model = model_id;
    }
    // A reference to either the copy or the caller's request; both outlive its use in this call.
    const ChatRequest& effective = copy ? *copy : request;
    const auto served = bedrock_served_family(request.model, model_id);
    // Checked with the original name as well, so that a refusal can quote what the user typed.
    if (!served) return std::unexpected(served.error());
    const BedrockFamily family = *served;
    const std::string url = invoke_url(model_id, family);

    const nlohmann::json body = build_bedrock_body(effective);
    retry::dump_request_json(m_debug, body);
    // Cleared before sending, so a failed request does not leave the previous answer beside the
    // new request dump.
    retry::clear_response_dump(m_debug);
    // Serialized once: the signature is made over these bytes, and each attempt sends the same
    // ones.
    const std::string body_bytes = qorva_json::to_compact(body);

    auto credentials = resolve_bedrock_credentials(m_credentials, *m_env);
    if (!credentials) return std::unexpected(credentials.error());
    // content-type is added before signing because sign_bedrock_request works from this list and
    // returns the full set to send.
    qorva_egress::Headers headers;
    headers.append("content-type", "application/json");
    auto signed_headers = sign_bedrock_request("POST", url, headers, body_bytes, *credentials);
    if (!signed_headers) return std::unexpected(signed_headers.error());

    std::optional<qorva_egress::ResponseStream> response;
    auto delay = retry::initial_retry_delay;
    // Has no end condition of its own: it leaves by break with a response, or by returning an
    // error. Signing is not repeated between attempts.
    for (std::uint32_t attempt = 0;; ++attempt) {
        auto builder = m_client.request("POST", url);
        for (const auto& field : *signed_headers) builder.header(field.name, field.value, field.sensitivity);
        builder.body(body_bytes);
        auto sent = retry::send_request(builder, cancel);
        if (sent) {
            // A transient status is asked again here, as every other provider's transport
            // does, so that the turn loop never has to multiply its own attempts with these.
            const int status = sent->status();
            // 429 is not counted as transient; it is reported below as rate limited, with the
            // delay taken from the answer.
            const bool transient = status == 408 || status >= 500;
            // The last attempt's response is kept even if its status is 503, so the error can
            // quote the body the service sent.
            if (!transient || attempt >= max_retries || cancel.is_cancelled()) {
                response.emplace(std::move(*sent));
                break;
            }
            QLOG_WARN(retry_target, "transient HTTP status; retrying",
                      {{"attempt", attempt + 1}, {"total", max_retries + 1}, {"status", static_cast<std::uint16_t>(status)}});
            { const qorva_egress::ResponseStream dropped = std::move(*sent); } // frees the connection before the wait
            // Anything but a full wait means the caller gave up, which is reported as a cancelled
            // request.
            if (m_retry_wait(delay, cancel) != qorva_runtime::WaitStatus::Elapsed) {
                return std::unexpected(retry::provider_error_from_transport(
                    qorva_egress::EgressError::transport(qorva_egress::EgressError::Kind::Cancelled, "request cancelled")));
            }
            // The delay grows by a constant factor up to a ceiling, and failed sends further down
            // advance the same delay.
            delay = std::min(delay * retry::retry_delay_growth, retry::max_retry_delay);
            continue;
        }
        // A call denied by the egress layer is kept apart from one that failed on the way.
        const ProviderError error = sent.error().is_denied()
                                        ? ProviderError::egress(sent.error())
                                        : retry::provider_error_from_transport(sent.error());
        // Only connection failures are worth another try; other kinds, a used-up budget or a
        // cancelled request return at once.
        if (error.kind() != ProviderError::Kind::Connection || attempt >= max_retries ||
            cancel.is_cancelled())
            return std::unexpected(error);
        QLOG_WARN(retry_target, "provider call failed; retrying",
                  {{"attempt", attempt + 1}, {"total", max_retries + 1}, {"error", error.display()}});
        // When the wait is cut short here, the send failure that led to it is returned.
        if (m_retry_wait(delay, cancel) != qorva_runtime::WaitStatus::Elapsed)
            return std::unexpected(error);
        delay = std::min(delay * retry::retry_delay_growth, retry::max_retry_delay);
    }

    // The loop is left by break only after response was filled, so it holds a value from here on.
    const int status = response->status();
    if (status < 200 || status >= 300) {
        const qorva_egress::Headers response_headers = response->headers();
        auto text = response->read_to_end(max_body_bytes, cancel);
        // If the error body cannot be read, an empty text is used, so the status still reaches the
        // caller.
        const std::string body_text = text ? qorva_base::to_utf8_lossy(*text) : std::string();
        if (status == 429) {
            // The delay is worked out from the headers and the body text together.
            return std::unexpected(
                ProviderError::rate_limited(retry::retry_after_delay_ms(response_headers, body_text)));
        }
        return std::unexpected(ProviderError::api(
            static_cast<std::uint16_t>(status),
            bedrock_error_message(static_cast<std::uint16_t>(status), body_text)));
    }

    // Runs for success statuses only, before either decoder takes the body.
    if (auto page = chat_exchange::refuse_web_page(*response, "Bedrock", cancel); !page)
        return std::unexpected(std::move(page.error()));
    if (family == BedrockFamily::Anthropic) {
        // The lambda can still be running after this call returns, so it shares ownership of the
        // body and holds its own copy of the debug settings instead of referring to the provider.
        auto answer = std::make_shared<qorva_egress::ResponseStream>(std::move(*response));
        const qorva_config::DebugConfig dumps = m_debug;
        return EventStream::spawn(
            [answer, dumps](EventSink& sink) {
                // A decoding failure becomes the last event. The result of send is ignored because
                // nothing is left to do if the reader has gone.
                auto ended = aws_event_stream::bedrock_decode_event_stream(*answer, dumps, sink);
                if (!ended) (void)sink.send(ErrorEvent{ended.error().display()});
            },
            cancel, EventStream::default_capacity, answer_byte_bound(request.max_tokens));
    }

    // Mistral and Cohere answers arrive whole, so events exist only after the full body was read,
    // up to max_body_bytes.
    auto text = response->read_to_end(max_body_bytes, cancel);
    if (!text) {
        return std::unexpected(
            ProviderError::connection("Bedrock response read error: " + text.error().text_without_url()));
    }
    const std::string body_text = qorva_base::to_utf8_lossy(*text);
    // Dumped before decoding, so the text is on record even if the decoder refuses it.
    retry::dump_response_text(m_debug, body_text);
    auto events = decode_buffered_response(family, body_text);
    if (!events) return std::unexpected(events.error());
    return EventStream::from_events(std::move(*events));
}

// Takes args by value so that its strings and settings can be moved into the provider. No
// environment is passed, which leaves the constructor's default in place.
std::shared_ptr<LlmProvider> make_bedrock_provider(BedrockArgs args) {
    return std::make_shared<BedrockProvider>(std::move(args.region), std::move(args.credentials),
                                             args.prompt_caching, std::move(args.compat),
                                             std::move(args.dumps));
}

} // namespace qorva_providers::bedrock
