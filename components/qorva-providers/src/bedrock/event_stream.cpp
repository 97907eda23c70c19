/*
 * Decodes the binary AWS event stream that carries a Bedrock answer and turns it into the
 * provider's stream events. bedrock_decode_event_stream pulls chunks from the body and gives them
 * to BedrockStreamDecoder::feed, which buffers them, cuts off whole frames with
 * parse_event_stream_frame and passes each to handle. An exception frame ends the stream with an
 * error event, while other payloads are unwrapped and go to the shared Anthropic decoder. The
 * decoder keeps its buffer, decoding state and first failure between calls, so chunks must arrive
 * in order and finish must come after the last one.
 */
#include <qorva_providers/bedrock/event_stream.hpp>

#include <qorva_providers/retry.hpp>

#include <qorva_base/base64.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_json/reader.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <array>

namespace qorva_providers::aws_event_stream {

namespace {

// Big-endian; the caller makes sure that four bytes exist at `at`. The cast through unsigned char
// keeps a byte such as 0x80 from being sign-extended into the upper bits.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// Big-endian for a count of up to 8: the bytes 01 2C give 1 * 256 + 44 = 300. The caller checks
// the range.
std::uint64_t read_be(std::string_view bytes, std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Big-endian, the inverse of read_u32: 300 is written as 00 00 01 2C.
void write_u32(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xFF));
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

// Zero is zlib's starting value for a fresh checksum.
std::uint32_t crc32_of(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    }
    return out;
}

// The headers block: name length (u8), name, value type (u8), value.
std::optional<std::vector<EventStreamHeader>> parse_headers(std::string_view block) {
    std::vector<EventStreamHeader> headers;
    std::size_t at = 0;
    // `at` never passes block.size(), because each advance is checked first, so the subtraction
    // cannot wrap.
    const auto need = [&](std::size_t count) { return block.size() - at >= count; };
    while (at < block.size()) {
        const std::size_t name_len = static_cast<unsigned char>(block[at++]);
        // The extra byte is the value type, so one check covers both the name and the type read
        // after it.
        if (name_len == 0 || !need(name_len + 1)) return std::nullopt;
        EventStreamHeader header;
        header.name = std::string(block.substr(at, name_len));
        at += name_len;
        const auto type = static_cast<unsigned char>(block[at++]);
        switch (type) {
        case 0: header.value = "true"; break;
        case 1: header.value = "false"; break;
        case 2:
        case 3:
        case 4:
        case 5: {
            const std::size_t width = type == 2 ? 1 : type == 3 ? 2 : type == 4 ? 4 : 8;
            if (!need(width)) return std::nullopt;
            const std::uint64_t raw = read_be(block, at, width);
            // Sign extension for the narrow widths: flipping the sign bit and subtracting its
            // weight maps 0xFF to 127 - 128 = -1 and 0x05 to 133 - 128 = 5. At eight bytes the
            // plain cast is enough.
            const std::int64_t value =
                width == 8 ? static_cast<std::int64_t>(raw)
                           : static_cast<std::int64_t>(raw ^ (1ULL << (width * 8 - 1))) -
                                 static_cast<std::int64_t>(1ULL << (width * 8 - 1));
            header.value = std::to_string(value);
            at += width;
            break;
        }
        // Both types have a two-byte length ahead of the value and are kept as raw bytes, with no
        // check of their encoding.
        case 6:
        case 7: {
            if (!need(2)) return std::nullopt;
            const std::size_t length = read_be(block, at, 2);
            at += 2;
            if (!need(length)) return std::nullopt;
            header.value = std::string(block.substr(at, length));
            at += length;
            break;
        }
        case 8:
            if (!need(8)) return std::nullopt;
            header.value = std::to_string(static_cast<std::int64_t>(read_be(block, at, 8)));
            at += 8;
            break;
        // Sixteen bytes become 32 lowercase hex digits without dashes.
        case 9:
            if (!need(16)) return std::nullopt;
            header.value = hex_of(block.substr(at, 16));
            at += 16;
            break;
        // The width of an unknown type is not known, so the next header cannot be found and the
        // whole block is refused.
        default: return std::nullopt;
        }
        headers.push_back(std::move(header));
    }
    return headers;
}

// The message of an exception payload: its "message" (or "Message") string, else the payload.
std::string exception_message(const std::optional<std::string>& payload) {
    if (!payload) return {};
    // A payload that is not a JSON object, or has neither key as a string, is shown whole, with
    // invalid UTF-8 replaced.
    auto document = qorva_json::parse(*payload);
    if (document && document->is_object()) {
        for (const char* key : {"message", "Message"}) {
            const auto found = document->find(key);
            if (found != document->end() && found->is_string()) return found->get<std::string>();
        }
    }
    return qorva_base::to_utf8_lossy(*payload);
}

} // namespace

