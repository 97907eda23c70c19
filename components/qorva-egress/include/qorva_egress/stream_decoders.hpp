#pragma once
// Incremental decoders of streamed bodies: server-sent events and newline-delimited JSON.
//
// Both take the body in whatever pieces the network delivers and hand out whole units:
//
//     qorva_egress::SseDecoder decoder;
//     std::vector<qorva_egress::SseEvent> events;
//     for (;;) {
//         auto chunk = stream.next_chunk(cancel);
//         if (!chunk) return chunk.error();
//         if (!*chunk) break;
//         if (auto fed = decoder.feed(**chunk, events); !fed) return fed.error();
//         for (auto& event : events) handle(event);
//         events.clear();
//     }
//     // then decoder.finish(events)
//
// SSE framing follows the event-stream format: lines end in LF, CR LF or a lone CR (also when the
// CR and the LF arrive in different chunks); "field: value" lines with one space after the colon
// dropped; "data" lines joined with LF; ":" lines are comments; an empty line dispatches the event
// when it has data. Text is made valid UTF-8 (U+FFFD for bad bytes); a character split across two
// chunks is kept whole.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <qorva_base/utf8.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_egress {

/// Failure of a stream decoder. The decoder stays failed: later feeds return the same error.
class DecodeError {
public:
    enum class Kind {
        EventTooLarge, // one server-sent event (or one line of it) exceeded the decoder's cap
        LineTooLarge,  // one NDJSON line exceeded the splitter's cap
    };
    DecodeError(Kind kind, std::size_t limit) : m_kind(kind), m_limit(limit) {}

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::size_t limit() const { return m_limit; }
    /// "server-sent event exceeds the limit of N bytes" / "NDJSON line exceeds the limit of N
    /// bytes".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const DecodeError&, const DecodeError&) = default;

private:
    Kind m_kind;
    std::size_t m_limit;
};

struct SseEvent {
    std::string event = "message"; // the "event" field; "message" when the event names none
    std::string data;              // the "data" lines joined with LF
    std::string id;                // the last event id seen so far in the stream ("" when none)
    std::optional<std::uint64_t> retry; // a "retry" field given with this event, in ms

    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

/// Default cap of one SSE event: 16 MiB.
inline constexpr std::size_t default_max_sse_event_bytes = 16u * 1024 * 1024;
/// Default cap of one NDJSON line: 16 MiB.
inline constexpr std::size_t default_max_ndjson_line_bytes = 16u * 1024 * 1024;

class SseDecoder {
public:
    /// `max_event_bytes` caps the bytes of one event: its lines so far (field names included,
    /// line ends not) plus the line being read.
    explicit SseDecoder(std::size_t max_event_bytes = default_max_sse_event_bytes);

    /// Decodes `chunk`, appending every event it completes to `out` (in order). Fails with
    /// EventTooLarge when the event being read grows beyond the cap; events completed before the
    /// failing point are still appended.
    [[nodiscard]] std::expected<void, DecodeError> feed(std::string_view chunk,
                                                        std::vector<SseEvent>& out);
    /// The body ended. A last line without its end is taken as a line; an event that was not
    /// closed by an empty line is dropped, as the format requires. Returns the decoder's error if
    /// it has failed.
    [[nodiscard]] std::expected<void, DecodeError> finish(std::vector<SseEvent>& out);

    /// The last event id seen ("" when none).
    [[nodiscard]] const std::string& last_event_id() const { return m_last_id; }
    /// The last valid "retry" value seen, in ms.
    [[nodiscard]] std::optional<std::uint64_t> retry() const { return m_retry; }

private:
    void take_text(std::string_view text, std::vector<SseEvent>& out);
    void process_line(std::string_view line, std::vector<SseEvent>& out);
    void dispatch(std::vector<SseEvent>& out);

    std::size_t m_max_event_bytes;
    qorva_base::Utf8StreamDecoder m_utf8; // holds a character split across chunks
    std::string m_decoded;                // scratch: the chunk as valid UTF-8
    std::string m_line;                   // the line read so far (no line end seen yet)
    bool m_after_cr = false;              // the previous text ended in CR: an LF next belongs to it
    bool m_at_stream_start = true;        // a byte-order mark at the very start is dropped
    std::string m_data;
    std::size_t m_event_bytes = 0; // bytes of the current event's lines read so far
    std::string m_event;
    std::optional<std::uint64_t> m_event_retry;
    std::string m_last_id;
    std::optional<std::uint64_t> m_retry;
    std::optional<DecodeError> m_error;
};

/// Splits a body into NDJSON lines: LF ends a line, a CR before it is dropped, empty lines are
/// skipped. Lines are made valid UTF-8 (U+FFFD for bad bytes).
class NdjsonSplitter {
public:
    explicit NdjsonSplitter(std::size_t max_line_bytes = default_max_ndjson_line_bytes);

    /// Appends every line `chunk` completes to `out`. Fails with LineTooLarge when a line grows
    /// beyond the cap (lines completed before it are still appended).
    [[nodiscard]] std::expected<void, DecodeError> feed(std::string_view chunk,
                                                        std::vector<std::string>& out);
    /// The body ended: a last line without LF is appended when not empty.
    [[nodiscard]] std::expected<void, DecodeError> finish(std::vector<std::string>& out);

private:
    void emit(std::string_view line, std::vector<std::string>& out);

    std::size_t m_max_line_bytes;
    std::string m_line;
    std::optional<DecodeError> m_error;
};

} // namespace qorva_egress
