#pragma once
// The AWS event-stream encoding of a streamed Bedrock answer, and the decoder that turns its
// messages into StreamEvents through the Anthropic stream decoder.
//
//     qorva_providers::aws_event_stream::BedrockStreamDecoder decoder(dumps);
//     std::vector<StreamEvent> events;
//     auto fed = decoder.feed(chunk, events);   // SseParse error for a bad frame or > 8 MiB
//     ...
//     auto end = decoder.finish(events);        // Connection error when the answer was cut
//
// One message: total_len (u32, big-endian), headers_len (u32), prelude CRC-32, headers, payload,
// message CRC-32. The checksums are not verified (TLS already protects the bytes). The headers
// are read for ":message-type", ":event-type", ":exception-type", ":error-code" and
// ":error-message": an "exception" or "error" message ends the answer with an ErrorEvent that
// carries the type and the message AWS sent.

#include <qorva_providers/anthropic/shared.hpp>
#include <qorva_providers/error.hpp>
#include <qorva_providers/provider.hpp>

#include <qorva_config/sections/diagnostics.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_egress {
class ResponseStream;
}

namespace qorva_providers::aws_event_stream {

/// Most bytes held without a complete message.
inline constexpr std::size_t max_buffer_bytes = 8'388'608;
/// Smallest message: prelude (12) and message CRC (4).
inline constexpr std::uint32_t min_frame_bytes = 16;

/// One header of a message. String and byte-array values are kept as they are; other value
/// types are kept as their decimal text (bool as "true"/"false", uuid and timestamp as hex).
struct EventStreamHeader {
    std::string name;
    std::string value;
    friend bool operator==(const EventStreamHeader&, const EventStreamHeader&) = default;
};

/// One message cut off the front of a buffer.
struct EventStreamFrame {
    std::vector<EventStreamHeader> headers;
    std::optional<std::string> payload; ///< absent when the payload is empty
    std::uint32_t total_len = 0;        ///< bytes the message takes from the buffer

    /// The value of the first header named `name`.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    friend bool operator==(const EventStreamFrame&, const EventStreamFrame&) = default;
};

/// One message from the front of `buffer`; nothing when more bytes are needed. SseParse
/// "AWS event-stream frame declares total_len={} (< 16-byte minimum)", "AWS event-stream frame
/// declares headers_len={} exceeding total_len-16={}" (both as soon as the 12-byte prelude is
/// there) or "AWS event-stream frame has malformed headers".
[[nodiscard]] std::expected<std::optional<EventStreamFrame>, ProviderError>
parse_event_stream_frame(std::string_view buffer);

/// Encodes one message with correct CRC-32 values (for tests and tools). Header values are
/// written as strings (type 7).
[[nodiscard]] std::string encode_event_stream_frame(const std::vector<EventStreamHeader>& headers,
                                                    std::string_view payload);

/// Decodes the messages of one streamed answer. Each event message's payload {"bytes": base64}
/// holds one Anthropic stream event; its decoded text goes to the response dump and then to
/// `anthropic_decode_sse` with its "type" as the event name. Payloads that are not JSON, lack a
/// string "bytes", hold bad base64, invalid UTF-8 or an event that is not JSON are skipped.
class BedrockStreamDecoder {
public:
    explicit BedrockStreamDecoder(qorva_config::DebugConfig dumps = {});

    /// Appends the events `chunk` completes. Fails with SseParse "AWS event-stream buffer
    /// exceeded 8388608 bytes without a complete message frame" when more than that many bytes
    /// are held after the chunk is appended, and with the frame errors of
    /// `parse_event_stream_frame`; the decoder stays failed. An exception or error message
    /// appends an ErrorEvent "Bedrock stream exception <type>: <message>" and ends the answer:
    /// later chunks are ignored.
    [[nodiscard]] std::expected<void, ProviderError> feed(std::string_view chunk,
                                                          std::vector<StreamEvent>& out);
    /// The body ended. Fails with Connection "Bedrock event stream ended before message_delta
    /// stop_reason — response truncated" when the answer produced no Done and no ErrorEvent.
    [[nodiscard]] std::expected<void, ProviderError> finish(std::vector<StreamEvent>& out);

    /// A Done or ErrorEvent was produced.
    [[nodiscard]] bool saw_terminal() const { return m_terminal; }
    /// An exception message ended the answer.
    [[nodiscard]] bool ended() const { return m_ended; }
    [[nodiscard]] const anthropic_shared::AnthropicSseState& state() const { return m_state; }
    /// Bounds the partial pieces held for one block (see `AnthropicSseState`).
    void set_answer_bound(std::size_t bytes) { m_state.max_partial_bytes = bytes; }

private:
    void handle(const EventStreamFrame& frame, std::vector<StreamEvent>& out);
    void handle_payload(std::string_view payload, std::vector<StreamEvent>& out);

    qorva_config::DebugConfig m_dumps;
    anthropic_shared::AnthropicSseState m_state;
    std::string m_buffer;
    std::optional<ProviderError> m_failure;
    bool m_terminal = false;
    bool m_ended = false;
};

/// Reads `body` to its end through a BedrockStreamDecoder and delivers the events to `sink` in
/// order. Ends normally after a terminal event or an exception message, quietly when the
/// consumer is gone; otherwise with the decoder's error or Connection carrying the transport
/// failure's text.
[[nodiscard]] std::expected<void, ProviderError>
bedrock_decode_event_stream(qorva_egress::ResponseStream& body,
                            const qorva_config::DebugConfig& dumps, EventSink& sink);

} // namespace qorva_providers::aws_event_stream