// The match is exact and the first entry wins on duplicates. The view points into this frame and
// must not outlive it.
std::optional<std::string_view> EventStreamFrame::header(std::string_view name) const {
    for (const auto& entry : headers) {
        if (entry.name == name) return std::string_view(entry.value);
    }
    return std::nullopt;
}

std::expected<std::optional<EventStreamFrame>, ProviderError>
parse_event_stream_frame(std::string_view buffer) {
    // An empty optional means "wait for more bytes" and is not an error. Twelve bytes hold the two
    // lengths and the first checksum, all that lies ahead of the headers.
    if (buffer.size() < 12) return std::optional<EventStreamFrame>();
    const std::uint32_t total_len = read_u32(buffer, 0);
    const std::uint32_t headers_len = read_u32(buffer, 4);
    // This test comes first because the next one subtracts min_frame_bytes from total_len, which
    // would wrap for a smaller value.
    if (total_len < min_frame_bytes) {
        return std::unexpected(ProviderError::sse_parse(fmt::format(
            "AWS event-stream frame declares total_len={} (< 16-byte minimum)", total_len)));
    }
    if (headers_len > total_len - min_frame_bytes) {
        return std::unexpected(ProviderError::sse_parse(
            fmt::format("AWS event-stream frame declares headers_len={} exceeding total_len-16={}",
                        headers_len, total_len - min_frame_bytes)));
    }
    // Both lengths are judged before waiting for the rest, so a bad length fails at once instead
    // of filling the buffer.
    if (buffer.size() < total_len) return std::optional<EventStreamFrame>();
    auto headers = parse_headers(buffer.substr(12, headers_len));
    if (!headers) {
        return std::unexpected(
            ProviderError::sse_parse("AWS event-stream frame has malformed headers"));
    }
    EventStreamFrame frame;
    frame.headers = std::move(*headers);
    frame.total_len = total_len;
    // With headers_len 10 and total_len 31 the payload runs from 22 to 27, five bytes, and the
    // last four bytes are the closing checksum. An empty payload leaves the field unset.
    const std::size_t payload_start = 12 + static_cast<std::size_t>(headers_len);
    const std::size_t payload_end = total_len - 4;
    if (payload_end > payload_start)
        frame.payload = std::string(buffer.substr(payload_start, payload_end - payload_start));
    return std::optional<EventStreamFrame>(std::move(frame));
}

// Writes the layout that parse_event_stream_frame reads, with each header as type 7. Lengths take
// one byte for a name and two for a value, so names must have 1 to 255 bytes and values at most
// 65535.
std::string encode_event_stream_frame(const std::vector<EventStreamHeader>& headers,
                                      std::string_view payload) {
    std::string block;
    for (const auto& header : headers) {
        block.push_back(static_cast<char>(header.name.size()));
        block += header.name;
        block.push_back(7);
        block.push_back(static_cast<char>((header.value.size() >> 8) & 0xFF));
        block.push_back(static_cast<char>(header.value.size() & 0xFF));
        block += header.value;
    }
    std::string out;
    write_u32(out, static_cast<std::uint32_t>(16 + block.size() + payload.size()));
    write_u32(out, static_cast<std::uint32_t>(block.size()));
    // Covers only the eight bytes written so far; the checksum at the end covers everything before
    // it, this one included.
    write_u32(out, crc32_of(out));
    out += block;
    out += payload;
    write_u32(out, crc32_of(out));
    return out;
}

BedrockStreamDecoder::BedrockStreamDecoder(qorva_config::DebugConfig dumps)
    : m_dumps(std::move(dumps)) {
    m_state.family = StopFamily::Bedrock;
    // The body's cache markers carry no lifetime: five minutes.
    m_state.cache_ttl = CacheTtl::FiveMinutes;
}

std::expected<void, ProviderError> BedrockStreamDecoder::feed(std::string_view chunk,
                                                              std::vector<StreamEvent>& out) {
    // A failure is final: each later call returns the same error. After an exception frame,
    // further bytes are dropped without an error.
    if (m_failure) return std::unexpected(*m_failure);
    if (m_ended) return {};
    m_buffer.append(chunk);
    // The limit counts the leftover tail plus the new chunk, as it is checked before any frame is
    // cut off.
    if (m_buffer.size() > max_buffer_bytes) {
        m_failure = ProviderError::sse_parse(fmt::format(
            "AWS event-stream buffer exceeded {} bytes without a complete message frame",
            max_buffer_bytes));
        m_buffer.clear();
        return std::unexpected(*m_failure);
    }
    // Frames are stepped over by offset and erased in one go after the loop. With 50 bytes holding
    // two frames of 20, consumed reaches 40 and a tail of 10 waits for the next chunk.
    std::size_t consumed = 0;
    while (!m_ended) {
        auto frame = parse_event_stream_frame(std::string_view(m_buffer).substr(consumed));
        // Events of frames ahead of the bad one stay in out, so the caller can still deliver them.
        if (!frame) {
            m_failure = frame.error();
            m_buffer.clear();
            return std::unexpected(*m_failure);
        }
        if (!*frame) break;
        consumed += (*frame)->total_len;
        handle(**frame, out);
    }
    m_buffer.erase(0, consumed);
    if (m_ended) m_buffer.clear();
    return {};
}

