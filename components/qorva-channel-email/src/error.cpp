/*
 * Gives an email error its two outward forms, chosen by its kind: a readable line, and the
 * channel-wide ChannelError. The second folds seven kinds into five; decode and envelope keep
 * theirs as a text prefix, while the SMTP or IMAP side of a transport fault is dropped.
 */
#include <qorva_channel_email/error.hpp>

namespace qorva_channel_email {

std::string EmailError::display() const {
    switch (m_kind) {
    case Kind::SmtpTransport:
        return "smtp transport: " + m_text;
    case Kind::ImapTransport:
        return "imap transport: " + m_text;
    case Kind::Auth:
        return "auth: smtp/imap credentials missing or rejected: " + m_text;
    case Kind::Rejected:
        return "rejected by mail server: " + m_text;
    case Kind::Config:
        return "config: " + m_text;
    case Kind::Decode:
        return "decode rfc5322: " + m_text;
    case Kind::Envelope:
        return "envelope build: " + m_text;
    }
    // Reached only if the kind matches no case; the text then goes out without a prefix.
    return m_text;
}

qorva_channels::ChannelError EmailError::to_channel_error() const {
    using qorva_channels::ChannelError;
    switch (m_kind) {
    case Kind::SmtpTransport:
    case Kind::ImapTransport:
        return ChannelError::transport(m_text);
    case Kind::Auth:
        return ChannelError::auth_failed(m_text);
    case Kind::Rejected:
        return ChannelError::rejected(m_text);
    case Kind::Config:
        return ChannelError::config(m_text);
    case Kind::Decode:
        return ChannelError::other("decode: " + m_text);
    case Kind::Envelope:
        return ChannelError::rejected("envelope: " + m_text);
    }
    return ChannelError::other(m_text);
}

} // namespace qorva_channel_email
