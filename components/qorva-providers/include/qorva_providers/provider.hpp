#pragma once
// The one interface through which the engine talks to every language-model provider, the chat
// request it hands over and the events that come back.
//
//     qorva_providers::SharedProvider provider = ...;          // from build_provider_chain
//     qorva_providers::ChatRequest request;
//     request.model = "claude-sonnet-4-6";
//     request.max_tokens = 8192;
//     request.messages.push_back(qorva_types::Message::text(qorva_types::Role::User, "hi"));
//     auto stream = provider->stream(request, turn_token);   // expected<EventStream, ProviderError>
//     if (!stream) return report(stream.error().display());  // failed before the answer started
//     while (auto event = stream->next(turn_token)) {
//         if (auto* text = std::get_if<qorva_providers::TextDelta>(&*event)) print(text->text);
//         if (auto* done = std::get_if<qorva_providers::Done>(&*event)) add(done->usage);
//     }
//     // Destroying the stream (or cancelling `turn_token`) stops the reader and closes the
//     // connection.
//
// Once `stream` has returned a stream, failures only arrive as an `ErrorEvent`; the stream never
// yields a ProviderError.

#include <qorva_providers/error.hpp>

#include <qorva_runtime/cancel.hpp>
#include <qorva_types/message.hpp>
#include <qorva_types/tool_definition.hpp>
#include <qorva_types/usage.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qorva_providers {

using qorva_types::ToolDefinition;
using qorva_types::TokenUsage;

/// Extended thinking of a request: `Enabled` with a token budget, or `Disabled`. Disabled and an
/// absent setting are treated alike: no provider asks for thinking then.
struct ThinkingConfig {
    enum class Mode { Enabled, Disabled };
    Mode mode = Mode::Disabled;
    std::uint32_t budget_tokens = 0; ///< meaningful for Enabled only

    [[nodiscard]] static ThinkingConfig enabled(std::uint32_t budget_tokens) {
        return {Mode::Enabled, budget_tokens};
    }
    [[nodiscard]] static ThinkingConfig disabled() { return {Mode::Disabled, 0}; }
    [[nodiscard]] bool is_enabled() const { return mode == Mode::Enabled; }

    friend bool operator==(const ThinkingConfig&, const ThinkingConfig&) = default;
};

/// Lifetime of prompt-caching markers; an absent setting counts as FiveMinutes.
enum class CacheTtl { FiveMinutes, OneHour, Disabled };

/// The messages of a request: a list of its own, or a conversation it borrows, so that a turn
/// sends a long conversation without copying it. A borrowed list reads the conversation as it is
/// (the conversation must outlive the request and stay unchanged while the request is sent); a
/// copy of the list is a list of its own, and so is a borrowed list once it is changed.
class MessageList {
public:
    using value_type = qorva_types::Message;
    using iterator = std::vector<qorva_types::Message>::iterator;
    using const_iterator = std::vector<qorva_types::Message>::const_iterator;
    using size_type = std::size_t;

    MessageList() = default;
    MessageList(std::vector<qorva_types::Message> messages) : m_own(std::move(messages)) {}
    MessageList(std::initializer_list<qorva_types::Message> messages) : m_own(messages) {}
    MessageList(const MessageList& other) : m_own(other.view()) {}
    MessageList(MessageList&& other) noexcept
        : m_own(std::move(other.m_own)), m_borrowed(std::exchange(other.m_borrowed, nullptr)) {}
    MessageList& operator=(const MessageList& other) {
        if (this != &other) {
            m_own = other.view();
            m_borrowed = nullptr;
        }
        return *this;
    }
    MessageList& operator=(MessageList&& other) noexcept {
        m_own = std::move(other.m_own);
        m_borrowed = std::exchange(other.m_borrowed, nullptr);
        return *this;
    }
    ~MessageList() = default;

