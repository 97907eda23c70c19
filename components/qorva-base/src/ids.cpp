/*
 * Creates, parses and prints UUIDs. Versions 4 and 7 draw on libsodium's random bytes, version 5
 * on libuuid's SHA-1 function. The version 7 ids of the process come from one shared generator
 * whose mutex-guarded state keeps them increasing. Parsing has a quick path that only accepts or
 * refuses, and a slower one, run after a refusal, that finds out what to tell the user.
 */
#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <qorva_base/ids.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <sodium.h>
#include <uuid/uuid.h>

namespace qorva_base {
namespace {

void random_bytes(void* buffer, std::size_t size) {
    // sodium_init is idempotent and thread-safe; it fails only when the system's random source
    // cannot be opened, which leaves nothing sound to do.
    static const int initialised = sodium_init();
    if (initialised < 0) std::abort();
    randombytes_buf(buffer, size);
}

// Overwrites the upper half of byte 6 with the version and the top two bits of byte 8 with binary
// 10. For version 4, 0xAB becomes 0x4B in byte 6, and 0xFF becomes 0xBF in byte 8.
void set_version_and_variant(Uuid::Bytes& bytes, int version) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
}

// Reads 32 hexadecimal digits, skipping hyphens at the given positions (none for the simple form).
std::optional<Uuid> read_hex(std::string_view text, bool hyphenated) {
    Uuid::Bytes bytes{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_digit_value(text[i]);
        // The digit limit also protects the array index below.
        if (v < 0 || digit >= 32) return std::nullopt;
        // Even digits fill the upper half of a byte, odd ones the lower: "6b" gives 0x60 and then
        // 0x6B.
        bytes[digit / 2] =
            static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
        ++digit;
    }
    if (digit != 32) return std::nullopt;
    return Uuid(bytes);
}

// Explains why `input` is not a UUID, in the order a reader would notice: a stray character, the
// length of a hyphen-free text, the number of groups, then the first group of a wrong length.
UuidParseError explain(std::string_view input) {
    if (!is_valid_utf8(input)) return UuidParseError::invalid_utf8();

    std::string_view body = input;
    std::size_t offset = 0;
    bool simple = true;
    // The offset remembers how much was stripped, so that positions refer to the full input.
    if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
        body = input.substr(1, input.size() - 2);
        offset = 1;
        simple = false;
    } else if (input.starts_with("urn:uuid:")) {
        body = input.substr(9);
        offset = 9;
        simple = false;
    }

    std::size_t hyphens = 0;
    std::array<std::size_t, 4> bounds{};
    // Walks by character, not by byte, so a non-ASCII character is reported whole. The test for
    // 0x80 comes before the narrowing to char, which could otherwise turn a high code point into a
    // seeming digit.
    for (std::size_t i = 0; i < body.size();) {
        const DecodedChar d = decode_utf8_char(body, i);
        if (d.code_point == '-') {
            // Later hyphens are counted for the message, but their places are not needed.
            if (hyphens < 4) bounds[hyphens] = i;
            ++hyphens;
        } else if (d.code_point >= 0x80 || hex_digit_value(static_cast<char>(d.code_point)) < 0) {
            // Positions count bytes from 1: a bad character right after "{" is at 2.
            return UuidParseError::character(d.code_point, i + offset + 1);
        }
        i += d.length;
    }

    // Only a bare text is measured as the simple form; 32 digits inside braces or after the prefix
    // count as one group instead of five.
    if (hyphens == 0 && simple) return UuidParseError::simple_length(input.size());
    if (hyphens != 4) return UuidParseError::group_count(hyphens + 1);
    static constexpr std::array<std::size_t, 5> kGroupStarts = {0, 9, 14, 19, 24};
    for (std::size_t g = 0; g < 4; ++g) {
        // The hyphens belong at 8, 13, 18 and 23. If the first is at 7, group 0 is reported with
        // length 7; later groups are measured from the hyphen before them.
        if (bounds[g] != kGroupStarts[g + 1] - 1) {
            return UuidParseError::group_length(g, bounds[g] - (g == 0 ? 0 : bounds[g - 1] + 1));
        }
    }
    // The first four groups fit at this point, which leaves the last one, starting at 24.
    return UuidParseError::group_length(4, body.size() - kGroupStarts[4]);
}

// The widths of the two version 7 fields: 62 random bits after the variant, and 48 bits of
// milliseconds.
constexpr std::uint64_t kRandBMask = (std::uint64_t{1} << 62) - 1;
constexpr std::uint64_t kMaxMillis = (std::uint64_t{1} << 48) - 1;

