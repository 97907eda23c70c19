#include <qorva_agent/compaction/auto_compact.hpp>

#include <algorithm>
#include <expected>
#include <fmt/format.h>
#include <limits>
#include <qorva_agent/compaction/micro.hpp>
#include <qorva_agent/compaction/summary.hpp>
#include <qorva_agent/engine/conversation.hpp>
#include <qorva_agent/engine/parts.hpp>
#include <qorva_base/saturating.hpp>
#include <qorva_base/text.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_tools/framework/read_cache.hpp>
#include <set>
#include <utility>
#include <variant>

namespace qorva_agent::compact {

using qorva_types::ContentBlock;
using qorva_types::Message;
using qorva_types::Role;
using qorva_types::TextBlock;
using qorva_types::ToolResultBlock;
using qorva_types::ToolUseBlock;

namespace {

using qorva_base::saturating_sub;

bool holds_tool_results(const Message& message) {
    return std::any_of(message.content.begin(), message.content.end(), [](const ContentBlock& b) {
        return std::holds_alternative<ToolResultBlock>(b);
    });
}

/// The calls of `message` when it is an assistant message that made any.
std::set<std::string, std::less<>> calls_of(const Message* message) {
    std::set<std::string, std::less<>> ids;
    if (message == nullptr || message->role != Role::Assistant) return ids;
    for (const auto& block : message->content)
        if (const auto* call = std::get_if<ToolUseBlock>(&block)) ids.insert(call->id);
    return ids;
}

/// The user message that closes the summary request: the answers to the calls of the request's
/// last message (taken from the message set aside, else the backfill text), then the prompt.
/// Without the answers the request would carry unanswered calls, which providers refuse.
Message summary_prompt_message(const std::vector<Message>& conversation,
                               const std::optional<Message>& set_aside) {
    Message prompt;
    prompt.role = Role::User;
    if (!conversation.empty() && conversation.back().role == Role::Assistant) {
        for (const auto& block : conversation.back().content) {
            const auto* call = std::get_if<ToolUseBlock>(&block);
            if (call == nullptr) continue;
            std::optional<ToolResultBlock> answer;
            if (set_aside)
                for (const auto& held : set_aside->content)
                    if (const auto* result = std::get_if<ToolResultBlock>(&held);
                        result != nullptr && result->tool_use_id == call->id)
                        answer = *result;
            if (!answer)
                answer = ToolResultBlock{call->id, std::string(engine::backfilled_tool_result_text),
                                         true};
            prompt.content.emplace_back(std::move(*answer));
        }
    }
    prompt.content.emplace_back(TextBlock{summary_prompt()});
    return prompt;
}

/// The provider found the request longer than the model's window: a vendor says so in the
/// text of a 400 ("prompt is too long", "context_length_exceeded", …).
bool refused_as_too_long(const qorva_providers::ProviderError& error) {
    if (error.kind() == qorva_providers::ProviderError::Kind::PromptTooLong) return true;
    return qorva_providers::classify_provider_error(error, std::nullopt, error.display(),
                                                    std::nullopt) ==
           qorva_providers::ProviderErrorClass::ContextTooLong;
}

/// A summary request that the run's token ended: a stop, not a failure of the compaction.
struct SummaryCancelled {};

using SummaryReply = std::expected<std::string, std::variant<CompactError, SummaryCancelled>>;

/// Asks the model for the summary; the reply text, or why there is none. Every wait is on
/// `cancel`, so a stop of the run ends the request at once.
SummaryReply request_summary(const qorva_providers::LlmProvider& provider, const std::string& model,
                             std::vector<Message> messages, const Message& prompt,
                             const qorva_runtime::CancelToken& cancel,
                             qorva_types::TokenUsage& billed) {
    qorva_providers::ChatRequest request;
    request.model = model;
    request.system = std::string(summarizer_system_text);
    request.max_tokens = summary_max_tokens;
    request.thinking = qorva_providers::ThinkingConfig::disabled();
    request.messages = std::move(messages);
    request.messages.push_back(prompt);

    std::uint32_t cuts = 0;
    while (true) {
        if (cancel.is_cancelled()) return std::unexpected(SummaryCancelled{});
        auto stream = provider.stream(request, cancel);
        // Whatever a cancelled exchange answered (a connection error, a cut stream), the cause
        // was the stop.
        if (!stream && cancel.is_cancelled()) return std::unexpected(SummaryCancelled{});
        if (!stream) {
            if (!refused_as_too_long(stream.error()))
                return std::unexpected(CompactError::provider(std::move(stream.error())));
            if (cuts == max_retry_cuts) return std::unexpected(CompactError::prompt_too_long(cuts));
            ++cuts;
            request.messages.pop_back();
            auto shorter = truncate_for_retry(request.messages);
            if (!shorter) return std::unexpected(CompactError::prompt_too_long(cuts));
            request.messages = std::move(*shorter);
            request.messages.push_back(prompt);
            continue;
        }

        std::string reply;
        bool complete = false;
        while (!complete) {
            auto event = stream->next(cancel);
            if (!event) break;
            if (const auto* text = std::get_if<qorva_providers::TextDelta>(&*event)) {
                reply += text->text;
            } else if (const auto* done = std::get_if<qorva_providers::Done>(&*event)) {
                // The request is paid for, whatever comes of its reply.
                billed += done->usage;
                complete = true;
            } else if (const auto* error = std::get_if<qorva_providers::ErrorEvent>(&*event)) {
                if (cancel.is_cancelled()) return std::unexpected(SummaryCancelled{});
                return std::unexpected(CompactError::stream(error->message));
            }
        }
        if (!complete && cancel.is_cancelled()) return std::unexpected(SummaryCancelled{});
        if (!complete || qorva_base::trim(reply).empty())
            return std::unexpected(CompactError::empty_response());
        return reply;
    }
}

/// What a summary request carries besides its messages: the system text and the prompt.
std::uint64_t prompt_weight() {
    const Message prompt = Message::text(Role::User, summary_prompt());
    return engine::estimate_request_tokens(std::span<const Message>(&prompt, 1),
                                           summarizer_system_text, {});
}

/// Room kept in each part's budget for what making a part stand alone adds (the opening
/// placeholder, the labels of results turned to text, answers to its last calls).
constexpr std::uint64_t part_slack_tokens = 512;

/// The request for `part` of `conversation`: the part on its own, closed by the prompt (with the
/// answers to its last calls, from `set_aside` for the conversation's last part).
std::pair<std::vector<Message>, Message> part_request(std::span<const Message> part,
                                                      const std::optional<Message>& set_aside,
                                                      std::uint64_t budget) {
    std::vector<Message> messages = standalone_messages(part, earlier_part_text);
    // A lone message heavier than a whole request is cut to fit.
    if (part.size() == 1) messages.back() = fit_message(std::move(messages.back()), budget);
    Message prompt = summary_prompt_message(messages, set_aside);
    return {std::move(messages), std::move(prompt)};
}

/// The summary of a conversation too long for one request: its parts, oldest first, each
/// summarised alone, then the summaries folded together (in groups that fit, again and again,
/// until one request holds them all). `ceiling` bounds every request's estimate and leaves room
/// for the prompt and a part.
SummaryReply summarise_in_parts(const qorva_providers::LlmProvider& provider,
                                const std::string& model, std::span<const Message> conversation,
                                const std::optional<Message>& set_aside, std::uint64_t ceiling,
                                const qorva_runtime::CancelToken& cancel,
                                qorva_types::TokenUsage& billed) {
    const std::uint64_t budget = ceiling - prompt_weight() - part_slack_tokens;

    std::vector<std::string> summaries;
    const auto parts = split_for_summary(conversation, budget);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto part = conversation.subspan(parts[i].begin, parts[i].end - parts[i].begin);
        const bool last = i + 1 == parts.size();
        auto [messages, prompt] = part_request(part, last ? set_aside : std::nullopt, budget);
        auto reply = request_summary(provider, model, std::move(messages), prompt, cancel, billed);
        if (!reply || parts.size() == 1) return reply;
        summaries.push_back(format_compact_summary(*reply));
    }

