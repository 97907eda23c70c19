/*
 * Cuts a stream that arrives in arbitrary chunks into server-sent events or NDJSON lines. Both
 * decoders keep an unfinished line in m_line between calls and append finished items to the
 * caller's vector; finish handles what is left when the stream ends. In SseDecoder, take_text
 * finds the lines, process_line reads their fields and dispatch builds the event, while
 * NdjsonSplitter passes each line to emit. Exceeding the size limit sets m_error, after which feed
 * and finish return that same error; items already in the vector stay there.
 */
#include <algorithm>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <qorva_egress/stream_decoders.hpp>
#include <utility>

namespace qorva_egress {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Position of the first CR or LF at or after `from`, or npos. The caller keeps `next_cr` and
// `next_lf` between calls so that each byte is scanned once (memchr over the rest each time
// would turn a text with many LFs and no CR quadratic).
struct LineEndFinder {
    std::string_view text;
    std::size_t next_cr = 0;
    std::size_t next_lf = 0;
    // The flags tell "not searched yet" from a line end found at position 0.
    bool cr_valid = false;
    bool lf_valid = false;

    static std::size_t find(std::string_view text, char c, std::size_t from) {
        if (from >= text.size()) return std::string_view::npos;
        const void* hit = std::memchr(text.data() + from, c, text.size() - from);
        return hit == nullptr
                   ? std::string_view::npos
                   : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    }

    // `from` must not go backwards within one text. A stored position is searched again only once
    // `from` has passed it, and npos stays, since no such byte is left.
    std::size_t next(std::size_t from) {
        if (!cr_valid || (next_cr != std::string_view::npos && next_cr < from)) {
            next_cr = find(text, '\r', from);
            cr_valid = true;
        }
        if (!lf_valid || (next_lf != std::string_view::npos && next_lf < from)) {
            next_lf = find(text, '\n', from);
            lf_valid = true;
        }
        // npos is the largest size_t, so the minimum is whichever end was found, or npos if
        // neither was.
        return std::min(next_cr, next_lf);
    }
};

// The whole value must be decimal digits: "3000" is taken, while "3000ms", "+5", " 5" and a number
// beyond 64 bits are refused.
std::optional<std::uint64_t> parse_retry(std::string_view value) {
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return n;
}

} // namespace

std::string DecodeError::display() const {
    switch (m_kind) {
    case Kind::EventTooLarge:
        return fmt::format("server-sent event exceeds the limit of {} bytes", m_limit);
    case Kind::LineTooLarge:
        return fmt::format("NDJSON line exceeds the limit of {} bytes", m_limit);
    }
    return "stream decoding failed";
}

// ---------------------------------------------------------------------------------------------
// SseDecoder

SseDecoder::SseDecoder(std::size_t max_event_bytes) : m_max_event_bytes(max_event_bytes) {}

std::expected<void, DecodeError> SseDecoder::feed(std::string_view chunk,
                                                  std::vector<SseEvent>& out) {
    if (m_error) return std::unexpected(*m_error);
    // Without this the text of the previous chunk would be processed again.
    m_decoded.clear();
    m_utf8.feed_into(chunk, m_decoded);
    take_text(m_decoded, out);
    if (m_error) return std::unexpected(*m_error);
    return {};
}

std::expected<void, DecodeError> SseDecoder::finish(std::vector<SseEvent>& out) {
    if (m_error) return std::unexpected(*m_error);
    // Text that m_utf8 gives out only at its end goes through the same path, so it may still
    // complete a line or hit the limit.
    const std::string tail = m_utf8.finish();
    take_text(tail, out);
    if (m_error) return std::unexpected(*m_error);
    if (!m_line.empty()) {
        // A last line without its end still counts as a line (it may set the id or retry), but
        // the event it belongs to was never closed and is not dispatched.
        const std::string line = std::exchange(m_line, {});
        process_line(line, out);
    }
    // Drops the event left open; the last id and m_retry are kept.
    m_data.clear();
    m_event.clear();
    m_event_retry.reset();
    m_event_bytes = 0;
    m_after_cr = false;
    return {};
}

