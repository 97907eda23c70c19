/*
 * Gives one e-mail account the shape of a chat channel: mail goes out over SMTP inside send(),
 * while inbound mail arrives through a background IMAP loop. start() looks up the secrets, makes
 * the sender and, when IMAP is configured, spawns the loop; stop() ends the loop and drops the
 * sender. The loop and the channel meet in the shared queue m_inbound, which also carries status
 * events and which poll_events() empties. send() works only while m_sender is set, and retries
 * transient failures on the caller's thread.
 */
#include <qorva_channel_email/channel.hpp>

#include <qorva_base/log.hpp>
#include <qorva_channels/config/schemas.hpp>
#include <qorva_runtime/cancel.hpp>

#include <fmt/format.h>

#include <thread>

namespace qorva_channel_email {

using qorva_channels::ChannelError;
using qorva_channels::ChannelEvent;
using qorva_channels::ChannelStatus;

namespace {

/// Said with every refused recipient: a cron job's channel target sends to the channel's own
/// name, which for e-mail is only an address when the channel file is named after one.
constexpr std::string_view kRecipientHint =
    " (the e-mail channel needs a recipient address as the conversation id; a cron channel job "
    "sends to the channel's name, so name the channel file after the address)";

/// The secret under `handle`; AuthFailed "<what> not found at credential_handle <handle>" or
/// "<what> lookup: <store error>".
std::expected<std::string, ChannelError>
look_up(const std::shared_ptr<const qorva_config::CredentialsStore>& store, std::string_view what,
        const std::string& handle) {
    if (!store)
        return std::unexpected(
            ChannelError::auth_failed(std::string(what) + " lookup: no credentials store"));
    // The result has two layers: an outer error means the store itself failed, an empty inner
    // value means it holds nothing under this handle. Both become AuthFailed with different texts,
    // and the texts name the handle or the store's error, never a secret.
    auto secret = store->get(handle);
    if (!secret)
        return std::unexpected(
            ChannelError::auth_failed(std::string(what) + " lookup: " + secret.error().display()));
    if (!*secret)
        return std::unexpected(ChannelError::auth_failed(
            std::string(what) + " not found at credential_handle " + handle));
    return std::move(**secret);
}

/// Says `line` once if the scope is still open after `delay`, so that a long wait has a name.
class SlowWaitNotice {
public:
    // The note runs on this object's own thread, at the same time as the work being waited for, so
    // whatever it touches must bear that. Without a note the line goes to standard error.
    SlowWaitNotice(std::chrono::milliseconds delay, std::string line, std::function<void(std::string_view)> note)
        : m_thread([this, delay, line = std::move(line), note = std::move(note)] {
              // Anything but a full wait means the scope closed first, and nothing is said.
              if (qorva_runtime::sleep_for(delay, m_done) != qorva_runtime::WaitStatus::Elapsed) return;
              if (note) {
                  note(line);
                  return;
              }
              qorva_base::write_standard_error(line + "\n");
          }) {}
    // Cancelling wakes the sleeping thread, so a fast send does not sit out the delay. The join
    // must follow, since the thread uses m_done, and it also waits for a note that is already
    // running.
    ~SlowWaitNotice() {
        m_done.cancel();
        m_thread.join();
    }
    SlowWaitNotice(const SlowWaitNotice&) = delete;
    SlowWaitNotice& operator=(const SlowWaitNotice&) = delete;

private:
    qorva_runtime::CancelToken m_done;
    // Declared after m_done because members are built in order and the thread reads m_done as soon
    // as it starts.
    std::thread m_thread;
};

} // namespace

// The outcome of the sleep is dropped because send() checks the token itself after each wait.
AttemptWait real_attempt_wait() {
    return [](std::chrono::milliseconds delay, const qorva_runtime::CancelToken& cancel) {
        (void)qorva_runtime::sleep_for(delay, cancel);
    };
}

// Only stores its arguments; missing secrets come to light in start().
EmailChannel::EmailChannel(std::string name, qorva_channels::config::EmailConfig config,
                           std::shared_ptr<const qorva_config::CredentialsStore> credentials,
                           EmailChannelOptions options)
    : m_name(std::move(name)), m_config(std::move(config)), m_credentials(std::move(credentials)),
      m_options(std::move(options)) {}

// A channel dropped while polling stops its loop through its task, which waits for it up to the
// task's drop grace; the loop owns shares of everything it touches.
EmailChannel::~EmailChannel() = default;

std::expected<void, ChannelError> EmailChannel::start(const qorva_runtime::CancelToken&) {
    // A set m_sender makes a repeated start do nothing, so no second poll loop is spawned beside
    // the first.
    if (m_sender) return {};
    m_state = ChannelStatus::Starting;
    const auto& smtp_config = m_config.smtp;
    // Secrets are read at each real start, so one changed in the store takes effect after a stop
    // and a start.
    auto user = look_up(m_credentials, "smtp user", smtp_config.user_credential_handle);
    if (!user) return std::unexpected(user.error());
    auto password = look_up(m_credentials, "smtp password", smtp_config.password_credential_handle);
    if (!password) return std::unexpected(password.error());

    smtp::SmtpSettings settings{.host = smtp_config.host,
                                .port = smtp_config.port,
                                .user = std::move(*user),
                                .password = std::move(*password),
                                .timeout = m_options.smtp_timeout,
                                .extra_ca_file = m_options.extra_ca_file};
    // Only one branch runs, so the settings are moved from once. The default transport opens no
    // connection here, so a wrong SMTP password first shows in send().
    std::expected<std::shared_ptr<smtp::SmtpSender>, EmailError> sender =
        m_options.make_sender ? m_options.make_sender(std::move(settings))
                              : smtp::smtp_transport_for(std::move(settings));
    if (!sender) return std::unexpected(sender.error().to_channel_error());
    m_sender = std::move(*sender);
    m_inbound->push(ChannelEvent::status(ChannelStatus::Started));

    if (!m_config.imap) {
        m_state = ChannelStatus::Started;
        return {};
    }
    const auto& imap_config = *m_config.imap;
    auto imap_user = look_up(m_credentials, "imap user", imap_config.user_credential_handle);
    if (!imap_user) return std::unexpected(imap_user.error());
    auto imap_password =
        look_up(m_credentials, "imap password", imap_config.password_credential_handle);
    if (!imap_password) return std::unexpected(imap_password.error());

    imap::ImapPollSettings poll{
        .endpoint = {.host = imap_config.host,
                     .port = imap_config.port,
                     .connect_timeout = m_options.imap_connect_timeout,
                     .reply_timeout = m_options.imap_reply_timeout},
        .user = std::move(*imap_user),
        .password = std::move(*imap_password),
        .mailbox = imap_config.mailbox,
        .poll_interval_secs = imap_config.poll_interval_secs,
        .allowed_senders = imap_config.allowed_senders,
        .extra_ca_file = m_options.extra_ca_file,
        .inbound_read = m_has_reader,
    };
    // The closure captures no `this`, so the loop can outlast the channel object. Sharing
    // m_last_seen lets a loop spawned after a stop carry on from the highest UID instead of
    // fetching the whole mailbox again.
    m_poll_task = qorva_channels::BackgroundTask::spawn(
        "email-imap", [poll = std::move(poll), inbound = m_inbound,
                       last_seen = m_last_seen](const qorva_runtime::CancelToken& stop) {
            imap::run_imap_poll_loop(poll, *inbound, *last_seen, stop);
        });
    m_state = ChannelStatus::Started;
    return {};
}

std::expected<void, ChannelError> EmailChannel::stop() {
    // With neither a sender nor a task there is nothing to end, and no second Stopped event is
    // queued.
    if (!m_sender && !m_poll_task.valid()) return {};
    if (m_poll_task.valid()) {
        m_poll_task.request_stop();
        if (!m_poll_task.wait_for(kShutdownGrace)) {
            QLOG_WARN(kChannelLogTarget,
                      "imap poll task did not exit within shutdown grace; aborted",
                      {{"channel", m_name}});
        }
        // Letting go of a loop that has not ended yet is possible because it holds its own shares
        // of the queue and the last UID.
        m_poll_task.detach();
    }
    m_sender.reset();
    m_state = ChannelStatus::Stopped;
    // Pushed after the wait, so mail from a loop that ended in time was queued before it.
    m_inbound->push(ChannelEvent::status(ChannelStatus::Stopped));
    return {};
}

std::expected<std::vector<ChannelEvent>, ChannelError> EmailChannel::poll_events() {
    // Touches no network: IMAP failures are logged by the loop and do not come back as errors
    // here.
    return m_inbound->drain();
}

std::expected<qorva_channels::SendReceipt, ChannelError>
EmailChannel::send(qorva_channels::OutgoingMessage message,
                   const qorva_runtime::CancelToken& cancel) {
    // The local share keeps the sender alive through all attempts, even once m_sender is reset.
    const std::shared_ptr<smtp::SmtpSender> sender = m_sender;
    if (!sender) return std::unexpected(ChannelError::not_started());
    // Parsed at each send, so a bad configured From address fails here and not in start().
    auto from = smtp::read_mailbox(m_config.from_address);
    if (!from)
        return std::unexpected(
            EmailError::envelope("from " + m_config.from_address + ": " + from.error())
                .to_channel_error());
    // The recipient comes from whoever wrote the target (the model, a cron job): read as one
    // mailbox, and no header is built from a value that holds a line break.
    auto to = smtp::read_mailbox(message.conversation_id);
    if (!to)
        return std::unexpected(EmailError::envelope("to " + message.conversation_id + ": " + to.error() +
                                                    std::string(kRecipientHint))
                                   .to_channel_error());
    // Built once, before the loop: each attempt sends the same bytes with the same Message-ID and
    // Date, so a message delivered twice can be recognised as one.
    auto data = smtp::build_message(*from, *to, message.text, std::chrono::system_clock::now());
    if (!data)
        return std::unexpected(EmailError::envelope("body: " + data.error()).to_channel_error());
    const smtp::OutgoingEmail email{.from = *from, .to = *to, .data = std::move(*data)};

    // Lives until send() returns, so its delay spans all attempts and the pauses between them, and
    // the line appears at most once per message.
    const SlowWaitNotice notice(m_options.slow_send_after,
                                fmt::format("quorvel-core: e-mail channel {}: still waiting for the SMTP server {}:{}",
                                            m_name, m_config.smtp.host, m_config.smtp.port),
                                m_options.slow_send_note);
    std::string last_transient;
    std::optional<std::vector<std::string>> reply;
    for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
        if (attempt >= 2) {
            // The pause doubles from 200 ms: attempt 2 waits 200 << 0 = 200 ms, and an attempt 3
            // would wait 200 << 1 = 400 ms. The first attempt has no pause, and none follows the
            // last.
            m_options.attempt_wait(std::chrono::milliseconds(200 << (attempt - 2)), cancel);
            // Checked after the pause because cancelling cuts it short; the error keeps the last
            // failure's text, which says why a retry was due.
            if (cancel.is_cancelled())
                return std::unexpected(
                    EmailError::smtp_transport(last_transient + " (cancelled)").to_channel_error());
        }
        auto sent = sender->send(email, cancel);
        if (sent) {
            reply = std::move(*sent);
            break;
        }
        // Auth and Permanent end the send at once, since repeating the same login or message would
        // meet the same refusal: a 535 reply is Auth, a "550 5.1.1 no such user" Permanent. A
        // timeout is Transient and goes round again; its break leaves only the switch, not the
        // loop.
        switch (sent.error().kind) {
        case smtp::SmtpFailure::Kind::Auth:
            return std::unexpected(EmailError::auth(sent.error().text).to_channel_error());
        case smtp::SmtpFailure::Kind::Permanent:
            return std::unexpected(EmailError::rejected(sent.error().text).to_channel_error());
        case smtp::SmtpFailure::Kind::Transient:
            last_transient = sent.error().text;
            break;
        }
    }
    // No reply here means that each attempt failed transiently; the text is that of the last one.
    if (!reply)
        return std::unexpected(EmailError::smtp_transport(last_transient).to_channel_error());

    qorva_channels::SendReceipt receipt;
    // This is the server's queue id, not the Message-ID header: "Ok: queued as ABC123" gives
    // "ABC123", and a reply without such words gives a "smtp-" hash.
    receipt.message_id = smtp::message_id_from_reply(*reply);
    // The recipient exactly as the caller wrote it, display name included, not the parsed address.
    receipt.conversation_id = message.conversation_id;
    receipt.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return receipt;
}

std::string_view EmailChannel::config_schema() const {
    return qorva_channels::config::email_schema();
}

} // namespace qorva_channel_email
