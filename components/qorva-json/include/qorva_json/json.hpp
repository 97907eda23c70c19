#pragma once
// qorva-json: the JSON reader, the declared-record framework and the writers.
//
//     #include <qorva_json/json.hpp>
//     #include <nlohmann/json.hpp>            // where Values are built or inspected
//
//     enum class Role { User, Assistant };
//     const qorva_json::Enum<Role>& json_schema(std::type_identity<Role>) {   // found by ADL
//         static const auto e = qorva_json::Enum<Role>("Role")
//             .value(Role::User, "user").value(Role::Assistant, "assistant");
//         return e;
//     }
//     struct Note {
//         Role role = Role::User;
//         std::string text;
//         std::vector<std::string> tags;
//         std::optional<qorva_json::Value> extra;
//         static const qorva_json::Record<Note>& record() {
//             static const auto r = qorva_json::Record<Note>("Note")
//                 .required("role", &Note::role)
//                 .required("text", &Note::text)
//                 .defaulted("tags", &Note::tags).omit_when_empty()
//                 .optional("extra", &Note::extra);
//             return r;
//         }
//     };
//
//     auto note = qorva_json::read<Note>(R"({"text":"hi","role":"user"})");
//     if (!note) std::cerr << note.error().display() << '\n';     // "... at line 1 column 9"
//     std::string line = qorva_json::write(*note);                 // {"role":"user","text":"hi"}
//     std::string pretty = qorva_json::write(*note, qorva_json::Style::Pretty);
//     qorva_json::Value v = qorva_json::to_value(*note);           // members in key order
//     auto back = qorva_json::from_value<Note>(v);
//     auto any = qorva_json::parse(R"([1, 2.5, "x"])");            // Result<Value>
//     std::string compact = qorva_json::to_compact(*any);          // [1,2.5,"x"]
//
// Headers: error.hpp (ReadError), source.hpp (the Source interface, TextSource, ValueSource),
// reader.hpp (parse), writer.hpp (Writer, Sink, value writers), record.hpp (Codec, Record,
// Tagged, Enum, read/write/from_value/to_value).

#include <qorva_json/error.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/record.hpp>
#include <qorva_json/source.hpp>
#include <qorva_json/value.hpp>
#include <qorva_json/writer.hpp>
