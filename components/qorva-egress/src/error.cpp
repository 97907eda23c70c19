/*
 * Builds egress errors and renders them as text, with the URL kept apart from the message so that
 * a caller can show it or leave it out.
 */
#include <qorva_egress/error.hpp>

namespace qorva_egress {

namespace {
constexpr std::string_view url_marker = " for url (";
}

EgressError EgressError::denied(std::string reason) {
    return EgressError(Kind::Denied, std::move(reason), std::nullopt);
}

// Denied is turned into Io here, so a transport failure does not get the "egress denied: " prefix
// that display() gives to denials.
EgressError EgressError::transport(Kind kind, std::string message, std::optional<std::string> url) {
    return EgressError(kind == Kind::Denied ? Kind::Io : kind, std::move(message), std::move(url));
}

std::string EgressError::display() const {
    if (m_kind == Kind::Denied) return "egress denied: " + m_message;
    if (!m_url) return m_message;
    std::string text = m_message;
    text += url_marker;
    text += *m_url;
    text += ')';
    return text;
}

// Cuts the displayed text at the first marker, so a URL already written into the message in that
// form goes too: "reset for url (x)" gives "reset". A denial returns its bare reason, without the
// prefix and uncut.
std::string EgressError::text_without_url() const {
    if (m_kind == Kind::Denied) return m_message;
    std::string text = display();
    if (const auto at = text.find(url_marker); at != std::string::npos) text.resize(at);
    return text;
}

std::string_view to_string(EgressError::Kind kind) {
    switch (kind) {
    case EgressError::Kind::Denied:
        return "Denied";
    case EgressError::Kind::InvalidRequest:
        return "InvalidRequest";
    case EgressError::Kind::Connect:
        return "Connect";
    case EgressError::Kind::Tls:
        return "Tls";
    case EgressError::Kind::Timeout:
        return "Timeout";
    case EgressError::Kind::Cancelled:
        return "Cancelled";
    case EgressError::Kind::TooLarge:
        return "TooLarge";
    case EgressError::Kind::Redirect:
        return "Redirect";
    case EgressError::Kind::Io:
        return "Io";
    }
    return "Unknown";
}

} // namespace qorva_egress