// One generator for the whole process, so ids stay ordered across threads and across both new_v7
// overloads.
UuidV7Generator& process_v7_generator() {
    static UuidV7Generator generator;
    return generator;
}

constexpr Uuid::Bytes namespace_bytes(std::uint8_t first) {
    // 6ba7b81x-9dad-11d1-80b4-00c04fd430c8 with x = 0 (DNS), 1 (URL), 2 (OID), 4 (X.500).
    return {0x6b, 0xa7, 0xb8, first, 0x9d, 0xad, 0x11, 0xd1,
            0x80, 0xb4, 0x00, 0xc0,  0x4f, 0xd4, 0x30, 0xc8};
}

} // namespace

// m_a holds the position, length, count or group number, depending on the kind; m_b is used just
// for the length of a group. Groups are numbered from 0.
std::string UuidParseError::display() const {
    switch (m_kind) {
    case Kind::Character: {
        std::string found;
        append_utf8(found, m_character);
        return fmt::format(
            "invalid character: expected an optional prefix of `urn:uuid:` followed by "
            "[0-9a-fA-F-], found `{}` at {}",
            found, m_a);
    }
    case Kind::SimpleLength:
        return fmt::format("invalid length: expected length 32 for simple format, found {}", m_a);
    case Kind::GroupCount:
        return fmt::format("invalid group count: expected 5, found {}", m_a);
    case Kind::GroupLength: {
        static constexpr std::array<std::size_t, 5> kExpected = {8, 4, 4, 4, 12};
        // The index is capped to stay inside the table.
        return fmt::format("invalid group length in group {}: expected {}, found {}", m_a,
                           kExpected[std::min<std::size_t>(m_a, 4)], m_b);
    }
    case Kind::InvalidUtf8:
        return "non-UTF8 input";
    }
    return "failed to parse a UUID";
}

UuidParseError UuidParseError::character(char32_t found, std::size_t position) {
    return {Kind::Character, found, position, 0};
}
UuidParseError UuidParseError::simple_length(std::size_t length) {
    return {Kind::SimpleLength, 0, length, 0};
}
UuidParseError UuidParseError::group_count(std::size_t count) {
    return {Kind::GroupCount, 0, count, 0};
}
UuidParseError UuidParseError::group_length(std::size_t group, std::size_t length) {
    return {Kind::GroupLength, 0, group, length};
}
UuidParseError UuidParseError::invalid_utf8() {
    return {Kind::InvalidUtf8, 0, 0, 0};
}

Uuid Uuid::new_v4() {
    Bytes bytes{};
    random_bytes(bytes.data(), bytes.size());
    set_version_and_variant(bytes, 4);
    return Uuid(bytes);
}

// The same namespace and name give the same id each time. libuuid sets the version and variant
// bits itself, so set_version_and_variant is not called.
Uuid Uuid::new_v5(const Uuid& namespace_id, std::string_view name) {
    uuid_t out;
    uuid_t ns;
    std::copy(namespace_id.m_bytes.begin(), namespace_id.m_bytes.end(), ns);
    uuid_generate_sha1(out, ns, name.data(), name.size());
    Bytes bytes{};
    std::copy(out, out + 16, bytes.begin());
    return Uuid(bytes);
}

Uuid Uuid::new_v7() {
    return process_v7_generator().next(system_clock().now_system());
}

// The clock supplies the time, but the order is still that of the shared generator: a clock behind
// the last id issued does not bring the time in the id back.
Uuid Uuid::new_v7(const Clock& clock) {
    return process_v7_generator().next(clock.now_system());
}

