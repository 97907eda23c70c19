#pragma once
// The inbound half of the e-mail channel: a loop that polls one mailbox over IMAP while the
// channel is started. Each poll opens a fresh TLS connection, logs in, selects the mailbox,
// searches for the UIDs above the last one seen, fetches each new message whole (RFC822, which
// marks it \Seen), turns it into an inbound message and queues the poll's batch at once.
//
//     auto last_seen = std::make_shared<LastSeenUid>();
//     run_imap_poll_loop(settings, *queue, *last_seen, stop);   // returns when `stop` is cancelled
//
// Which mail is new is decided by the UID alone; the last UID seen lives in memory only, so the
// first poll after a program start fetches the whole mailbox once more. Poll failures never
// leave the loop: they are logged (target "qorva_channel_email::imap") and the loop tries again
// after the interval. Cancelling `stop` also ends a poll in progress at its next wait.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <qorva_channel_email/error.hpp>
#include <qorva_channel_email/imap/client.hpp>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_runtime/cancel.hpp>
#include <string>
#include <unordered_set>
#include <vector>

namespace qorva_channel_email::imap {

/// What a poll needs; the user name and password are the looked-up secrets.
struct ImapPollSettings {
    ImapEndpoint endpoint;
    std::string user;
    std::string password;
    std::string mailbox = "INBOX";
    std::uint32_t poll_interval_secs = 30;
    std::vector<std::string> allowed_senders;
    /// A CA to trust besides the system's; only tests set one.
    std::optional<std::filesystem::path> extra_ca_file;
    /// True while something reads the channel's inbound messages. Only then is fetched mail
    /// marked \Seen (FETCH RFC822); otherwise it is read with BODY.PEEK[] and stays unread in
    /// the user's mailbox, since nothing handled it. Empty: nothing reads.
    std::function<bool()> inbound_read;
};

/// The highest UID fetched so far; raised by polls, never lowered, shared by every loop of one
/// channel object.
struct LastSeenUid {
    std::mutex mutex;
    std::uint32_t value = 0;

    [[nodiscard]] std::uint32_t get() {
        std::lock_guard lock(mutex);
        return value;
    }
};

/// The normalised allow-list; nothing when the list is empty (no filtering).
using AllowedSenders = std::optional<std::unordered_set<std::string>>;
[[nodiscard]] AllowedSenders allowed_sender_set(const std::vector<std::string>& entries);

/// One poll, connect to logout.
[[nodiscard]] std::expected<void, EmailError>
imap_poll_once(const ImapPollSettings& settings, const AllowedSenders& allowed,
               qorva_channels::InboundQueue& queue, LastSeenUid& last_seen,
               const qorva_runtime::CancelToken& cancel);

/// Polls at once, then once per interval (0 counts as 1 s) after each poll's end, until `stop`
/// is cancelled.
void run_imap_poll_loop(const ImapPollSettings& settings, qorva_channels::InboundQueue& queue,
                        LastSeenUid& last_seen, const qorva_runtime::CancelToken& stop);

} // namespace qorva_channel_email::imap
