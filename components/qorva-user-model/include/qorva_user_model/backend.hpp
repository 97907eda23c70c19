#pragma once
// The user-model backend: one interface for everything that learns about the user (one
// observation per user turn) or reads what was learned (the brief and the preferences behind the
// system prompt's user-context block).
//
//     std::shared_ptr<qorva_user_model::UserModelBackend> backend = …;   // "local" or "honcho"
//     qorva_user_model::Observation obs;
//     obs.style_fingerprint = {0.5F, 0.5F, 0.5F, 0.0F};
//     obs.ts_secs = 1700000000;
//     if (auto done = backend->observe("default", obs); !done) warn(done.error().display());
//     auto brief = backend->brief("default");                  // UserBrief or UserModelError
//
// Operations block until done and may be called from any thread at once; every record given
// back is a copy. The records are those of the user-model file (qorva-config's
// user_model.hpp).

#include <qorva_config/records/user_model.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_user_model {

using qorva_config::DialecticInference;
using qorva_config::ExpertiseLevel;
using qorva_config::Preferences;
using qorva_config::UserBrief;
using qorva_config::UserRecord;
using qorva_config::UserStyle;

/// The failure of a backend operation or of building a backend.
class UserModelError {
public:
    enum class Kind : std::uint8_t { Transport, Auth, Rejected, Config, Io, Json };

    [[nodiscard]] static UserModelError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
    [[nodiscard]] static UserModelError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
    [[nodiscard]] static UserModelError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
    [[nodiscard]] static UserModelError config(std::string text) { return {Kind::Config, std::move(text)}; }
    /// `text`: the system's error as `io_error_display` words it.
    [[nodiscard]] static UserModelError io(std::string text) { return {Kind::Io, std::move(text)}; }
    /// `text`: the reader's message with its position.
    [[nodiscard]] static UserModelError json(std::string text) { return {Kind::Json, std::move(text)}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& text() const { return m_text; }
    /// "backend transport: …", "backend auth: …", "backend rejected: …", "backend config: …",
    /// "io: …", "json: …".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const UserModelError&, const UserModelError&) = default;

private:
    UserModelError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    std::string m_text;
};

/// How the user received the agent's previous work.
enum class Outcome : std::uint8_t { Accepted, Rejected, Corrected, Ignored, Praised };

/// The stored form: a correction counts as a rejection, praise as an acceptance.
[[nodiscard]] std::string_view outcome_text(Outcome outcome);

/// The tag key under which an outcome in `domain` is kept: "{domain}.last_outcome".
[[nodiscard]] std::string outcome_tag_key(std::string_view domain);

/// What the work was about.
struct ToolHint {
    std::optional<std::string> model;
    std::optional<std::string> skill;
    std::optional<std::string> domain;
    friend bool operator==(const ToolHint&, const ToolHint&) = default;
};

/// Four style scores: formality, energy, terseness, emoji_use.
using StyleFingerprint = std::array<float, 4>;

/// What one turn taught about the user.
struct Observation {
    std::optional<Outcome> outcome;
    ToolHint hint;
    std::optional<StyleFingerprint> style_fingerprint;
    std::int64_t ts_secs = 0; ///< Unix seconds
    friend bool operator==(const Observation&, const Observation&) = default;
};

/// Debug renderings naming every field: `Observation { outcome: None, hint: ToolHint { model:
/// None, … }, style_fingerprint: Some([0.5, …]), ts_secs: 7 }`.
[[nodiscard]] std::string debug_string(Outcome outcome);
[[nodiscard]] std::string debug_string(const ToolHint& hint);
[[nodiscard]] std::string debug_string(const Observation& observation);

class UserModelBackend {
public:
    virtual ~UserModelBackend() = default;
    [[nodiscard]] virtual std::expected<UserBrief, UserModelError> brief(std::string_view user_id) const = 0;
    [[nodiscard]] virtual std::expected<Preferences, UserModelError>
    preferences(std::string_view user_id) const = 0;
    [[nodiscard]] virtual std::expected<void, UserModelError> observe(std::string_view user_id,
                                                                      const Observation& observation) const = 0;
    /// "local" or "honcho".
    [[nodiscard]] virtual std::string_view name() const = 0;
};

using SharedUserModel = std::shared_ptr<const UserModelBackend>;

} // namespace qorva_user_model
