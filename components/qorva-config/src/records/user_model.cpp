#include <qorva_config/records/user_model.hpp>

#include "records/json_records.hpp"

#include <qorva_json/record.hpp>

#include <nlohmann/json.hpp>

namespace qorva_config {

const qorva_json::Enum<ExpertiseLevel>& json_schema(std::type_identity<ExpertiseLevel>) {
    static const auto e = qorva_json::Enum<ExpertiseLevel>("ExpertiseLevel")
                              .value(ExpertiseLevel::Novice, "novice")
                              .value(ExpertiseLevel::Intermediate, "intermediate")
                              .value(ExpertiseLevel::Expert, "expert");
    return e;
}

const qorva_json::Record<UserStyle>& UserStyle::record() {
    static const auto r = qorva_json::Record<UserStyle>("UserStyle")
                              .required("formality", &UserStyle::formality)
                              .required("energy", &UserStyle::energy)
                              .required("terseness", &UserStyle::terseness)
                              .required("emoji_use", &UserStyle::emoji_use)
                              .refuse_unknown_fields();
    return r;
}

const qorva_json::Record<DialecticInference>& DialecticInference::record() {
    static const auto r = qorva_json::Record<DialecticInference>("DialecticInference")
                              .required("kind", &DialecticInference::kind)
                              .required("subject", &DialecticInference::subject)
                              .required("value", &DialecticInference::value)
                              .required("confidence", &DialecticInference::confidence)
                              .required("evidence_count", &DialecticInference::evidence_count)
                              .refuse_unknown_fields();
    return r;
}

const qorva_json::Record<UserBrief>& UserBrief::record() {
    static const auto r = qorva_json::Record<UserBrief>("UserBrief")
                              .optional("name", &UserBrief::name)
                              .defaulted("summary", &UserBrief::summary)
                              .defaulted("style", &UserBrief::style)
                              .defaulted("last_observed_ts", &UserBrief::last_observed_ts)
                              .defaulted("dialectic", &UserBrief::dialectic)
                              .refuse_unknown_fields();
    return r;
}

const qorva_json::Record<Preferences>& Preferences::record() {
    static const auto r = qorva_json::Record<Preferences>("Preferences")
                              .defaulted("expertise", &Preferences::expertise)
                              .defaulted("tags", &Preferences::tags)
                              .refuse_unknown_fields();
    return r;
}

const qorva_json::Record<UserRecord>& UserRecord::record() {
    static const auto r = qorva_json::Record<UserRecord>("UserRecord")
                              .required("brief", &UserRecord::brief)
                              .required("preferences", &UserRecord::preferences)
                              .required("obs_count", &UserRecord::obs_count);
    return r;
}

qorva_json::Result<std::map<std::string, UserRecord>> read_user_records(qorva_json::Source& source) {
    return qorva_json::read_from<std::map<std::string, UserRecord>>(source);
}

qorva_json::Result<UserBrief> read_user_brief(qorva_json::Source& source) {
    return qorva_json::read_from<UserBrief>(source);
}

qorva_json::Result<UserStyle> read_user_style(qorva_json::Source& source) {
    return qorva_json::read_from<UserStyle>(source);
}

qorva_json::Result<std::vector<DialecticInference>> read_dialectic_inferences(qorva_json::Source& source) {
    return qorva_json::read_from<std::vector<DialecticInference>>(source);
}

qorva_json::Result<Preferences> read_preferences(qorva_json::Source& source) {
    return qorva_json::read_from<Preferences>(source);
}

qorva_json::Result<std::map<std::string, ExpertiseLevel>> read_expertise_map(qorva_json::Source& source) {
    return qorva_json::read_from<std::map<std::string, ExpertiseLevel>>(source);
}

} // namespace qorva_config

// A brief, the user's style and the preferences may leave out every key; a style missing one
// of its four numbers is not a style.
QORVA_CONFIG_JSON_RECORD_CODEC_DEFINE(qorva_config::UserStyle, 4);
QORVA_CONFIG_JSON_RECORD_CODEC_DEFINE(qorva_config::DialecticInference, 5);
QORVA_CONFIG_JSON_RECORD_CODEC_DEFINE(qorva_config::UserBrief, 0);
QORVA_CONFIG_JSON_RECORD_CODEC_DEFINE(qorva_config::Preferences, 0);
QORVA_CONFIG_JSON_RECORD_CODEC_DEFINE(qorva_config::UserRecord, 3);
