/*
 * Carries a model's answer from the thread that produces it to the caller that reads it, with
 * helpers around that path. EventStream::spawn runs a producer on a pooled thread; the producer
 * writes to a ChannelSink, which counts answer bytes against an optional bound and puts events
 * into a bounded channel that next() reads. A child of the caller's cancel token links both ends:
 * closing or destroying the stream cancels it, then waits for the producer. The helpers print
 * events, pack redacted thinking into ordinary blocks, and convert model lists and tool calls from
 * or to JSON.
 */
#include <qorva_providers/provider.hpp>

#include <qorva_base/error.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/channel.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_types/model_aliases.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace qorva_providers {

using qorva_runtime::CancelToken;

std::string_view to_string(StopReason reason) {
    switch (reason) {
    case StopReason::EndTurn: return "EndTurn";
    case StopReason::ToolUse: return "ToolUse";
    case StopReason::MaxTokens: return "MaxTokens";
    }
    // Catches a value that no case names. The switch has no default, so a compiler can warn about
    // an enumerator left out.
    return "EndTurn";
}

std::string_view to_string(FinishReason reason) {
    switch (reason) {
    case FinishReason::Stop: return "Stop";
    case FinishReason::Length: return "Length";
    case FinishReason::Error: return "Error";
    }
    return "Error";
}

namespace {

/// ", block N" for a piece that names its block.
std::string block_of(const BlockIndex& block) {
    return block ? fmt::format(", block {}", *block) : std::string();
}

// Visitor behind describe(), with one overload per event type. Text goes through debug_quote and
// JSON is printed compact, and optional parts appear only when they are set.
struct Describer {
    std::string operator()(const TextDelta& e) const {
        return "TextDelta(" + qorva_base::debug_quote(e.text) + block_of(e.block) + ")";
    }
    std::string operator()(const ToolCall& e) const {
        return fmt::format("ToolCall({}, {}, {}{}{})", qorva_base::debug_quote(e.id),
                           qorva_base::debug_quote(e.name), qorva_json::to_compact(e.input),
                           e.extra ? ", extra " + qorva_json::to_compact(*e.extra) : "",
                           block_of(e.block));
    }
    std::string operator()(const ThinkingDelta& e) const {
        return "ThinkingDelta(" + qorva_base::debug_quote(e.text) + block_of(e.block) + ")";
    }
    std::string operator()(const Done& e) const {
        // The format string leaves its parenthesis open because the optional parts follow; the
        // last line closes it. A plain end reads "Done(10/5/0/0, EndTurn, Stop)".
        return fmt::format("Done({}/{}/{}/{}, {}, {}", e.usage.input_tokens,
                           e.usage.output_tokens, e.usage.cache_creation_tokens,
                           e.usage.cache_read_tokens, to_string(e.stop_reason),
                           to_string(e.finish_reason)) +
               (e.stopped ? ", stopped " + qorva_base::debug_quote(*e.stopped) : std::string()) +
               (e.paused ? ", paused" : "") + ")";
    }
    std::string operator()(const ErrorEvent& e) const {
        const std::string_view refusal = e.kind == ErrorKind::Refusal ? "Refusal, " : "";
        return "Error(" + std::string(refusal) + qorva_base::debug_quote(e.message) + ")";
    }
    std::string operator()(const ThinkingSignature& e) const {
        return "ThinkingSignature(" + qorva_base::debug_quote(e.signature) + block_of(e.block) +
               ")";
    }
    std::string operator()(const RedactedThinking& e) const {
        // Prints the size alone, so the redacted payload itself does not show up in the
        // description.
        return fmt::format("RedactedThinking({} bytes{})", e.data.size(), block_of(e.block));
    }
};

} // namespace

std::string describe(const StreamEvent& event) {
    return std::visit(Describer{}, event);
}

// Stores the payload in the signature behind a marker prefix and leaves the thinking text
// untouched. redacted_thinking_data() undoes this, so the two must agree on the prefix and on
// where the payload sits.
qorva_types::ThinkingBlock redacted_thinking_block(std::string_view data) {
    qorva_types::ThinkingBlock block;
    block.signature = std::string(redacted_thinking_prefix) + std::string(data);
    return block;
}

