#pragma once
// The definitions behind QORVA_CONFIG_RECORD_CODEC and QORVA_CONFIG_ENUM_CODEC, and field
// codecs for TOML records. For the .cpp file that declares a record:
//
//     const qorva_json::Record<Limits>& Limits::record() {
//         static const auto r = qorva_json::Record<Limits>("Limits")
//             .optional("max", &Limits::max, qorva_config::usize);   // "expected usize"
//         return r;
//     }
//     QORVA_CONFIG_RECORD_CODEC_DEFINE(Limits);
//
//     const std::vector<std::string>& mode_names() { static const std::vector<std::string> n{"off", "on"}; return n; }
//     QORVA_CONFIG_ENUM_CODEC_DEFINE(Mode, mode_names());

#include <qorva_config/toml/record.hpp>
#include <qorva_config/toml/source.hpp>

#include <qorva_json/record.hpp>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_config {

/// A record read from `source`: the framework's object form; from a TomlSource, the array form
/// of TOML records (see record.hpp).
[[nodiscard]] qorva_json::Status read_toml_record(qorva_json::Source& source,
                                                  const qorva_json::detail::RecordCore& core,
                                                  void* record);

/// `out` reset to T{} and read with T::record() as above.
template <class T>
[[nodiscard]] qorva_json::Status read_toml_record(qorva_json::Source& source, T& out) {
    out = T{};
    return read_toml_record(source, T::record().core(), &out);
}

/// The index of the spelling the next value names: from a TomlSource a string or a one-entry
/// table with an empty value, from other sources a string.
[[nodiscard]] qorva_json::Result<std::size_t> read_toml_enum(qorva_json::Source& source,
                                                              std::span<const std::string> names);

/// The spelling's index, or the unknown-variant error (unpositioned) listing `names`.
[[nodiscard]] qorva_json::Result<std::size_t> find_spelling(std::string_view name,
                                                            std::span<const std::string> names);

/// An unsigned 64-bit integer whose expected text is `name` ("usize" for counts).
struct UnsignedCodec {
    std::string_view name = "u64";
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

    [[nodiscard]] qorva_json::Status read(qorva_json::Source& source, std::uint64_t& out) const {
        auto v = qorva_json::read_unsigned(source, max, name);
        if (!v) return std::unexpected(std::move(v.error()));
        out = *v;
        return {};
    }
    void write(qorva_json::Writer& writer, std::uint64_t value) const { writer.write_uint(value); }
};

inline constexpr UnsignedCodec usize{"usize"};

/// A std::optional member read with the codec of its value (for `defaulted` optional fields).
template <class C>
struct OptionalCodec {
    C inner{};

    template <class M>
    [[nodiscard]] qorva_json::Status read(qorva_json::Source& source, std::optional<M>& out) const {
        out.emplace();
        return inner.read(source, *out);
    }
    template <class M>
    void write(qorva_json::Writer& writer, const std::optional<M>& value) const {
        if (value) {
            inner.write(writer, *value);
        } else {
            writer.write_null();
        }
    }
};

/// A file-system path given as a string ("path string").
struct PathCodec {
    [[nodiscard]] qorva_json::Status read(qorva_json::Source& source, std::filesystem::path& out) const;
    void write(qorva_json::Writer& writer, const std::filesystem::path& value) const;
};

} // namespace qorva_config

#define QORVA_CONFIG_RECORD_CODEC_DEFINE(Type)                                                  \
    qorva_json::Status qorva_json::Codec<Type>::read(qorva_json::Source& source, Type& out) {  \
        return ::qorva_config::read_toml_record(source, out);                               \
    }                                                                                          \
    void qorva_json::Codec<Type>::write(qorva_json::Writer& writer, const Type& value) {       \
        Type::record().write(writer, value);                                                   \
    }                                                                                          \
    static_assert(true, "")

/// `names` is an expression giving the spellings in the order of the enumeration's values.
#define QORVA_CONFIG_ENUM_CODEC_DEFINE(Type, names)                                             \
    qorva_json::Status qorva_json::Codec<Type>::read(qorva_json::Source& source, Type& out) {  \
        auto index = ::qorva_config::read_toml_enum(source, names);                   \
        if (!index) return std::unexpected(std::move(index.error()));                          \
        out = static_cast<Type>(*index);                                                       \
        return {};                                                                             \
    }                                                                                          \
    void qorva_json::Codec<Type>::write(qorva_json::Writer& writer, const Type& value) {       \
        writer.write_string((names)[static_cast<std::size_t>(value)]);                         \
    }                                                                                          \
    static_assert(true, "")