    /// A list that reads `conversation` without copying it.
    [[nodiscard]] static MessageList borrowing(const std::vector<qorva_types::Message>& conversation) {
        MessageList list;
        list.m_borrowed = &conversation;
        return list;
    }

    /// The messages, borrowed or owned.
    [[nodiscard]] const std::vector<qorva_types::Message>& view() const {
        return m_borrowed != nullptr ? *m_borrowed : m_own;
    }
    operator const std::vector<qorva_types::Message>&() const { return view(); }
    /// The messages as a list of its own, copied first when they were borrowed.
    [[nodiscard]] std::vector<qorva_types::Message>& own() {
        if (m_borrowed != nullptr) m_own = *std::exchange(m_borrowed, nullptr);
        return m_own;
    }
    [[nodiscard]] bool borrows() const { return m_borrowed != nullptr; }

    [[nodiscard]] const_iterator begin() const { return view().begin(); }
    [[nodiscard]] const_iterator end() const { return view().end(); }
    [[nodiscard]] iterator begin() { return own().begin(); }
    [[nodiscard]] iterator end() { return own().end(); }
    [[nodiscard]] std::size_t size() const { return view().size(); }
    [[nodiscard]] bool empty() const { return view().empty(); }
    [[nodiscard]] const qorva_types::Message& operator[](std::size_t i) const { return view()[i]; }
    [[nodiscard]] qorva_types::Message& operator[](std::size_t i) { return own()[i]; }
    [[nodiscard]] const qorva_types::Message& at(std::size_t i) const { return view().at(i); }
    [[nodiscard]] const qorva_types::Message& front() const { return view().front(); }
    [[nodiscard]] const qorva_types::Message& back() const { return view().back(); }
    [[nodiscard]] qorva_types::Message& front() { return own().front(); }
    [[nodiscard]] qorva_types::Message& back() { return own().back(); }
    void push_back(qorva_types::Message message) { own().push_back(std::move(message)); }
    template <class... Args> qorva_types::Message& emplace_back(Args&&... args) {
        return own().emplace_back(std::forward<Args>(args)...);
    }
    void pop_back() { own().pop_back(); }
    void clear() {
        m_borrowed = nullptr;
        m_own.clear();
    }

    friend bool operator==(const MessageList& a, const MessageList& b) { return a.view() == b.view(); }
    friend bool operator==(const MessageList& a, const std::vector<qorva_types::Message>& b) {
        return a.view() == b;
    }

private:
    std::vector<qorva_types::Message> m_own;
    const std::vector<qorva_types::Message>* m_borrowed = nullptr;
};

/// One chat turn as the provider mappings read it. The caller owns it; `stream` only borrows it.
struct ChatRequest {
    std::string model;                           ///< model id sent to the vendor
    std::string system;                          ///< system prompt; empty means none
    MessageList messages;                        ///< oldest first
    std::vector<ToolDefinition> tools;           ///< tools the model may call
    std::optional<std::string> effort;           ///< "low", "medium", "high" (not Anthropic)
    std::optional<ThinkingConfig> thinking;      ///< Anthropic and Bedrock
    std::uint32_t max_tokens = 0;                ///< output token limit
    std::optional<CacheTtl> cache_ttl;           ///< Anthropic prompt-caching markers
    /// Where the switch `cache_message_breakpoints` places its marker: on the last message
    /// alone, whatever marks the messages carry (set by the turn, whose messages are the
    /// conversation's own); false: on the messages that carry one.
    bool breakpoint_on_last_message = false;

    friend bool operator==(const ChatRequest&, const ChatRequest&) = default;
};

/// Why the model stopped, as the vendor reported it.
enum class StopReason { EndTurn, ToolUse, MaxTokens };
/// How the answer ended: Stop (also when it stopped to call tools), Length (cut by the output
/// limit), Error (the vendor's reason was missing or unknown).
enum class FinishReason { Stop, Length, Error };

/// "EndTurn", "ToolUse", "MaxTokens" / "Stop", "Length", "Error".
[[nodiscard]] std::string_view to_string(StopReason reason);
[[nodiscard]] std::string_view to_string(FinishReason reason);

