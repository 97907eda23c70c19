/*
 * Turns the module's errors, outcomes and observations into text, holding no state. Two kinds of
 * text come out. The tag key and the folded outcome word are what the local store keeps under a
 * user's tags, so changing them changes stored data. The debug overloads keep the detail that the
 * stored word drops, and they nest: an observation renders its outcome and its hint through the
 * other two.
 */
#include <qorva_user_model/backend.hpp>

#include <qorva_user_model/disk_state.hpp>

#include <fmt/format.h>

namespace qorva_user_model {

std::string UserModelError::display() const {
    switch (m_kind) {
    case Kind::Transport: return "backend transport: " + m_text;
    case Kind::Auth: return "backend auth: " + m_text;
    case Kind::Rejected: return "backend rejected: " + m_text;
    case Kind::Config: return "backend config: " + m_text;
    case Kind::Io: return "io: " + m_text;
    case Kind::Json: return "json: " + m_text;
    }
    return m_text;
}

// Five outcomes fold into three words, so a stored tag cannot tell Praised from Accepted, or
// Corrected from Rejected.
std::string_view outcome_text(Outcome outcome) {
    switch (outcome) {
    case Outcome::Accepted:
    case Outcome::Praised: return "accepted";
    case Outcome::Rejected:
    case Outcome::Corrected: return "rejected";
    case Outcome::Ignored: return "ignored";
    }
    return "ignored";
}

std::string outcome_tag_key(std::string_view domain) {
    return fmt::format("{}.last_outcome", domain);
}

namespace {

// Escapes quotes and backslashes only; a newline in the text passes through raw, so this is for
// debug output and not for JSON.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string optional_text(const std::optional<std::string>& value) {
    return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

} // namespace

std::string debug_string(Outcome outcome) {
    switch (outcome) {
    case Outcome::Accepted: return "Accepted";
    case Outcome::Rejected: return "Rejected";
    case Outcome::Corrected: return "Corrected";
    case Outcome::Ignored: return "Ignored";
    case Outcome::Praised: return "Praised";
    }
    return "Ignored";
}

std::string debug_string(const ToolHint& hint) {
    return fmt::format("ToolHint {{ model: {}, skill: {}, domain: {} }}", optional_text(hint.model),
                       optional_text(hint.skill), optional_text(hint.domain));
}

std::string debug_string(const Observation& observation) {
    const std::string outcome = observation.outcome ? "Some(" + debug_string(*observation.outcome) + ")" : "None";
    std::string fingerprint = "None";
    // Scores go through format_score, so 1 shows as 1.0 and a NaN shows as null.
    if (const auto& f = observation.style_fingerprint) {
        fingerprint = fmt::format("Some([{}, {}, {}, {}])", format_score((*f)[0]), format_score((*f)[1]),
                                  format_score((*f)[2]), format_score((*f)[3]));
    }
    return fmt::format("Observation {{ outcome: {}, hint: {}, style_fingerprint: {}, ts_secs: {} }}", outcome,
                       debug_string(observation.hint), fingerprint, observation.ts_secs);
}

} // namespace qorva_user_model
