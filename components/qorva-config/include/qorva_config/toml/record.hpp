#pragma once
// Codecs of records and enumerations that are read from TOML documents.
//
//     struct Limits {
//         std::optional<std::uint64_t> max;
//         static const qorva_json::Record<Limits>& record();
//     };
//     QORVA_CONFIG_RECORD_CODEC(Limits);      // at global scope, after the type
//
// A record declared this way reads like any record of the framework, except in its array form
// when the source is a TomlSource: the elements are the fields in declaration order; when they
// run out, every remaining field declared `defaulted` keeps its default, while a `required` or
// `optional` field fails with "invalid length <its position>, expected struct Name with N
// elements"; elements after the last field are dropped unread. (`optional` fields may still be
// left out of the table form; declare an optional field that the array form may also leave out
// as `defaulted` over a std::optional member.)
//
// QORVA_CONFIG_ENUM_CODEC(E) declares the codec of a C++ enumeration whose values are 0..N-1 in
// the order of their spellings: from TOML a string or a one-entry table (TomlSource's variant
// shapes), from other sources a string; written as its spelling.

#include <qorva_json/error.hpp>

namespace qorva_json {
class Source;
class Writer;
template <class T>
struct Codec;
template <class T>
class Record;
} // namespace qorva_json

#define QORVA_CONFIG_RECORD_CODEC(Type)                                                        \
    namespace qorva_json {                                                                     \
    template <>                                                                                \
    struct Codec<Type> {                                                                       \
        static Status read(Source& source, Type& out);                                         \
        static void write(Writer& writer, const Type& value);                                  \
    };                                                                                         \
    }                                                                                          \
    static_assert(true, "")

#define QORVA_CONFIG_ENUM_CODEC(Type) QORVA_CONFIG_RECORD_CODEC(Type)