/// Where a piece of an answer stood among the answer's content blocks, for the vendors that
/// stream an answer as numbered blocks (Anthropic): pieces of one block share its number, and an
/// answer goes back with its blocks in the order of their numbers. Absent for the vendors whose
/// answers have no blocks: their pieces follow one another as they arrive.
using BlockIndex = std::optional<std::uint32_t>;

/// One complete tool call of the model. `extra` carries provider data that must travel back
/// with the call in the next request; the Anthropic decoder leaves it absent.
struct ToolCall {
    std::string id;
    std::string name;
    nlohmann::json input = nlohmann::json::object(); ///< the whole argument object
    std::optional<nlohmann::json> extra;
    BlockIndex block{};

    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

/// The next piece of the answer text (may be empty).
struct TextDelta {
    std::string text;
    BlockIndex block{};
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
};

/// The next piece of the model's thinking text (may be empty).
struct ThinkingDelta {
    std::string text;
    BlockIndex block{};
    friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
};

/// The answer is complete; usage is reported once per answer, here.
struct Done {
    TokenUsage usage;
    StopReason stop_reason = StopReason::EndTurn;
    FinishReason finish_reason = FinishReason::Stop;
    /// The vendor's stop value when it refused, filtered or broke off the answer (with
    /// FinishReason::Error): what came is no answer, though its tokens are billed.
    std::optional<std::string> stopped{};
    /// The vendor paused a long turn; sending the answer back has it go on.
    bool paused = false;
    /// The lifetime the request body's cache markers carried, for the families that write the
    /// cache at a price of its own; absent: the lifetime the request asked for.
    std::optional<CacheTtl> cache_ttl{};
    /// The model the request named, when the provider filled in its own default.
    std::string model{};
    /// On an answer cut at its output limit (FinishReason::Length): set when the provider tells
    /// whole calls from the one the limit cut, so that the calls it sent before this event are
    /// whole and may run; false, the answer's calls are not run (one may be cut).
    bool calls_whole = false;
    /// The name of the call the limit cut (not sent, not run); absent when the limit fell
    /// outside a call.
    std::optional<std::string> cut_call{};
    friend bool operator==(const Done&, const Done&) = default;
};

/// Whether asking again may change how an answer that failed ends.
enum class ErrorKind {
    Failure, ///< the answer broke off (a cut stream, a vendor error): another attempt may succeed
    Refusal, ///< the vendor refused this request (a blocked prompt, an answer stopped for
             ///< safety): the same request is refused again, so it is not asked again
};

/// The answer failed; the text describes the failure.
struct ErrorEvent {
    std::string message;
    ErrorKind kind = ErrorKind::Failure;
    friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

/// The signature that closes the thinking block whose deltas came just before it. It must go
/// back with that block (`ThinkingBlock::signature`) in the next request, or the vendor refuses
/// a turn that thought and then called a tool.
struct ThinkingSignature {
    std::string signature;
    BlockIndex block{};
    friend bool operator==(const ThinkingSignature&, const ThinkingSignature&) = default;
};

/// A thinking block the vendor sent encrypted. Its data is opaque: it is never shown, only kept
/// and sent back unchanged (see `redacted_thinking_block`).
struct RedactedThinking {
    std::string data;
    BlockIndex block{};
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
};

/// One event of a streamed answer. The first five are every provider's; the thinking signature
/// and redacted thinking come from providers that sign their thinking (Anthropic).
using StreamEvent = std::variant<TextDelta, ToolCall, ThinkingDelta, Done, ErrorEvent,
                                 ThinkingSignature, RedactedThinking>;

/// A short readable form for logs and test output: `TextDelta("hi")`, `Done(1/2/0/0, EndTurn,
/// Stop)`, ...
[[nodiscard]] std::string describe(const StreamEvent& event);

/// How a conversation keeps a redacted thinking block: a thinking block with empty text whose
/// signature is this prefix followed by the opaque data. Real signatures are base64 text and
/// never contain ':', so the two cannot be confused.
inline constexpr std::string_view redacted_thinking_prefix = "redacted_thinking:";
/// The thinking block that stands for a redacted block carrying `data`.
[[nodiscard]] qorva_types::ThinkingBlock redacted_thinking_block(std::string_view data);
/// The opaque data when `block` stands for a redacted block; nothing otherwise.
[[nodiscard]] std::optional<std::string_view>
redacted_thinking_data(const qorva_types::ThinkingBlock& block);

/// A model list entry: the id and its label (the vendor's display name, the alias, or the id).
struct ModelInfo {
    std::string id;
    std::string label;
    friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// ---------------------------------------------------------------------------------------------
// The bound of one answer

/// Bytes of answer (text, thinking and tool input together) allowed per token of `max_tokens`.
inline constexpr std::size_t answer_bytes_per_token = 16;
/// The least bound of an answer, whatever `max_tokens` says: 1 MiB.
inline constexpr std::size_t min_answer_bytes = std::size_t{1} << 20;
/// How the error of an answer over its bound begins; a consumer does not retry it.
inline constexpr std::string_view answer_bound_error_prefix = "response exceeded ";

/// The most bytes of text, thinking and tool input one answer to a request with `max_tokens`
/// may carry: 16 per token, at least 1 MiB. A vendor that sends more is not answering within
/// the request's limit (or never stops); the rest is not read.
[[nodiscard]] std::size_t answer_byte_bound(std::uint32_t max_tokens);
/// "response exceeded {bound} bytes of text and tool input (16 per max_tokens token, at least
/// 1 MiB); the rest of the stream was dropped".
[[nodiscard]] std::string answer_bound_error(std::size_t bound);
/// The bytes `event` adds to its answer: the text of a text or thinking delta, the compact
/// input of a tool call; 0 for the others.
[[nodiscard]] std::size_t answer_bytes_of(const StreamEvent& event);

// ---------------------------------------------------------------------------------------------
// Event streams

/// The producing side of an EventStream, handed to the producer task.
class EventSink {
public:
    virtual ~EventSink() = default;
    /// Delivers one event, waiting while the queue is full. False when the consumer is gone or
    /// the stream was stopped: the producer should then return.
    [[nodiscard]] virtual bool send(StreamEvent event) = 0;
    /// Cancelled when the consumer drops or closes the stream, or the caller's token is
    /// cancelled; every wait of the producer (network reads) should end on it.
    [[nodiscard]] virtual const qorva_runtime::CancelToken& token() const = 0;
    /// The answer's bound in bytes (`answer_byte_bound`); a decoder holds no partial tool input
    /// beyond it. Unbounded unless the stream was given one.
    [[nodiscard]] virtual std::size_t answer_bound() const {
        return std::numeric_limits<std::size_t>::max();
    }
};

/// The receiving end of a streamed answer: a bounded queue fed by one producer task.
///
/// Destroying (or closing) the stream cancels the producer's token, so a producer waiting for
/// the network or for room in the queue stops at once, and then joins it: when the destructor
/// returns, the producer has released its connection. One consumer at a time.
class EventStream {
public:
    /// Bound of the queue between the producer and the consumer.
    static constexpr std::size_t default_capacity = 64;