    // The folds: each request holds as many consecutive summaries as fit.
    while (true) {
        std::vector<Message> folded;
        for (const auto& summary : summaries)
            folded.push_back(Message::text(Role::User, summary));
        const auto groups = split_for_summary(folded, budget);
        if (groups.size() >= summaries.size())
            return std::unexpected(CompactError::prompt_too_long(0)); // no fold fits two
        std::vector<std::string> next;
        for (const auto& group : groups) {
            if (group.end - group.begin == 1) { // nothing to fold it with in this round
                next.push_back(std::move(summaries[group.begin]));
                continue;
            }
            const std::span<const std::string> members(summaries.data() + group.begin,
                                                       group.end - group.begin);
            Message prompt;
            prompt.role = Role::User;
            prompt.content.emplace_back(TextBlock{part_summaries_text(members)});
            prompt.content.emplace_back(TextBlock{summary_prompt()});
            auto reply = request_summary(provider, model, {}, prompt, cancel, billed);
            if (!reply) return reply;
            if (groups.size() == 1) return reply;
            next.push_back(format_compact_summary(*reply));
        }
        summaries = std::move(next);
    }
}

/// The summary of `conversation`: one request when it fits under `ceiling` (or there is none),
/// else in parts.
SummaryReply summarise(const qorva_providers::LlmProvider& provider, const std::string& model,
                       const std::vector<Message>& conversation,
                       const std::optional<Message>& set_aside,
                       std::optional<std::uint64_t> ceiling,
                       const qorva_runtime::CancelToken& cancel, qorva_types::TokenUsage& billed) {
    Message prompt = summary_prompt_message(conversation, set_aside);
    if (ceiling) {
        // Estimated in two pieces, each rounded down: one token more bounds the whole.
        const std::uint64_t whole =
            engine::estimate_request_tokens(conversation, summarizer_system_text, {}) +
            engine::estimate_message_tokens(std::span<const Message>(&prompt, 1)) + 1;
        // A window too small for the prompt and a part beside it gets the one request as it
        // is (the model may still take it).
        if (whole >= *ceiling && *ceiling > 2 * (prompt_weight() + part_slack_tokens))
            return summarise_in_parts(provider, model, conversation, set_aside, *ceiling - 1,
                                      cancel, billed);
    }
    return request_summary(provider, model, conversation, prompt, cancel, billed);
}

/// The conversation after a successful summary. `remaining` is what was summarised.
std::vector<Message> compacted_conversation(const qorva_base::Clock& clock,
                                            std::vector<Message> remaining,
                                            std::optional<Message> set_aside,
                                            const CompactMetadata& metadata,
                                            const std::string& summary) {
    std::vector<ContentBlock> blocks;
    blocks.emplace_back(TextBlock{compaction_header_text(metadata)});
    blocks.emplace_back(TextBlock{continuation_message(summary, ResumeInstruction::Include)});

    std::vector<Message> out;
    if (set_aside && holds_tool_results(*set_aside)) {
        // The results answer the calls of the last summarised message; that message stays, so
        // that each result still follows its call.
        const Message* owner = remaining.empty() ? nullptr : &remaining.back();
        const auto calls = calls_of(owner);
        for (auto& block : set_aside->content)
            if (const auto* result = std::get_if<ToolResultBlock>(&block);
                result != nullptr && !calls.contains(result->tool_use_id))
                block = orphaned_result_as_text(*result);
        if (!calls.empty()) {
            out.push_back(engine::stamped_message(Role::User, std::move(blocks), clock));
            out.push_back(std::move(remaining.back()));
            out.push_back(std::move(*set_aside));
            return out;
        }
    }
    if (set_aside)
        for (auto& block : set_aside->content)
            blocks.push_back(std::move(block));
    out.push_back(engine::stamped_message(Role::User, std::move(blocks), clock));
    return out;
}

} // namespace

