#pragma once
// UUIDs: random (version 4), name-based with SHA-1 (version 5) and time-ordered (version 7).
//
//     auto id = qorva_base::Uuid::new_v4();
//     id.to_string()              // "9b2c…-…", 36 lower-case characters with hyphens
//     auto ns = qorva_base::Uuid::namespace_dns();
//     qorva_base::Uuid::new_v5(ns, "www.example.com").to_string()
//                                 // "2ed6657d-e927-568b-95e1-2665a8aea6a2"
//     auto parsed = qorva_base::Uuid::parse(text);   // expected<Uuid, UuidParseError>
//
// Version 7 ids carry the Unix time in milliseconds in their first 48 bits and random bits in
// the rest. Within one process they are strictly increasing: an id made later never sorts before
// one made earlier, even within one millisecond or when the clock steps back (the previous id's
// time is then kept and its random part counted up).

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <mutex>
#include <qorva_base/clock.hpp>
#include <string>
#include <string_view>

namespace qorva_base {

/// The layout family that the variant bits of a UUID name.
enum class UuidVariant {
    Ncs,       ///< 0xxx: reserved, NCS backward compatibility
    Rfc4122,   ///< 10xx: the layout of RFC 4122 / RFC 9562 (every id made here)
    Microsoft, ///< 110x: reserved, Microsoft
    Future,    ///< 111x: reserved for the future
};

/// Why a text is not a UUID; `display()` gives the reason in the wording that UUID parsers
/// commonly use (e.g. "invalid group count: expected 5, found 3").
class UuidParseError {
public:
    enum class Kind {
        Character,    ///< a character other than a hexadecimal digit or hyphen
        SimpleLength, ///< a text without hyphens of a length other than 32
        GroupCount,   ///< a hyphenated text with other than five groups
        GroupLength,  ///< a group of the wrong length
        InvalidUtf8,  ///< the bytes are not UTF-8
    };

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;

    static UuidParseError character(char32_t found, std::size_t position);
    static UuidParseError simple_length(std::size_t length);
    static UuidParseError group_count(std::size_t count);
    static UuidParseError group_length(std::size_t group, std::size_t length);
    static UuidParseError invalid_utf8();

    friend bool operator==(const UuidParseError&, const UuidParseError&) = default;

private:
    UuidParseError(Kind kind, char32_t character, std::size_t a, std::size_t b)
        : m_kind(kind), m_character(character), m_a(a), m_b(b) {}

    Kind m_kind;
    char32_t m_character;
    std::size_t m_a; // position, length, count or group
    std::size_t m_b; // group length
};

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    /// The nil UUID (all zero).
    constexpr Uuid() = default;
    constexpr explicit Uuid(const Bytes& bytes) : m_bytes(bytes) {}

    /// A random version 4 UUID from the system's random source.
    [[nodiscard]] static Uuid new_v4();
    /// The version 5 UUID of `name` (its bytes) in `namespace_id`.
    [[nodiscard]] static Uuid new_v5(const Uuid& namespace_id, std::string_view name);
    /// A version 7 UUID for the system clock's current time.
    [[nodiscard]] static Uuid new_v7();
    /// A version 7 UUID for `clock`'s current time (the process-wide ordering still holds).
    [[nodiscard]] static Uuid new_v7(const Clock& clock);

    /// The name spaces of RFC 4122 appendix C.
    [[nodiscard]] static Uuid namespace_dns();
    [[nodiscard]] static Uuid namespace_url();
    [[nodiscard]] static Uuid namespace_oid();
    [[nodiscard]] static Uuid namespace_x500();

    /// Reads the hyphenated form (36 characters), the simple form (32 hexadecimal digits), the
    /// braced form "{…}" and the URN form "urn:uuid:…"; hexadecimal digits in either case.
    [[nodiscard]] static std::expected<Uuid, UuidParseError> parse(std::string_view text);

    [[nodiscard]] const Bytes& bytes() const { return m_bytes; }
    /// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
    [[nodiscard]] std::string to_string() const;
    /// 32 lower-case hexadecimal digits, no hyphens.
    [[nodiscard]] std::string to_simple_string() const;

    /// The version number of the version nibble (4, 5, 7, …; 0 for the nil UUID).
    [[nodiscard]] int version() const { return m_bytes[6] >> 4; }
    [[nodiscard]] UuidVariant variant() const;
    [[nodiscard]] bool is_nil() const { return *this == Uuid(); }
    /// The Unix time in milliseconds of the first 48 bits (meaningful for version 7).
    [[nodiscard]] std::uint64_t v7_unix_millis() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes m_bytes{};
};

/// A source of version 7 UUIDs that never go backwards: each id sorts after the one before,
/// even within one millisecond or when the clock steps back. Thread-safe. `Uuid::new_v7` uses
/// one generator for the whole process; a component or test may keep its own.
class UuidV7Generator {
public:
    [[nodiscard]] Uuid next(SystemTime now);
    [[nodiscard]] Uuid next(const Clock& clock) { return next(clock.now_system()); }

private:
    std::mutex m_mutex;
    bool m_any = false;
    std::uint64_t m_millis = 0; // time of the last id
    std::uint16_t m_rand_a = 0; // its 12 bits of "rand_a"
    std::uint64_t m_rand_b = 0; // its 62 bits of "rand_b"
};

} // namespace qorva_base