    using Producer = std::function<void(EventSink& sink)>;

    /// Starts `producer` on a thread of its own. Its token is a child of `parent`. The stream
    /// ends when the producer returns (after the events it delivered are read).
    ///
    /// With an `answer_bound`, the sink counts the answer's bytes (`answer_bytes_of`); the event
    /// that crosses the bound is delivered cut to it (a text or thinking delta, at a character
    /// boundary) or not at all (a tool call), then an `ErrorEvent` with `answer_bound_error`,
    /// and every later `send` returns false, so the producer stops reading.
    [[nodiscard]] static EventStream spawn(Producer producer, const qorva_runtime::CancelToken& parent,
                                           std::size_t capacity = default_capacity,
                                           std::optional<std::size_t> answer_bound = std::nullopt);
    /// A stream that yields `events` and ends (for fakes and tests).
    [[nodiscard]] static EventStream from_events(std::vector<StreamEvent> events);

    EventStream(EventStream&&) noexcept;
    EventStream& operator=(EventStream&&) noexcept;
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;
    ~EventStream();

    /// The next event, waiting for it; nothing once the stream has ended, or when `cancel` is
    /// cancelled first (the stream itself goes on; close it to stop the producer).
    [[nodiscard]] std::optional<StreamEvent>
    next(const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());
    /// Every remaining event, until the end (or until `cancel` is cancelled).
    [[nodiscard]] std::vector<StreamEvent>
    collect(const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());
    /// Stops the producer and waits for it; later `next` calls return nothing.
    void close();