void BedrockStreamDecoder::handle(const EventStreamFrame& frame, std::vector<StreamEvent>& out) {
    const auto message_type = frame.header(":message-type");
    // A frame without the header compares unequal to both strings and is treated as an ordinary
    // payload.
    if (message_type == "exception" || message_type == "error") {
        std::string type;
        std::string message;
        if (message_type == "exception") {
            type = std::string(frame.header(":exception-type").value_or("exception"));
            message = exception_message(frame.payload);
        } else {
            type = std::string(frame.header(":error-code").value_or("error"));
            const auto header_message = frame.header(":error-message");
            message = header_message ? std::string(*header_message)
                                     : exception_message(frame.payload);
        }
        out.push_back(ErrorEvent{"Bedrock stream exception " + type + ": " + message});
        // m_terminal keeps finish from also reporting a truncated answer; m_ended stops feed from
        // reading on.
        m_terminal = true;
        m_ended = true;
        return;
    }
    if (frame.payload) handle_payload(*frame.payload, out);
}

void BedrockStreamDecoder::handle_payload(std::string_view payload, std::vector<StreamEvent>& out) {
    auto wrapper = qorva_json::parse(payload);
    if (!wrapper || !wrapper->is_object()) return;
    const auto bytes = wrapper->find("bytes");
    // Each payload is a JSON object whose "bytes" string is a base64-encoded event. A payload that
    // does not fit this shape is skipped, and the stream goes on.
    if (bytes == wrapper->end() || !bytes->is_string()) return;
    auto decoded = qorva_base::base64_decode(bytes->get_ref<const std::string&>(), qorva_base::Base64::Standard,
                                                qorva_base::MissingPadding::Refuse);
    if (!decoded || !qorva_base::is_valid_utf8(*decoded)) return;
    retry::dump_response_text(m_dumps, *decoded);
    auto event = qorva_json::parse(*decoded);
    if (!event) return;
    // The shared decoder expects an SSE event name. There is no such line here, so the event's own
    // "type" stands in for it.
    std::string name;
    if (event->is_object()) {
        const auto type = event->find("type");
        if (type != event->end() && type->is_string()) name = type->get<std::string>();
    }
    // out may already hold events from earlier frames; only those added by this one are examined.
    const std::size_t before = out.size();
    anthropic_shared::anthropic_decode_sse(name, *decoded, m_state, out);
    for (std::size_t i = before; i < out.size(); ++i) {
        // Marks the answer as complete without setting m_ended, so frames that follow are still
        // decoded.
        if (std::holds_alternative<Done>(out[i]) || std::holds_alternative<ErrorEvent>(out[i]))
            m_terminal = true;
    }
}

// Tells a complete answer from a cut connection: a body that ends with no Done or error event is
// an error. It adds no events itself.
std::expected<void, ProviderError> BedrockStreamDecoder::finish(std::vector<StreamEvent>&) {
    if (m_failure) return std::unexpected(*m_failure);
    if (m_terminal) return {};
    return std::unexpected(ProviderError::connection(
        "Bedrock event stream ended before message_delta stop_reason — response truncated"));
}

std::expected<void, ProviderError> bedrock_decode_event_stream(qorva_egress::ResponseStream& body,
                                                               const qorva_config::DebugConfig& dumps,
                                                               EventSink& sink) {
    BedrockStreamDecoder decoder(dumps);
    decoder.set_answer_bound(sink.answer_bound());
    std::vector<StreamEvent> events;
    // Returns false once the sink refuses an event; the callers below then stop without an error.
    // Clearing is needed because the events were moved from and the vector is used again.
    auto deliver = [&]() {
        for (auto& event : events) {
            if (!sink.send(std::move(event))) return false;
        }
        events.clear();
        return true;
    };
    while (!decoder.ended()) {
        auto chunk = body.next_chunk(sink.token());
        if (!chunk) {
            // Cancellation ends the stream quietly; other read failures become a connection error.
            if (sink.token().is_cancelled() ||
                chunk.error().kind() == qorva_egress::EgressError::Kind::Cancelled) {
                return {};
            }
            return std::unexpected(ProviderError::connection(chunk.error().text_without_url()));
        }
        // An empty chunk value marks the end of the body, and finish then decides whether the
        // answer was complete.
        if (!*chunk) break;
        auto fed = decoder.feed(**chunk, events);
        // Delivery comes before the error check, so text decoded ahead of a bad frame still
        // reaches the reader.
        if (!deliver()) return {};
        if (!fed) return std::unexpected(fed.error());
    }
    auto finished = decoder.finish(events);
    if (!deliver()) return {};
    return finished;
}

} // namespace qorva_providers::aws_event_stream