// Returns an id greater than the one before it from this generator, as long as the 48-bit time is
// not exhausted. A new millisecond takes fresh random bits; otherwise the 74 random bits are
// treated as one number, rand_a above rand_b, and counted up.
Uuid UuidV7Generator::next(SystemTime now) {
    const std::int64_t signed_millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Times before 1970 become 0 and those beyond 48 bits the maximum, so the shifts below lose
    // nothing.
    std::uint64_t millis =
        signed_millis < 0 ? 0 : std::min(static_cast<std::uint64_t>(signed_millis), kMaxMillis);

    struct {
        std::uint16_t a;
        std::uint64_t b;
        std::uint32_t step;
    } fresh{};
    // Drawn before the lock is taken, which keeps the locked part short.
    random_bytes(&fresh, sizeof fresh);
    std::uint16_t rand_a = fresh.a & 0x0FFF;
    std::uint64_t rand_b = fresh.b & kRandBMask;

    {
        std::lock_guard lock(m_mutex);
        if (m_any && millis <= m_millis) {
            // Same millisecond or a clock that went back: count up from the previous id by a
            // random step, so that ids stay ordered and still hard to guess.
            millis = m_millis;
            rand_a = m_rand_a;
            // The step lies between 1 and 2^31, never 0, so the id always changes. A 62-bit value
            // plus this step cannot overflow 64 bits.
            rand_b = m_rand_b + (fresh.step >> 1) + 1;
            if (rand_b > kRandBMask) {
                // Carries into rand_a: the excess over 62 bits is cut off and the 12-bit field
                // above goes up by one.
                rand_b &= kRandBMask;
                if (++rand_a > 0x0FFF) {
                    // All 74 bits used up within one millisecond: borrow the next one (the
                    // 48-bit time ends in the year 10889; there the last value is kept).
                    rand_a = fresh.a & 0x0FFF;
                    rand_b = fresh.b & kRandBMask;
                    if (millis < kMaxMillis) ++millis;
                }
            }
        }
        m_any = true;
        m_millis = millis;
        m_rand_a = rand_a;
        m_rand_b = rand_b;
    }

    // The fields are stored with the highest byte first, so comparing ids byte by byte, or as
    // text, follows their order of creation.
    Uuid::Bytes bytes{};
    for (std::size_t i = 0; i < 6; ++i)
        bytes[i] = static_cast<std::uint8_t>(millis >> (40 - 8 * i));
    bytes[6] = static_cast<std::uint8_t>(0x70 | (rand_a >> 8));
    bytes[7] = static_cast<std::uint8_t>(rand_a & 0xFF);
    // The upper 6 of the 62 bits go below the variant; the loop then stores the other 56, from
    // shift 48 at byte 9 to shift 0 at byte 15.
    bytes[8] = static_cast<std::uint8_t>(0x80 | (rand_b >> 56));
    for (std::size_t i = 9; i < 16; ++i)
        bytes[i] = static_cast<std::uint8_t>(rand_b >> (8 * (15 - i)));
    return Uuid(bytes);
}

Uuid Uuid::namespace_dns() {
    return Uuid(namespace_bytes(0x10));
}
Uuid Uuid::namespace_url() {
    return Uuid(namespace_bytes(0x11));
}
Uuid Uuid::namespace_oid() {
    return Uuid(namespace_bytes(0x12));
}
Uuid Uuid::namespace_x500() {
    return Uuid(namespace_bytes(0x14));
}

// The length selects the form: 32 plain digits, 36 with hyphens, 38 with braces around those (36 +
// 2), 45 with the URN prefix (9 + 36). Both cases of hexadecimal digits depend on hex_digit_value.
// Any other length, or a failed read, goes to explain.
std::expected<Uuid, UuidParseError> Uuid::parse(std::string_view text) {
    std::optional<Uuid> parsed;
    if (text.size() == 32) {
        parsed = read_hex(text, false);
    } else if (text.size() == 36) {
        parsed = read_hex(text, true);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        parsed = read_hex(text.substr(1, 36), true);
    } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
        parsed = read_hex(text.substr(9), true);
    }
    if (parsed) return *parsed;
    return std::unexpected(explain(text));
}

std::string Uuid::to_simple_string() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (std::uint8_t b : m_bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Cuts the 32 digits into groups of 8, 4, 4, 4 and 12, the layout that parse reads back.
std::string Uuid::to_string() const {
    const std::string simple = to_simple_string();
    std::string out;
    out.reserve(36);
    out.append(simple, 0, 8).append(1, '-');
    out.append(simple, 8, 4).append(1, '-');
    out.append(simple, 12, 4).append(1, '-');
    out.append(simple, 16, 4).append(1, '-');
    out.append(simple, 20, 12);
    return out;
}

// Tests the top bits of byte 8 from the shortest pattern to the longest: 0, 10, 110, and the rest.
// For example, 0xA5 begins with 10 and is Rfc4122.
UuidVariant Uuid::variant() const {
    const std::uint8_t b = m_bytes[8];
    if ((b & 0x80) == 0) return UuidVariant::Ncs;
    if ((b & 0xC0) == 0x80) return UuidVariant::Rfc4122;
    if ((b & 0xE0) == 0xC0) return UuidVariant::Microsoft;
    return UuidVariant::Future;
}

// Reads back the six bytes that UuidV7Generator::next stored. The version is not checked, so for
// other kinds of id the number is no time.
std::uint64_t Uuid::v7_unix_millis() const {
    std::uint64_t millis = 0;
    for (int i = 0; i < 6; ++i)
        millis = (millis << 8) | m_bytes[static_cast<std::size_t>(i)];
    return millis;
}

} // namespace qorva_base