// Recognises a block made by redacted_thinking_block(): no thinking text, and a signature that
// starts with the prefix. The returned view points into the block's own signature, so it must not
// outlive the block or a change to it.
std::optional<std::string_view> redacted_thinking_data(const qorva_types::ThinkingBlock& block) {
    if (!block.thinking.empty() || !block.signature) return std::nullopt;
    std::string_view signature = *block.signature;
    if (!signature.starts_with(redacted_thinking_prefix)) return std::nullopt;
    signature.remove_prefix(redacted_thinking_prefix.size());
    return signature;
}

// ---------------------------------------------------------------------------------------------
// EventStream

struct EventStream::State {
    explicit State(qorva_runtime::Receiver<StreamEvent> rx) : receiver(std::move(rx)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { stop_and_join(); }

    // Cancel has to come before join: a producer blocked on a full channel waits with this token,
    // and nobody is reading any more, so a join alone could wait forever. The valid() check covers
    // streams from from_events(), which have no producer.
    void stop_and_join() {
        stop.cancel();
        if (producer.valid()) (void)producer.join();
    }

    qorva_runtime::Receiver<StreamEvent> receiver;
    CancelToken stop;
    qorva_runtime::JoinHandle<void> producer;
    // Set by close(); from then on next() returns nothing, even if events are still queued in the
    // receiver.
    bool closed = false;
};

namespace {

/// The threads stream producers run on. Every answer gets a producer that waits on the network,
/// so a thread of its own is the right shape; keeping finished threads for the next stream saves
/// a thread start per request (fifty sub-agents start fifty streams at once). Never destroyed,
/// so that a stream ended while the program exits still finds its pool.
qorva_runtime::Runtime& producer_threads() {
    // A local static is initialised once even when several threads arrive together.
    static auto* runtime = new qorva_runtime::Runtime([] {
        qorva_runtime::RuntimeOptions options;
        options.worker_threads = 1;
        // Producers enter through spawn_blocking, so this limit, not the worker count, bounds how
        // many streams can run at the same time.
        options.max_blocking_threads = 8192;
        options.blocking_thread_name = "qorva-stream";
        return options;
    }());
    return *runtime;
}

// The producer's end of the stream. It keeps m_used at or below *m_bound, so the subtraction of
// the two cannot wrap. Its counters have no lock, so a producer must not call send() from several
// threads at once.
class ChannelSink final : public EventSink {
public:
    ChannelSink(qorva_runtime::BoundedSender<StreamEvent> sender, CancelToken token,
                std::optional<std::size_t> bound)
        : m_sender(std::move(sender)), m_token(std::move(token)), m_bound(bound) {}

    bool send(StreamEvent event) override {
        // After the bound was crossed the stream has already had its final error, so later events
        // are refused, including the one spawn() sends when a producer throws.
        if (m_exceeded) return false;
        if (m_bound) {
            const std::size_t bytes = answer_bytes_of(event);
            // An event that fills the bound exactly still passes: with a bound of 100 and 90 used,
            // 10 bytes go through and 11 take the cutting path. Events that count as 0 bytes pass
            // even at the limit.
            if (bytes > *m_bound - m_used) return send_over_bound(std::move(event));
            m_used += bytes;
        }
        return deliver(std::move(event));
    }
    const CancelToken& token() const override { return m_token; }
    std::size_t answer_bound() const override {
        return m_bound.value_or(std::numeric_limits<std::size_t>::max());
    }

private:
    bool deliver(StreamEvent event) {
        return m_sender.send(std::move(event), m_token).has_value();
    }