CompactError CompactError::provider(qorva_providers::ProviderError error) {
    CompactError e(Kind::Provider);
    e.m_provider = std::move(error);
    return e;
}

CompactError CompactError::prompt_too_long(std::uint32_t retries) {
    CompactError e(Kind::PromptTooLong);
    e.m_retries = retries;
    return e;
}

CompactError CompactError::empty_response() {
    return CompactError(Kind::EmptyResponse);
}

CompactError CompactError::stream(std::string text) {
    CompactError e(Kind::Stream);
    e.m_text = std::move(text);
    return e;
}

std::string CompactError::display() const {
    switch (m_kind) {
    case Kind::Provider:
        return fmt::format("LLM provider error: {}", m_provider ? m_provider->display() : "");
    case Kind::PromptTooLong:
        return fmt::format("Prompt too long after {} retries", m_retries);
    case Kind::EmptyResponse:
        return "Empty response from LLM";
    case Kind::Stream:
        return fmt::format("Stream error: {}", m_text);
    }
    return {};
}

std::optional<std::uint64_t> request_ceiling(const qorva_config::CompactConfig& config) {
    if (config.context_window == 0) return std::nullopt;
    return saturating_sub(saturating_sub(config.context_window, config.output_reserve),
                          config.emergency_buffer);
}

std::uint64_t auto_compact_threshold(const qorva_config::CompactConfig& config) {
    return saturating_sub(saturating_sub(config.context_window, config.output_reserve),
                          config.autocompact_buffer);
}

