#pragma once
// Small error values of components next to the orchestration, each with its display text: the
// conversation's auto-compaction, the live design of a workflow, automatic skill drafting, the
// plugin signature check, the OAuth token handling and sign-in, and the notice of a sub-agent
// dropped before it finished. The owners decide where a value is produced, logged or shown;
// causes are carried as their display texts.
//
//     AutoCompactError::empty_response().display()      // "Empty response from LLM"
//     SubAgentDropGuard guard("agent-7", bus_send);     // sends one notice unless finished

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace qorva_agent::orchestration {

/// The conversation's auto-compaction failed; shown as "Autocompact failed: " + display().
class AutoCompactError {
public:
    enum class Kind { Provider, PromptTooLong, EmptyResponse, Stream, BreakerOpen };

    /// "LLM provider error: {provider error}".
    [[nodiscard]] static AutoCompactError provider(std::string error) {
        return {Kind::Provider, std::move(error), 0};
    }
    /// "Prompt too long after {retries} retries".
    [[nodiscard]] static AutoCompactError prompt_too_long(std::uint64_t retries) {
        return {Kind::PromptTooLong, {}, retries};
    }
    /// "Empty response from LLM".
    [[nodiscard]] static AutoCompactError empty_response() { return {Kind::EmptyResponse, {}, 0}; }
    /// "Stream error: {text}".
    [[nodiscard]] static AutoCompactError stream(std::string text) {
        return {Kind::Stream, std::move(text), 0};
    }
    /// "Circuit breaker tripped after {failures} consecutive failures".
    [[nodiscard]] static AutoCompactError breaker_open(std::uint64_t failures) {
        return {Kind::BreakerOpen, {}, failures};
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;
    friend bool operator==(const AutoCompactError&, const AutoCompactError&) = default;

private:
    AutoCompactError(Kind kind, std::string text, std::uint64_t count)
        : m_kind(kind), m_text(std::move(text)), m_count(count) {}
    Kind m_kind;
    std::string m_text;
    std::uint64_t m_count;
};

/// The live design of a workflow by a model failed; logged by the live workflow path.
class WorkflowSynthError {
public:
    enum class Kind { NoDocument, NeverParsed, SubAgentFailed };

    /// "no `Workflow(...)` RON block found in the model response (attempt {attempt})".
    [[nodiscard]] static WorkflowSynthError no_document(std::uint64_t attempt) {
        return {Kind::NoDocument, {}, attempt};
    }
    /// "synthesised workflow did not parse after {attempts} attempts: {workflow error}".
    [[nodiscard]] static WorkflowSynthError never_parsed(std::uint64_t attempts,
                                                         std::string error) {
        return {Kind::NeverParsed, std::move(error), attempts};
    }
    /// "synthesis sub-agent failed: {text}".
    [[nodiscard]] static WorkflowSynthError sub_agent_failed(std::string text) {
        return {Kind::SubAgentFailed, std::move(text), 0};
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;
    friend bool operator==(const WorkflowSynthError&, const WorkflowSynthError&) = default;

private:
    WorkflowSynthError(Kind kind, std::string text, std::uint64_t count)
        : m_kind(kind), m_text(std::move(text)), m_count(count) {}
    Kind m_kind;
    std::string m_text;
    std::uint64_t m_count;
};

/// Drafting a skill after a streak of similar turns failed; logged with "skill draft failed;
/// trajectories discarded".
class SkillDraftError {
public:
    enum class Kind { Io, Serialize };
    /// "io: {I/O error}".
    [[nodiscard]] static SkillDraftError io(std::string error) {
        return {Kind::Io, {}, std::move(error)};
    }
    /// "{component}: {error}", the component naming the serialiser.
    [[nodiscard]] static SkillDraftError serialize(std::string component, std::string error) {
        return {Kind::Serialize, std::move(component), std::move(error)};
    }
    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;
    friend bool operator==(const SkillDraftError&, const SkillDraftError&) = default;

private:
    SkillDraftError(Kind kind, std::string prefix, std::string text)
        : m_kind(kind), m_prefix(std::move(prefix)), m_text(std::move(text)) {}
    Kind m_kind;
    std::string m_prefix;
    std::string m_text;
};

/// A plugin signature could not be checked.
class PluginTrustError {
public:
    enum class Kind { Fs, Config };
    /// "fs: {I/O error}".
    [[nodiscard]] static PluginTrustError fs(std::string error) {
        return {Kind::Fs, std::move(error)};
    }
    /// "config: {error}".
    [[nodiscard]] static PluginTrustError config(std::string error) {
        return {Kind::Config, std::move(error)};
    }
    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;
    friend bool operator==(const PluginTrustError&, const PluginTrustError&) = default;

private:
    PluginTrustError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    std::string m_text;
};

/// Refreshing an OAuth access token failed.
class OAuthRefreshError {
public:
    enum class Kind { NotAuthorized, Rejected, Transport, TaskPanicked };
    /// "provider has not been authorized yet (no refresh token)".
    [[nodiscard]] static OAuthRefreshError not_authorized() { return {Kind::NotAuthorized, {}}; }
    /// "provider rejected refresh: {text}".
    [[nodiscard]] static OAuthRefreshError rejected(std::string text) {
        return {Kind::Rejected, std::move(text)};
    }
    /// "transport error: {text}".
    [[nodiscard]] static OAuthRefreshError transport(std::string text) {
        return {Kind::Transport, std::move(text)};
    }
    /// "internal: refresh task panicked".
    [[nodiscard]] static OAuthRefreshError task_panicked() { return {Kind::TaskPanicked, {}}; }
    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;
    friend bool operator==(const OAuthRefreshError&, const OAuthRefreshError&) = default;

private:
    OAuthRefreshError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    std::string m_text;
};

/// The OAuth token file could not be used.
class OAuthStoreError {
public:
    enum class Kind { Io, Json, NoHome };
    /// "io error: {I/O error}".
    [[nodiscard]] static OAuthStoreError io(std::string error) {
        return {Kind::Io, std::move(error)};
    }
    /// "json error: {JSON error}".
    [[nodiscard]] static OAuthStoreError json(std::string error) {
        return {Kind::Json, std::move(error)};
    }
    /// "home directory unresolvable".
    [[nodiscard]] static OAuthStoreError no_home() { return {Kind::NoHome, {}}; }
    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;
    friend bool operator==(const OAuthStoreError&, const OAuthStoreError&) = default;

private:
    OAuthStoreError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    std::string m_text;
};

/// The authorization-code sign-in with a loopback callback listener failed.
class OAuthSigninError {
public:
    enum class Kind {
        Bind,              ///< "failed to bind loopback callback listener: {I/O error}"
        Timeout,           ///< "callback listener timed out waiting for the browser redirect"
        Malformed,         ///< "callback request was malformed: {text}"
        CallbackError,     ///< "authorization server returned an error on the callback: {text}"
        NoCode,            ///< "callback carried no `code` parameter"
        StateMismatch,     ///< "callback `state` did not match the expected CSRF token"
        ExchangeTransport, ///< "token exchange transport error: {text}"
        CodeRejected,      ///< "token endpoint rejected the code: {text}"
        MalformedToken,    ///< "token endpoint returned a malformed response: {text}"
    };
    OAuthSigninError(Kind kind, std::string text = {}) : m_kind(kind), m_text(std::move(text)) {}
    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;
    friend bool operator==(const OAuthSigninError&, const OAuthSigninError&) = default;

private:
    Kind m_kind;
    std::string m_text;
};

/// Held while a sub-agent runs. Released before `finish()` was called (its task was dropped),
/// it sends the bus notice "sub-agent dropped before completion" for the sub-agent's id, once;
/// without a bus sender, or after `finish()`, it sends nothing.
class SubAgentDropGuard {
public:
    /// Sends one agent-bus event (the dropped kind) for an agent id with a text.
    using BusSender = std::function<void(const std::string& agent_id, const std::string& text)>;

    SubAgentDropGuard(std::string agent_id, BusSender bus)
        : m_agent_id(std::move(agent_id)), m_bus(std::move(bus)) {}
    SubAgentDropGuard(const SubAgentDropGuard&) = delete;
    SubAgentDropGuard& operator=(const SubAgentDropGuard&) = delete;
    ~SubAgentDropGuard();

    /// The sub-agent completed normally.
    void finish() { m_finished = true; }

private:
    std::string m_agent_id;
    BusSender m_bus;
    bool m_finished = false;
};

inline constexpr std::string_view sub_agent_dropped_text = "sub-agent dropped before completion";

} // namespace qorva_agent::orchestration