    /// What fits of the event that crosses the bound, then the error; the stream ends there.
    bool send_over_bound(StreamEvent event) {
        // Set before anything is delivered, so the sink stays shut whether or not the deliveries
        // below succeed.
        m_exceeded = true;
        const std::size_t room = *m_bound - m_used;
        auto cut = [room](std::string& text) {
            // Cuts at a character boundary so that no UTF-8 sequence is split. With room for 4
            // bytes, "ab€" (2 + 3 bytes) keeps "ab".
            text.resize(qorva_base::floor_char_boundary(text, room));
            return !text.empty();
        };
        // Stays false for a tool call, which is dropped whole because half of its JSON input would
        // be useless. It is also false when no complete character fits, so no empty delta is sent.
        bool kept = false;
        if (auto* text = std::get_if<TextDelta>(&event)) kept = cut(text->text);
        if (auto* thinking = std::get_if<ThinkingDelta>(&event)) kept = cut(thinking->text);
        if (kept && !deliver(std::move(event))) return false;
        (void)deliver(ErrorEvent{answer_bound_error(*m_bound)});
        // False tells the producer to stop, even though the error event may well have reached the
        // consumer.
        return false;
    }

    qorva_runtime::BoundedSender<StreamEvent> m_sender;
    CancelToken m_token;
    std::optional<std::size_t> m_bound;
    std::size_t m_used = 0;
    bool m_exceeded = false;
};

} // namespace

std::size_t answer_byte_bound(std::uint32_t max_tokens) {
    // Widens before multiplying, so that the product is formed in std::size_t and not in 32 bits.
    // By the figures in answer_bound_error(), 65536 tokens give exactly 1 MiB and smaller requests
    // are raised to that.
    return std::max(min_answer_bytes, std::size_t{max_tokens} * answer_bytes_per_token);
}

std::string answer_bound_error(std::size_t bound) {
    return std::string(answer_bound_error_prefix) + std::to_string(bound) +
           " bytes of text and tool input (16 per max_tokens token, at least 1 MiB); the rest of "
           "the stream was dropped";
}

// Bytes an event counts against the answer bound: text, thinking, and a tool call's name plus its
// input as compact JSON. Ids, signatures, redacted thinking, and the done and error events count
// as 0.
std::size_t answer_bytes_of(const StreamEvent& event) {
    if (const auto* text = std::get_if<TextDelta>(&event)) return text->text.size();
    if (const auto* thinking = std::get_if<ThinkingDelta>(&event)) return thinking->text.size();
    if (const auto* call = std::get_if<ToolCall>(&event))
        return call->name.size() + qorva_json::compact_size(call->input);
    return 0;
}

EventStream EventStream::spawn(Producer producer, const CancelToken& parent,
                               std::size_t capacity, std::optional<std::size_t> answer_bound) {
    // A capacity of 0 is raised to 1, so the channel can hold at least one event.
    auto [tx, rx] = qorva_runtime::bounded_channel<StreamEvent>(capacity == 0 ? 1 : capacity);
    auto state = std::make_unique<State>(std::move(rx));
    // Must be set before the producer starts, because the closure copies this token. A child token
    // lets the stream stop its own producer without cancelling the parent.
    state->stop = parent.child();
    state->producer = producer_threads().spawn_blocking(
        [producer = std::move(producer), tx = std::move(tx), token = state->stop,
         answer_bound]() mutable {
            // The sender moves into this local sink and dies with it when the closure's body ends,
            // which is how the reader learns that the stream is over.
            ChannelSink sink(std::move(tx), std::move(token), answer_bound);
            try {
                producer(sink);
            } catch (const std::exception& e) {
                // A producer must not throw; if one does, the consumer still learns of it.
                (void)sink.send(ErrorEvent{std::string("internal error: ") + e.what()});
            } catch (...) {
                (void)sink.send(ErrorEvent{"internal error"});
            }
        });
    return EventStream(std::move(state));
}

void EventStream::start_threads(std::size_t count) { producer_threads().start_blocking_threads(count); }

EventStream EventStream::from_events(std::vector<StreamEvent> events) {
    // Unbounded because the events are queued before a reader exists; a bounded channel could
    // block here. The sender goes away on return, so reading ends after the last event.
    auto [tx, rx] = qorva_runtime::unbounded_channel<StreamEvent>();
    for (auto& event : events) (void)tx.send(std::move(event));
    return EventStream(std::make_unique<State>(std::move(rx)));
}

EventStream::EventStream(std::unique_ptr<State> state) : m_state(std::move(state)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
// Defaulted here, where State is a complete type, as unique_ptr needs for deleting it. Assigning
// over a live stream destroys its old State, which cancels and joins that producer.
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

// Waits for the next event. Nothing comes back for a moved-from or closed stream and whenever
// recv() fails, so a caller that must tell cancellation from a normal end has to look at its
// token.
std::optional<StreamEvent> EventStream::next(const CancelToken& cancel) {
    if (!m_state || m_state->closed) return std::nullopt;
    auto event = m_state->receiver.recv(cancel);
    if (!event) return std::nullopt;
    return std::move(*event);
}

// Reads until next() gives nothing; after a cancellation the events gathered so far are returned.
std::vector<StreamEvent> EventStream::collect(const CancelToken& cancel) {
    std::vector<StreamEvent> events;
    while (auto event = next(cancel)) events.push_back(std::move(*event));
    return events;
}

void EventStream::close() {
    if (!m_state) return;
    m_state->stop_and_join();
    m_state->closed = true;
}

// ---------------------------------------------------------------------------------------------
// Interface defaults and shared wire functions

std::vector<ModelInfo> LlmProvider::list_models(const CancelToken& /*cancel*/) const {
    return model_aliases(name());
}

std::vector<ModelInfo> model_aliases(std::string_view provider) {
    std::vector<ModelInfo> out;
    for (const auto& alias : qorva_types::model_aliases_for(provider)) {
        out.push_back({std::string(alias.model_id), std::string(alias.short_form)});
    }
    return out;
}

// Goes by the start of the name, in either case: "o" and a digit ("o1", "O3-mini"), or "gpt-5" and
// whatever follows. "gpt-4o" does not match.
bool is_reasoning_model(std::string_view model) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (model.size() < 2) return false;
    if (lower(model[0]) == 'o' && model[1] >= '0' && model[1] <= '9') return true;
    // Keeps the loop below within the name, as "gpt-5" has five characters.
    if (model.size() < 5) return false;
    constexpr std::string_view gpt5 = "gpt-5";
    for (std::size_t i = 0; i < gpt5.size(); ++i) {
        if (lower(model[i]) != gpt5[i]) return false;
    }
    return true;
}

namespace {

// Reads a "data" style array leniently: anything but an array gives an empty list, and an element
// without a non-empty string "id" is skipped. The label is the id unless names are wanted and
// "display_name" is a non-empty string.
std::vector<ModelInfo> models_from_list(const nlohmann::json& data, bool with_names) {
    std::vector<ModelInfo> out;
    if (!data.is_array()) return out;
    for (const auto& element : data) {
        if (!element.is_object()) continue;
        const auto id = element.find("id");
        if (id == element.end() || !id->is_string()) continue;
        const auto& id_text = id->get_ref<const std::string&>();
        if (id_text.empty()) continue;
        std::string label = id_text;
        if (with_names) {
            const auto name = element.find("display_name");
            if (name != element.end() && name->is_string() &&
                !name->get_ref<const std::string&>().empty()) {
                label = name->get<std::string>();
            }
        }
        out.push_back({id_text, std::move(label)});
    }
    return out;
}

} // namespace

std::vector<ModelInfo> models_from_list_with_names(const nlohmann::json& data) {
    return models_from_list(data, /*with_names=*/true);
}

std::vector<ModelInfo> models_from_list_ids(const nlohmann::json& data) {
    return models_from_list(data, /*with_names=*/false);
}

nlohmann::json chat_completions_tool_calls(const std::vector<qorva_types::ContentBlock>& blocks) {
    // Starts as an array, so blocks without a tool use give [] and not null.
    nlohmann::json calls = nlohmann::json::array();
    for (const auto& block : blocks) {
        const auto* use = std::get_if<qorva_types::ToolUseBlock>(&block);
        if (use == nullptr) continue;
        nlohmann::json call = {
            {"id", use->id},
            {"type", "function"},
            {"function", {{"name", use->name}, {"arguments", qorva_json::to_compact(use->input)}}},
        };
        if (use->extra) call["extra_content"] = *use->extra;
        calls.push_back(std::move(call));
    }
    return calls;
}

} // namespace qorva_providers