void SseDecoder::take_text(std::string_view text, std::vector<SseEvent>& out) {
    // The first non-empty text clears the flag whether or not it has the mark, so the same bytes
    // later in the stream stay part of the text.
    if (m_at_stream_start && !text.empty()) {
        m_at_stream_start = false;
        if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
    }
    std::size_t pos = 0;
    if (m_after_cr && !text.empty()) {
        // The previous text ended in CR, which already ended its line: an LF right after it is
        // the second half of that CR LF.
        m_after_cr = false;
        if (text.front() == '\n') pos = 1;
    }
    LineEndFinder finder{text};
    while (pos < text.size() && !m_error) {
        const std::size_t end = finder.next(pos);
        if (end == std::string_view::npos) {
            const std::string_view rest = text.substr(pos);
            // The sum covers the earlier lines of this event, the line kept so far and the new
            // bytes, without line ends. It is checked before anything is appended, so the buffers
            // stay within the limit. With a limit of 10, "data: abcd" just fits and a following
            // line "x" fails.
            if (m_event_bytes + m_line.size() + rest.size() > m_max_event_bytes) {
                m_error = DecodeError(DecodeError::Kind::EventTooLarge, m_max_event_bytes);
                return;
            }
            m_line.append(rest);
            return;
        }
        const std::string_view piece = text.substr(pos, end - pos);
        if (m_event_bytes + m_line.size() + piece.size() > m_max_event_bytes) {
            m_error = DecodeError(DecodeError::Kind::EventTooLarge, m_max_event_bytes);
            return;
        }
        // Taken now because m_line is cleared below.
        const std::size_t line_bytes = m_line.size() + piece.size();
        // A line that lies wholly inside this text is read in place; only one split between texts
        // is joined in m_line.
        if (m_line.empty()) {
            process_line(piece, out);
        } else {
            m_line.append(piece);
            process_line(m_line, out);
            m_line.clear();
        }
        // An empty line ends the event (process_line reset the count); others add to it.
        if (line_bytes > 0) m_event_bytes += line_bytes;
        if (text[end] == '\r') {
            // Whether an LF follows is known only with the next text, so the flag carries the
            // question over. The line itself has already been processed.
            if (end + 1 == text.size()) {
                m_after_cr = true;
                pos = end + 1;
            } else {
                pos = text[end + 1] == '\n' ? end + 2 : end + 1;
            }
        } else {
            pos = end + 1;
        }
    }
}

void SseDecoder::process_line(std::string_view line, std::vector<SseEvent>& out) {
    if (line.empty()) {
        dispatch(out);
        return;
    }
    if (line.front() == ':') return; // a comment (keep-alive)

    std::string_view field = line;
    // A line without a colon is a field name with an empty value. Only one space after the colon
    // is removed: "data:  a" gives " a".
    std::string_view value;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "data") {
        // Every data line adds its own LF, so "data: a" and "data: b" end up as "a\nb" once
        // dispatch drops the last one. A bare "data" line leaves just the LF, which is enough for
        // an event with empty data.
        m_data.append(value);
        m_data.push_back('\n');
    } else if (field == "event") {
        m_event.assign(value);
    } else if (field == "id") {
        // An id containing a NUL is ignored and the former one stays; an empty id replaces it with
        // the empty text.
        if (value.find('\0') == std::string_view::npos) m_last_id.assign(value);
    } else if (field == "retry") {
        if (const auto retry = parse_retry(value)) {
            // m_retry outlasts the event, while m_event_retry belongs to the current one and is
            // reset with it.
            m_retry = retry;
            m_event_retry = retry;
        }
    }
    // Any other field is ignored.
}

void SseDecoder::dispatch(std::vector<SseEvent>& out) {
    m_event_bytes = 0;
    if (m_data.empty()) {
        // No data line: nothing to dispatch. The event name goes; the id and retry stay.
        m_event.clear();
        m_event_retry.reset();
        return;
    }
    m_data.pop_back(); // the LF after the last data line
    SseEvent event;
    if (!m_event.empty()) event.event = std::move(m_event);
    event.data = std::move(m_data);
    // Copied, not moved: later events carry the same id until another id line changes it.
    event.id = m_last_id;
    event.retry = m_event_retry;
    out.push_back(std::move(event));
    // A moved-from string has an unspecified value, so both are emptied explicitly before the next
    // event.
    m_data.clear();
    m_event.clear();
    m_event_retry.reset();
}

// ---------------------------------------------------------------------------------------------
// NdjsonSplitter

NdjsonSplitter::NdjsonSplitter(std::size_t max_line_bytes) : m_max_line_bytes(max_line_bytes) {}

std::expected<void, DecodeError> NdjsonSplitter::feed(std::string_view chunk,
                                                      std::vector<std::string>& out) {
    if (m_error) return std::unexpected(*m_error);
    std::size_t pos = 0;
    while (pos < chunk.size()) {
        const void* hit = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
        const std::size_t end =
            hit == nullptr ? chunk.size()
                           : static_cast<std::size_t>(static_cast<const char*>(hit) - chunk.data());
        const std::string_view piece = chunk.substr(pos, end - pos);
        // A CR before the LF counts too, since emit removes it later: with a limit of 4,
        // "abcd\r\n" fails.
        if (m_line.size() + piece.size() > m_max_line_bytes) {
            m_error = DecodeError(DecodeError::Kind::LineTooLarge, m_max_line_bytes);
            return std::unexpected(*m_error);
        }
        if (hit == nullptr) {
            m_line.append(piece);
            break;
        }
        if (m_line.empty()) {
            emit(piece, out);
        } else {
            m_line.append(piece);
            emit(m_line, out);
            m_line.clear();
        }
        pos = end + 1;
    }
    return {};
}

// A last line without LF is still emitted. If the stream ended in LF, m_line is empty and emit
// drops it as blank.
std::expected<void, DecodeError> NdjsonSplitter::finish(std::vector<std::string>& out) {
    if (m_error) return std::unexpected(*m_error);
    const std::string line = std::exchange(m_line, {});
    emit(line, out);
    return {};
}

void NdjsonSplitter::emit(std::string_view line, std::vector<std::string>& out) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return; // blank line
    // Conversion waits for the whole line, so a character split between two chunks is joined
    // before it is decoded.
    out.push_back(qorva_base::to_utf8_lossy(line));
}

} // namespace qorva_egress
