/*
 * Translates between the engine's user model and the flat text preferences held by Honcho. Reading
 * starts with the profile: brief() picks out the reserved keys and adds the inferences from a
 * second request, while preferences() sorts the remaining keys into expertise levels and tags.
 * Writing goes the other way, with observe() turning an observation into key and value pairs and
 * storing them one by one. The number helpers define the text form on both sides, so a change to
 * one direction must keep the other able to read it. Client errors pass through convert_error()
 * before they reach a caller, except that a failed fetch of the inferences is only logged.
 */
#include <qorva_honcho_adapter/adapter.hpp>

#include <qorva_base/log.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace qorva_honcho_adapter {

namespace qum = qorva_user_model;

namespace {

constexpr std::string_view key_name = "quorvel.name";
constexpr std::string_view key_summary = "quorvel.summary";
constexpr std::string_view key_ts = "quorvel.last_observed_ts";
constexpr std::string_view key_formality = "quorvel.style.formality";
constexpr std::string_view key_energy = "quorvel.style.energy";
constexpr std::string_view key_terseness = "quorvel.style.terseness";
constexpr std::string_view key_emoji = "quorvel.style.emoji_use";
// Not part of the reserved list, because these keys are matched by prefix and the domain follows
// the dot.
constexpr std::string_view expertise_prefix = "quorvel.expertise.";
// preferences() keeps these keys out of the tags, since brief() already delivers them. A new key
// read by brief() has to be added here too, or it will also appear as a tag.
constexpr std::array<std::string_view, 7> reserved = {key_name,      key_summary,    key_ts,   key_formality,
                                                      key_energy,    key_terseness,  key_emoji};

// Returns a copy, so the result does not depend on the map's lifetime. The key is turned into a
// std::string because this map's default ordering cannot search by string_view.
std::optional<std::string> lookup(const std::map<std::string, std::string>& map, std::string_view key) {
    const auto found = map.find(std::string(key));
    if (found == map.end()) return std::nullopt;
    return found->second;
}

// Folds only A to Z and ignores the locale, so the result is the same on each system.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

} // namespace

qum::UserModelError convert_error(const quorvel_honcho::HonchoError& error) {
    using Kind = quorvel_honcho::HonchoError::Kind;
    // There is no default branch, so a compiler can warn when a new kind is not handled. A value
    // outside the listed kinds falls to the last return and counts as a transport error.
    switch (error.kind()) {
    case Kind::Api: return qum::UserModelError::rejected(error.text());
    case Kind::Transport:
    case Kind::Egress: return qum::UserModelError::transport(error.text());
    case Kind::MissingApiKey: return qum::UserModelError::auth("HONCHO_API_KEY missing");
    }
    return qum::UserModelError::transport(error.text());
}

std::string style_value_text(float value) {
    std::array<char, 128> buffer{};
    // Without a precision argument to_chars writes the fewest digits that read back to the same
    // float, so 0.1F becomes "0.1" and not "0.100000001". The buffer is ample even in fixed form,
    // where the largest float has 39 digits before the point.
    const auto done = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (done.ec != std::errc()) return "0";
    return std::string(buffer.data(), done.ptr);
}