bool auto_compact(const engine::CompactionContext& context,
                  const qorva_runtime::CancelToken& cancel) {
    const auto& config = context.state.compact;
    const std::uint64_t threshold = auto_compact_threshold(config);
    const std::uint64_t last = context.last_input_tokens;
    const auto& sink = context.sink;

    if (!config.enabled) {
        if (last >= threshold)
            sink.emit(qorva_protocol::event::Info{
                .message = fmt::format("Autocompact: disabled (compact.enabled=false, "
                                       "last_input_tokens={}, threshold={})",
                                       last, threshold)});
        return false;
    }
    if (last < threshold) return false;
    if (context.state.compact_failures >= config.max_failures) {
        sink.emit(qorva_protocol::event::Info{
            .message = fmt::format("Autocompact: skipped (circuit breaker tripped after {} "
                                   "consecutive failures, last_input_tokens={})",
                                   context.state.compact_failures, last)});
        return false;
    }

    // The provider handle is held for the whole summary request, whatever happens to the
    // engine's own handle meanwhile.
    const qorva_providers::SharedProvider provider = context.provider;
    if (!provider || cancel.is_cancelled()) return false;

    // The message the coming request would answer waits outside the summary.
    std::optional<Message> set_aside;
    if (!context.conversation.empty() && context.conversation.back().role == Role::User) {
        set_aside = std::move(context.conversation.back());
        context.conversation.pop_back();
    }
    // With nothing before the coming request there is nothing to summarise: a summary request
    // would cost a request and free nothing. It is not sent, and counts as a failure, so that the
    // breaker stops a context that only the current request fills from being tried every time.
    if (context.conversation.empty()) {
        if (set_aside) context.conversation.push_back(std::move(*set_aside));
        if (context.state.compact_failures < std::numeric_limits<std::uint32_t>::max())
            ++context.state.compact_failures;
        sink.emit(qorva_protocol::event::Info{
            .message = fmt::format("Autocompact: nothing to summarize before this request "
                                   "(last_input_tokens={}, threshold={}); counted as a failure "
                                   "({} of {}), the request goes on uncompacted",
                                   last, threshold, context.state.compact_failures,
                                   config.max_failures)});
        return false;
    }
    const CompactMetadata metadata{"auto", last, context.conversation.size()};
    ++context.state.summary_attempts;

    auto reply = summarise(*provider, context.model, context.conversation, set_aside,
                           request_ceiling(config), cancel, context.state.summary_usage);
    if (!reply) {
        if (set_aside) context.conversation.push_back(std::move(*set_aside));
        const auto* failure = std::get_if<CompactError>(&reply.error());
        if (failure == nullptr) return false; // stopped with the run: nothing failed
        if (context.state.compact_failures < std::numeric_limits<std::uint32_t>::max())
            ++context.state.compact_failures;
        sink.emit(qorva_protocol::engine_error(
            fmt::format("Autocompact failed: {}", failure->display()), false));
        return false;
    }

    context.state.compact_failures = 0;
    sink.emit(qorva_protocol::event::Info{
        .message =
            fmt::format("Autocompact: summarized {} messages ({} tokens \xE2\x86\x92 compact)",
                        metadata.messages_summarized, metadata.pre_compact_tokens)});
    context.conversation =
        compacted_conversation(context.clock, std::move(context.conversation), std::move(set_aside),
                               metadata, format_compact_summary(*reply));
    // The summary is the program's text, and what it kept was there before it: the run's end
    // learns from what comes after.
    if (context.run_start) *context.run_start = context.conversation.size();
    return true;
}

bool ContextCompaction::compact_before_request(const engine::CompactionContext& context,
                                               std::uint64_t /*turn*/,
                                               const qorva_runtime::CancelToken& cancel) {
    bool untouched = true;
    if (should_microcompact(context.conversation, context.state.compact,
                            context.clock.now_system())) {
        const MicrocompactOutcome outcome =
            microcompact(context.conversation, context.state.compact);
        if (outcome.cleared > 0) {
            untouched = false;
            // A cleared Read result is a read the model no longer has.
            qorva_tools::forget_served_reads(context.read_cache);
            context.sink.emit(qorva_protocol::event::Info{
                .message = fmt::format("Microcompact: cleared {} tool results (~{} tokens freed)",
                                       outcome.cleared, outcome.tokens_freed)});
        }
    }
    // A summary that is not made puts back what it set aside: only one that is changes the
    // conversation.
    const bool compacted = auto_compact(context, cancel);
    if (compacted) qorva_tools::forget_served_reads(context.read_cache);
    if (context.conversation_untouched != nullptr) *context.conversation_untouched = untouched && !compacted;
    return compacted;
}

} // namespace qorva_agent::compact
