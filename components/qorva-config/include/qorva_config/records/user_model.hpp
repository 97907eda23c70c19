#pragma once
// The per-user records of the user-model file `user-model.json`, with one reader each.
//
//     // {"users": {...}} is read by the user model's own top record, which hands the value of
//     // `users` to read_user_records:
//     qorva_json::TextSource source(users_text);
//     auto users = qorva_config::read_user_records(source);      // Result<map<id, UserRecord>>
//     if (!users) warn(users.error().display());                  // "... at line 3 column 9"
//
// Every record has a qorva_json codec (used by these readers), read from JSON text by the
// framework's rules (record.hpp) with these choices:
//   - UserRecord skips keys it does not know; UserBrief, UserStyle, Preferences and
//     DialecticInference refuse them ("unknown field `k`, expected one of …");
//   - every key of UserBrief and Preferences may be missing (the defaults below), also at the
//     end of the array form; the keys of UserRecord, UserStyle and DialecticInference are
//     required ("missing field `k`"; a short array: "invalid length n, expected struct Name
//     with N elements");
//   - an array with more elements than the record has keys: "trailing characters";
//   - null only for `name`.

#include <qorva_config/toml/record.hpp>

#include <qorva_json/error.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qorva_json {
class Source;
template <class T>
class Record;
template <class T>
class Enum;
} // namespace qorva_json

namespace qorva_config {

/// Spelled "novice", "intermediate", "expert"; read as that string or as an object whose one key
/// is the spelling with the value null.
enum class ExpertiseLevel : std::uint8_t { Novice, Intermediate, Expert };

const qorva_json::Enum<ExpertiseLevel>& json_schema(std::type_identity<ExpertiseLevel>);

struct UserStyle {
    float formality = 0.0F;
    float energy = 0.0F;
    float terseness = 0.0F;
    float emoji_use = 0.0F;

    friend bool operator==(const UserStyle&, const UserStyle&) = default;
    static const qorva_json::Record<UserStyle>& record();
};

struct DialecticInference {
    std::string kind;
    std::string subject;
    std::string value;
    float confidence = 0.0F;
    std::uint32_t evidence_count = 0;

    friend bool operator==(const DialecticInference&, const DialecticInference&) = default;
    static const qorva_json::Record<DialecticInference>& record();
};

struct UserBrief {
    std::optional<std::string> name;   ///< missing or null: none
    std::string summary;               ///< missing: ""
    UserStyle style;                   ///< missing: all 0.0
    std::int64_t last_observed_ts = 0; ///< missing: 0
    std::vector<DialecticInference> dialectic;

    friend bool operator==(const UserBrief&, const UserBrief&) = default;
    static const qorva_json::Record<UserBrief>& record();
};

struct Preferences {
    /// By topic, in byte order of the topics.
    std::map<std::string, ExpertiseLevel> expertise;
    std::map<std::string, std::string> tags;

    friend bool operator==(const Preferences&, const Preferences&) = default;
    static const qorva_json::Record<Preferences>& record();
};

struct UserRecord {
    UserBrief brief;
    Preferences preferences;
    std::uint64_t obs_count = 0;

    friend bool operator==(const UserRecord&, const UserRecord&) = default;
    static const qorva_json::Record<UserRecord>& record();
};

/// Each reader takes the JSON reader before a value and leaves it after the value.
/// The value of `users`: user id to record ("a map"); an id given twice keeps its later record.
[[nodiscard]] qorva_json::Result<std::map<std::string, UserRecord>> read_user_records(qorva_json::Source& source);
[[nodiscard]] qorva_json::Result<UserBrief> read_user_brief(qorva_json::Source& source);
[[nodiscard]] qorva_json::Result<UserStyle> read_user_style(qorva_json::Source& source);
/// "a sequence".
[[nodiscard]] qorva_json::Result<std::vector<DialecticInference>>
read_dialectic_inferences(qorva_json::Source& source);
[[nodiscard]] qorva_json::Result<Preferences> read_preferences(qorva_json::Source& source);
/// Topic to level ("a map"); an unknown level is "unknown variant `x`, expected one of
/// `novice`, `intermediate`, `expert`".
[[nodiscard]] qorva_json::Result<std::map<std::string, ExpertiseLevel>>
read_expertise_map(qorva_json::Source& source);

} // namespace qorva_config

QORVA_CONFIG_RECORD_CODEC(qorva_config::UserStyle);
QORVA_CONFIG_RECORD_CODEC(qorva_config::DialecticInference);
QORVA_CONFIG_RECORD_CODEC(qorva_config::UserBrief);
QORVA_CONFIG_RECORD_CODEC(qorva_config::Preferences);
QORVA_CONFIG_RECORD_CODEC(qorva_config::UserRecord);