    /// Starts `count` of the producers' threads ahead, idle until streams take them. A thread
    /// made while the program loads a library waits for the whole load, and an answer's first
    /// streams (the provider's and an observer's around it) would each make one: a start makes
    /// them first.
    static void start_threads(std::size_t count);

    struct State;

private:
    explicit EventStream(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// ---------------------------------------------------------------------------------------------
// The provider interface

/// A language-model provider. Objects are shared (`SharedProvider`) and used from several
/// threads at once; the only mutable state of a provider lives behind its own locks.
class LlmProvider {
public:
    virtual ~LlmProvider() = default;

    /// Sends one chat turn. Everything that fails before the answer starts streaming comes back
    /// as the ProviderError; afterwards failures arrive as an `ErrorEvent` in the stream.
    /// `cancel` ends the exchange and, later, the stream's producer.
    [[nodiscard]] virtual std::expected<EventStream, ProviderError>
    stream(const ChatRequest& request, const qorva_runtime::CancelToken& cancel) const = 0;

    /// The provider's short name; the interface default is "".
    [[nodiscard]] virtual std::string name() const { return {}; }

    /// The most tools one request to this provider may carry (its family's `max_tools`); 0 when
    /// its vendor documents no limit, which is the interface default.
    [[nodiscard]] virtual std::size_t max_tools() const { return 0; }

    /// The models the provider offers; never fails. The interface default is the built-in alias
    /// list of `name()` (empty for the empty name).
    [[nodiscard]] virtual std::vector<ModelInfo>
    list_models(const qorva_runtime::CancelToken& cancel) const;
};

using SharedProvider = std::shared_ptr<const LlmProvider>;

// ---------------------------------------------------------------------------------------------
// Model names and wire functions shared by the mappings

/// The built-in aliases of `provider` as (model id, alias) entries, in table order; empty for any
/// provider but "anthropic", "openai", "gemini", "vertex", "bedrock" (compared exactly).
[[nodiscard]] std::vector<ModelInfo> model_aliases(std::string_view provider);

/// True for the OpenAI reasoning families: after ASCII lower-casing, "o" and a digit at the
/// start, or at least five characters beginning with "gpt-5".
[[nodiscard]] bool is_reasoning_model(std::string_view model);

/// One entry per element of a models answer's `data` array that is an object with a non-empty
/// string `id`: (id, `display_name` when that is a non-empty string, else id).
[[nodiscard]] std::vector<ModelInfo> models_from_list_with_names(const nlohmann::json& data);
/// The same with the id as label.
[[nodiscard]] std::vector<ModelInfo> models_from_list_ids(const nlohmann::json& data);

/// For each tool_use block, in order: {"id", "type": "function", "function": {"name",
/// "arguments": compact JSON of the input}} plus "extra_content" when the block has `extra`.
[[nodiscard]] nlohmann::json
chat_completions_tool_calls(const std::vector<qorva_types::ContentBlock>& blocks);

} // namespace qorva_providers
