/*
 * Turns stored error kinds into the one-line messages shown for them, and sends a notice when a
 * sub-agent's guard is destroyed unfinished. Each display method picks a fixed wording by kind and
 * fills in the text or count the error holds; it changes nothing, so it can be called repeatedly.
 */
#include <qorva_agent/orchestration/error_texts.hpp>

#include <fmt/format.h>

namespace qorva_agent::orchestration {

// The count means something different by kind: retries for PromptTooLong, consecutive failures for
// BreakerOpen. A BreakerOpen holding 3 reads "Circuit breaker tripped after 3 consecutive
// failures".
std::string AutoCompactError::display() const {
    switch (m_kind) {
    case Kind::Provider:
        return fmt::format("LLM provider error: {}", m_text);
    case Kind::PromptTooLong:
        return fmt::format("Prompt too long after {} retries", m_count);
    case Kind::EmptyResponse:
        return "Empty response from LLM";
    case Kind::Stream:
        return fmt::format("Stream error: {}", m_text);
    case Kind::BreakerOpen:
        return fmt::format("Circuit breaker tripped after {} consecutive failures", m_count);
    }
    // Reached only for a value outside the enumerators. With no default label above, a compiler
    // can warn when a new kind has no message.
    return {};
}

// NoDocument prints the count as the number of the current attempt, NeverParsed as the total
// number of attempts.
std::string WorkflowSynthError::display() const {
    switch (m_kind) {
    case Kind::NoDocument:
        return fmt::format("no `Workflow(...)` RON block found in the model response (attempt {})",
                           m_count);
    case Kind::NeverParsed:
        return fmt::format("synthesised workflow did not parse after {} attempts: {}", m_count,
                           m_text);
    case Kind::SubAgentFailed:
        return fmt::format("synthesis sub-agent failed: {}", m_text);
    }
    return {};
}

std::string SkillDraftError::display() const {
    switch (m_kind) {
    case Kind::Io:
        return fmt::format("io: {}", m_text);
    // The prefix comes from the error itself, so whoever creates a Serialize error decides how its
    // message begins.
    case Kind::Serialize:
        return fmt::format("{}: {}", m_prefix, m_text);
    }
    return {};
}

// A kind other than Fs gets the "config: " prefix, so a newly added kind would be labelled as a
// config error until this line is changed.
std::string PluginTrustError::display() const {
    return fmt::format("{}{}", m_kind == Kind::Fs ? "fs: " : "config: ", m_text);
}

std::string OAuthRefreshError::display() const {
    switch (m_kind) {
    case Kind::NotAuthorized:
        return "provider has not been authorized yet (no refresh token)";
    case Kind::Rejected:
        return fmt::format("provider rejected refresh: {}", m_text);
    case Kind::Transport:
        return fmt::format("transport error: {}", m_text);
    case Kind::TaskPanicked:
        return "internal: refresh task panicked";
    }
    return {};
}

std::string OAuthStoreError::display() const {
    switch (m_kind) {
    case Kind::Io:
        return fmt::format("io error: {}", m_text);
    case Kind::Json:
        return fmt::format("json error: {}", m_text);
    case Kind::NoHome:
        return "home directory unresolvable";
    }
    return {};
}

// Timeout, NoCode and StateMismatch have fixed messages; a text stored with one of them does not
// appear.
std::string OAuthSigninError::display() const {
    switch (m_kind) {
    case Kind::Bind:
        return fmt::format("failed to bind loopback callback listener: {}", m_text);
    case Kind::Timeout:
        return "callback listener timed out waiting for the browser redirect";
    case Kind::Malformed:
        return fmt::format("callback request was malformed: {}", m_text);
    case Kind::CallbackError:
        return fmt::format("authorization server returned an error on the callback: {}", m_text);
    case Kind::NoCode:
        return "callback carried no `code` parameter";
    case Kind::StateMismatch:
        return "callback `state` did not match the expected CSRF token";
    case Kind::ExchangeTransport:
        return fmt::format("token exchange transport error: {}", m_text);
    case Kind::CodeRejected:
        return fmt::format("token endpoint rejected the code: {}", m_text);
    case Kind::MalformedToken:
        return fmt::format("token endpoint returned a malformed response: {}", m_text);
    }
    return {};
}

// The notice goes out only if a bus is set and the guard was not marked finished. The catch is
// needed because an exception leaving a destructor ends the program.
SubAgentDropGuard::~SubAgentDropGuard() {
    if (m_bus && !m_finished) {
        try {
            m_bus(m_agent_id, std::string(sub_agent_dropped_text));
        } catch (...) {
            // A destructor reports nothing further: the notice is best effort.
        }
    }
}

} // namespace qorva_agent::orchestration