float read_style_value(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a leading plus.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // Rejects a second sign. from_chars accepts a minus itself, so without this check "+-5" would
    // read as -5.
    if (body.empty() || body.front() == '+' || body.front() == '-') return 0.0F;
    // Only the whole word matches. "infx" goes on to from_chars, which stops before the x, and so
    // reads as 0.0.
    for (std::string_view word : {"infinity", "inf"}) {
        if (ascii_iequals(body, word))
            return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    if (ascii_iequals(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
    float value = 0.0F;
    const auto done = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (done.ec == std::errc::result_out_of_range) {
        // Too large for a float: the rounding gives an infinity; too small: zero.
        double wide = 0.0;
        // The error code does not say which end of the range was passed, and value is left
        // unchanged, so the text is read again as a double. "1e40" fits there and becomes infinity
        // in the cast, and "1e-50" becomes zero.
        const auto again = std::from_chars(body.data(), body.data() + body.size(), wide);
        // The out-of-range branch needs its own check for trailing text, so that "1e40x" reads as
        // 0.0 and not as infinity.
        if (again.ptr != body.data() + body.size()) return 0.0F;
        value = static_cast<float>(wide);
    } else if (done.ec != std::errc() || done.ptr != body.data() + body.size()) {
        return 0.0F;
    }
    return negative ? -value : value;
}

std::int64_t read_timestamp(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return 0;
    std::uint64_t magnitude = 0;
    // The digits are read unsigned, and an unsigned from_chars takes no sign, so "--5" fails here
    // without a separate check. Trailing text such as in "12a" is caught by comparing the end
    // pointer.
    const auto done = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    if (done.ec != std::errc() || done.ptr != body.data() + body.size()) return 0;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative range reaches one further than the positive. The magnitude
        // 9223372036854775808 is max + 1 and valid only with a minus; it does not fit in int64_t
        // before negation, so the minimum is returned directly.
        if (magnitude > max + 1) return 0;
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return 0;
    return static_cast<std::int64_t>(magnitude);
}

// Makes two requests in a fixed order, the profile and then the inferences. Without a profile
// there is no brief, but without inferences the brief is still returned, with an empty dialectic
// and a warning.
std::expected<qum::UserBrief, qum::UserModelError> HonchoAdapter::brief(std::string_view user_id) const {
    auto profile = m_client->get_profile(user_id);
    if (!profile) return std::unexpected(convert_error(profile.error()));
    const auto& prefs = profile->preferences;
    qum::UserBrief brief;
    brief.name = lookup(prefs, key_name);
    brief.summary = lookup(prefs, key_summary).value_or("");
    // Without the key the field keeps its default, whereas a key with unreadable text sets it to
    // 0.
    if (auto ts = lookup(prefs, key_ts)) brief.last_observed_ts = read_timestamp(*ts);
    auto score = [&](std::string_view key) {
        auto text = lookup(prefs, key);
        return text ? read_style_value(*text) : 0.0F;
    };
    // The order is formality, energy, terseness, emoji use, the same as the fingerprint indices 0
    // to 3 in observe(). Reordering one side alone would swap scores without any error.
    brief.style = {score(key_formality), score(key_energy), score(key_terseness), score(key_emoji)};
    auto inferences = m_client->representations(user_id);
    if (inferences) {
        brief.dialectic = std::move(*inferences);
    } else {
        QLOG_WARN(log_target, "representations fetch failed; brief.dialectic empty",
                  {{"error", inferences.error().display()}});
    }
    return brief;
}

std::expected<qum::Preferences, qum::UserModelError> HonchoAdapter::preferences(std::string_view user_id) const {
    auto profile = m_client->get_profile(user_id);
    if (!profile) return std::unexpected(convert_error(profile.error()));
    qum::Preferences out;
    for (const auto& [key, value] : profile->preferences) {
        // The level must match exactly in lower case. Any other value falls through and is kept as
        // a tag under its full key, so "Expert" for "quorvel.expertise.go" is not lost.
        if (key.starts_with(expertise_prefix)) {
            const std::string domain = key.substr(expertise_prefix.size());
            if (value == "novice") {
                out.expertise[domain] = qum::ExpertiseLevel::Novice;
                continue;
            }
            if (value == "intermediate") {
                out.expertise[domain] = qum::ExpertiseLevel::Intermediate;
                continue;
            }
            if (value == "expert") {
                out.expertise[domain] = qum::ExpertiseLevel::Expert;
                continue;
            }
        }
        if (std::find(reserved.begin(), reserved.end(), key) != reserved.end()) continue;
        out.tags[key] = value;
    }
    return out;
}

// Collects all pairs first and then stores them one request at a time, stopping at the first
// error. Pairs stored before that error stay stored, so a failed call can leave part of the
// observation behind.
std::expected<void, qum::UserModelError> HonchoAdapter::observe(std::string_view user_id,
                                                                const qum::Observation& observation) const {
    std::vector<std::pair<std::string, std::string>> pairs;
    // A time of zero or below counts as not given and is not sent.
    if (observation.ts_secs > 0) pairs.emplace_back(key_ts, std::to_string(observation.ts_secs));
    if (const auto& f = observation.style_fingerprint) {
        pairs.emplace_back(key_formality, style_value_text((*f)[0]));
        pairs.emplace_back(key_energy, style_value_text((*f)[1]));
        pairs.emplace_back(key_terseness, style_value_text((*f)[2]));
        pairs.emplace_back(key_emoji, style_value_text((*f)[3]));
    }
    // Both parts are needed, the domain for the key and the outcome for the value. With the domain
    // "rust" the key is "rust.last_outcome".
    if (observation.outcome && observation.hint.domain)
        pairs.emplace_back(qum::outcome_tag_key(*observation.hint.domain),
                           std::string(qum::outcome_text(*observation.outcome)));
    // Nothing to send is a success for the caller. The warning is the only trace that the
    // observation was dropped.
    if (pairs.empty()) {
        QLOG_WARN(log_target, "observation has no Honcho mapping; skipping", {{"obs", qum::debug_string(observation)}});
        return {};
    }
    for (const auto& [key, value] : pairs) {
        if (auto stored = m_client->learn_preference(user_id, key, value); !stored)
            return std::unexpected(convert_error(stored.error()));
    }
    return {};
}

} // namespace qorva_honcho_adapter
