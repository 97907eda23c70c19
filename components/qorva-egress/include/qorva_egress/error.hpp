#pragma once
// The error of every egress operation.
//
// Two families: a refusal by the egress policy (`Kind::Denied`, nothing was sent) and transport
// failures (every other kind), whose text ends in " for url (URL)" when the failing request's URL
// is known. Callers that word their own messages and must not show the URL (it may carry a key in
// its query) use `text_without_url()`.
//
//     auto response = client.send(request, cancel);
//     if (!response && response.error().kind() == qorva_egress::EgressError::Kind::Timeout) ...

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qorva_egress {

class EgressError {
public:
    enum class Kind {
        Denied, // the egress policy refused the request; display "egress denied: " + reason.
                // Nothing reached the network; callers show it and do not retry.
        InvalidRequest, // the request could not be built (bad URL, header, scheme, JSON body);
                        // found before the policy is asked. A programming or input error.
        Connect,        // name resolution or TCP connect failed (also the proxy's). Retryable.
        Tls,            // TLS handshake or certificate verification failed. Not retryable.
        Timeout,        // the connect, read (idle) or total time-out elapsed. Retryable.
        Cancelled,      // the caller's CancelToken was cancelled; callers stop quietly.
        TooLarge,       // a buffered body exceeded its byte cap.
        Redirect,       // a redirect could not be followed: too many, refused by the redirect
                        // policy, or a body that would have gone to another host.
        Io,             // any other transport failure: the connection broke, the server spoke
                        // something that is not HTTP, a local I/O error. Usually retryable.
    };

    /// A policy refusal carrying the policy's reason unchanged.
    [[nodiscard]] static EgressError denied(std::string reason);
    /// A transport failure (`kind` must not be Denied). `message` is the failure's own text;
    /// `url`, when given, is appended to the display as " for url (URL)".
    [[nodiscard]] static EgressError transport(Kind kind, std::string message,
                                               std::optional<std::string> url = std::nullopt);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] bool is_denied() const { return m_kind == Kind::Denied; }
    /// True for every kind but Denied.
    [[nodiscard]] bool is_transport() const { return m_kind != Kind::Denied; }
    /// For Denied the policy's reason, otherwise the failure's text without the URL part.
    [[nodiscard]] const std::string& message() const { return m_message; }
    /// The URL the failure names in its display, if any.
    [[nodiscard]] const std::optional<std::string>& url() const { return m_url; }

    /// "egress denied: REASON", or the transport text "MESSAGE for url (URL)" ("MESSAGE" alone
    /// when no URL is known).
    [[nodiscard]] std::string display() const;
    /// The display text with any URL left out: the reason alone for Denied; for transport errors
    /// the display cut just before the first " for url (" (the whole text without that marker).
    [[nodiscard]] std::string text_without_url() const;

    friend bool operator==(const EgressError&, const EgressError&) = default;

private:
    EgressError(Kind kind, std::string message, std::optional<std::string> url)
        : m_kind(kind), m_message(std::move(message)), m_url(std::move(url)) {}

    Kind m_kind;
    std::string m_message;
    std::optional<std::string> m_url;
};

/// The kind's name, as in logs and test output: "Denied", "Timeout", ...
[[nodiscard]] std::string_view to_string(EgressError::Kind kind);

} // namespace qorva_egress
