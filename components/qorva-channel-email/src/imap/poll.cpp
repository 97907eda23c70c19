/*
 * Polls a mailbox over IMAP and hands new mail to the inbound queue. run_imap_poll_loop calls
 * imap_poll_once again and again until stopped, and each call opens its own session. last_seen
 * carries the highest handled UID from one poll to the next, so only higher UIDs are fetched.
 * Messages are gathered in a batch first; after the fetches last_seen is raised under its lock,
 * then the batch is queued and the session is logged out.
 */
#include <qorva_channel_email/imap/poll.hpp>

#include <fmt/format.h>
#include <qorva_base/log.hpp>
#include <qorva_channel_email/imap/message.hpp>
#include <thread>

namespace qorva_channel_email::imap {

namespace {

bool has_line_break_or_nul(std::string_view text) {
    // The length 3 is given because the NUL would otherwise end the literal early and drop out of
    // the search set.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace

AllowedSenders allowed_sender_set(const std::vector<std::string>& entries) {
    // No entries means no filter at all, which imap_poll_once tells apart from a set by the empty
    // optional.
    if (entries.empty()) return std::nullopt;
    std::unordered_set<std::string> set;
    for (const auto& entry : entries)
        set.insert(normalize_sender_address(entry));
    return set;
}

std::expected<void, EmailError> imap_poll_once(const ImapPollSettings& settings,
                                               const AllowedSenders& allowed,
                                               qorva_channels::InboundQueue& queue,
                                               LastSeenUid& last_seen,
                                               const qorva_runtime::CancelToken& cancel) {
    // A value that cannot be quoted would end the command line early and let the rest of it
    // through as commands of its own: refused before any byte goes out.
    if (has_line_break_or_nul(settings.user))
        return std::unexpected(EmailError::auth("imap login: user name contains a line break or NUL"));
    if (has_line_break_or_nul(settings.password))
        return std::unexpected(EmailError::auth("imap login: password contains a line break or NUL"));
    if (has_line_break_or_nul(settings.mailbox))
        return std::unexpected(EmailError::imap_transport(
            "select: mailbox name contains a line break or NUL"));

    auto tls = net::TlsClientContext::create(settings.extra_ca_file);
    if (!tls) return std::unexpected(EmailError::imap_transport("tls init: " + tls.error()));

    const auto& endpoint = settings.endpoint;
    auto session = ImapSession::open(endpoint, **tls, cancel);
    if (!session) {
        return std::unexpected(EmailError::imap_transport(
            fmt::format("connect {}:{}: {}", endpoint.host, endpoint.port, session.error())));
    }
    if (auto login = session->login(settings.user, settings.password); !login) {
        // A server that stops answering is a transport fault, not a refusal of the credentials.
        const std::string text = "imap login: " + login.error();
        // These strings are the ones wait_ready in the connection code returns; a change of
        // wording there would turn timeouts into credential errors here.
        if (login.error().ends_with("timed out") || login.error() == "cancelled")
            return std::unexpected(EmailError::imap_transport(text));
        return std::unexpected(EmailError::auth(text));
    }
    if (auto selected = session->select(settings.mailbox); !selected) {
        return std::unexpected(EmailError::imap_transport(
            fmt::format("select {}: {}", settings.mailbox, selected.error())));
    }

    const std::uint32_t last = last_seen.get();
    // After UID 41 the query becomes "42:*". Without the clamp the highest 32-bit value would wrap
    // to 0, which is not a valid UID.
    const std::uint32_t next = last == UINT32_MAX ? UINT32_MAX : last + 1;
    const std::string query = fmt::format("{}:*", next);
    // A bare set in SEARCH counts message sequence numbers (RFC 3501), which part from UIDs
    // once mail is expunged; the range is asked for by UID.
    auto uids = session->uid_search("UID " + query);
    if (!uids) {
        return std::unexpected(
            EmailError::imap_transport(fmt::format("uid_search {}: {}", query, uids.error())));
    }

    std::uint32_t highest = last;
    std::vector<qorva_channels::ChannelEvent> batch;
    // Asked once per poll, and an unset callback counts as no. RFC822 makes the server set the
    // \Seen flag, while BODY.PEEK[] leaves it alone.
    const bool mark_seen = settings.inbound_read && settings.inbound_read();
    const std::string_view fetch_item = mark_seen ? "RFC822" : "BODY.PEEK[]";
    for (const std::uint32_t uid : *uids) {
        // "n:*" always holds the highest UID in use, even when that is below n.
        if (uid <= last) continue;
        // A stop ends only the fetching; what is already in the batch is still recorded and queued
        // below.
        if (cancel.is_cancelled()) break;
        auto fetched = session->uid_fetch(uid, fetch_item);
        if (!fetched) {
            QLOG_WARN(kImapLogTarget, "uid_fetch failed; skipping",
                      {{"uid", uid}, {"error", fetched.error()}});
            continue;
        }
        for (const auto& part : *fetched) {
            if (!part.rfc822) continue;
            auto mail = parse_inbound_email(*part.rfc822, uid);
            if (!mail) {
                QLOG_WARN(kImapLogTarget, "rfc5322 parse failed; dropping message",
                          {{"uid", uid}, {"error", mail.error().display()}});
                continue;
            }
            // Both sides went through normalize_sender_address, so a display name before the
            // bracketed address or a difference in letter case does not matter.
            if (allowed && !allowed->contains(normalize_sender_address(mail->sender))) {
                QLOG_INFO(kImapLogTarget, "dropping inbound message: From: not in allowed_senders",
                          {{"uid", uid}});
                continue;
            }
            qorva_channels::InboundMessage message;
            message.message_id = mail->message_id;
            message.conversation_id = mail->sender;
            message.sender = mail->sender;
            message.text = mail->text();
            message.timestamp = mail->timestamp;
            batch.push_back(qorva_channels::ChannelEvent::message(std::move(message)));
        }
        // Also reached when the message was dropped by the parser or the filter, so it is not
        // fetched again in the next poll.
        if (uid > highest) highest = uid;
    }
    {
        std::lock_guard lock(last_seen.mutex);
        // Compared again under the lock, so the value never moves back if it was raised elsewhere
        // during the poll.
        if (highest > last_seen.value) last_seen.value = highest;
    }
    for (auto& event : batch)
        queue.push(std::move(event));
    session->logout();
    return {};
}

void run_imap_poll_loop(const ImapPollSettings& settings, qorva_channels::InboundQueue& queue,
                        LastSeenUid& last_seen, const qorva_runtime::CancelToken& stop) {
    const AllowedSenders allowed = allowed_sender_set(settings.allowed_senders);
    // An interval of 0 becomes 1 second, so the loop cannot spin without a pause.
    const auto interval = std::chrono::seconds(std::max<std::uint32_t>(settings.poll_interval_secs, 1));
    for (;;) {
        if (stop.is_cancelled()) return;
        if (auto polled = imap_poll_once(settings, allowed, queue, last_seen, stop); !polled) {
            if (stop.is_cancelled()) return;
            QLOG_WARN(kImapLogTarget, "imap poll iteration failed; will retry",
                      {{"error", polled.error().display()}});
        }
        // Waited in steps of 100 ms so that a stop is seen promptly.
        constexpr std::chrono::milliseconds kStep{100};
        // With 30 s this makes 300 steps. The wait starts after the poll, whose own duration is
        // not deducted.
        for (std::chrono::milliseconds waited{0}; waited < interval; waited += kStep) {
            if (stop.is_cancelled()) return;
            std::this_thread::sleep_for(kStep);
        }
    }
}

} // namespace qorva_channel_email::imap
