/*
 * Signs the user in to Google Meet from an `/auth` line and reports each outcome as text, failures
 * included. start_oauth_signin checks the line and the settings on the caller's thread, hands the
 * slow part to a blocking task and returns at once. That task runs run_oauth_loopback, which binds
 * a local listener, sends the user to the authorization page, trades the returned code for tokens
 * and stores them. The task holds its own reference to the event sink, so the final text can still
 * be delivered after the caller has returned.
 */
#include <qorva_cli/auth/oauth_signin.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_agent/oauth/token_store.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_runtime/process.hpp>

#include <atomic>
#include <thread>

namespace qorva_cli {

namespace {

namespace oauth = qorva_agent::oauth;

constexpr std::string_view log_target = "qorva_cli::tui::auth";

constexpr std::string_view usage_text = "Usage: `/auth google-meet`  (Spotify is coming in v0.9.1.)";
constexpr std::string_view spotify_text =
    "Spotify OAuth is queued for v0.9.1 — the backend is built but the connect flow ships next "
    "release. In the meantime, the spotify_* tools are hidden by the registry.";
constexpr std::string_view missing_client_id_text =
    "Google Meet auth needs `GOOGLE_CLIENT_ID` (and `GOOGLE_CLIENT_SECRET`) in `~/.quorvel/.env`. "
    "Open `/config` → Tools & Providers → Google Meet to set them, or add them directly to the env "
    "file.";
constexpr std::string_view no_engine_text =
    "Google Meet auth needs a live engine to complete the browser round-trip. Start a session and "
    "run `/auth google-meet` again.";
constexpr std::string_view connecting_text =
    "Connecting Google Meet… opening your browser to authorize. Complete the consent there; this "
    "terminal will confirm when the tokens are stored.";
constexpr std::string_view connected_text =
    "Google Meet connected. Tokens stored. The google_meet_* tools are now live.";

/// How long the URL opener may take before the browser is taken as started.
constexpr std::chrono::seconds opener_limit{30};

// The result is a reference, not a copy, so start_oauth_signin reads both Google settings through
// it before it moves the options into the task.
const qorva_base::Environment& environment_of(const OAuthSigninOptions& options) {
    return options.env ? *options.env : qorva_base::process_environment();
}

} // namespace

// The second attempt, without `setsid`, is made just when the first gave no result. An opener that
// ran and exited with a failure is not retried: its result is present, so the function answers
// false.
bool open_in_browser(const std::string& url) {
    // A new session, so that a browser the opener starts is not ended with the opener's process
    // group when the opener exits; `-w` waits for the opener and passes its exit status on.
    auto opened = qorva_runtime::run(qorva_runtime::ProcessBuilder("setsid")
                                         .args({"-w", "xdg-open", url})
                                         .stdout_null()
                                         .stderr_null()
                                         .timeout(opener_limit),
                                     qorva_runtime::CancelToken::never());
    if (!opened) {
        opened = qorva_runtime::run(qorva_runtime::ProcessBuilder("xdg-open")
                                        .arg(url)
                                        .stdout_null()
                                        .stderr_null()
                                        .timeout(opener_limit),
                                    qorva_runtime::CancelToken::never());
    }
    if (!opened) return false;
    // An opener still running at the limit has a browser in the foreground: it started.
    return opened->timed_out() || opened->success();
}

// Blocks until the user has answered, the callback timeout passes or `cancel` ends the wait, so it
// belongs on a thread that may wait. The first step that fails ends the run with its own message;
// the two that begin "authorized, but" tell that the consent succeeded and only the storing did
// not.
std::string run_oauth_loopback(const oauth::OAuthClientConfig& config, const OAuthSigninOptions& options,
                               const qorva_runtime::CancelToken& cancel) {
    auto listener = oauth::CallbackListener::bind(config.redirect_port);
    if (!listener) {
        return "Google Meet auth could not bind a local callback listener: " + listener.error().display();
    }
    // Built from the port the listener reports, not from the configured one, so that the address
    // sent to the provider names the socket that is really bound.
    const std::string redirect_uri = oauth::loopback_redirect_uri(listener->port());
    const auto request = oauth::build_authorization_url(config, redirect_uri);

    // The browser is opened while the listener already accepts, so that an opener which only
    // returns once its browser has made the request cannot hold the callback up.
    std::atomic<bool> browser_opened{false};
    // The lambda refers to this function's locals, so the thread has to be joined before any of
    // them goes out of scope.
    std::thread opener = qorva_base::start_thread_or_throw([&] {
        const bool opened = options.open_url ? options.open_url(request.url) : open_in_browser(request.url);
        browser_opened = opened;
        if (!opened) {
            QLOG_DEBUG(log_target, "browser launch failed; user must open the authorize URL manually");
            // Told now, while the listener still waits: at the end the link would be useless.
            if (options.notify) options.notify("Could not open a browser. Authorize manually:\n" + request.url);
        }
    });
    // The state of this request goes along so that the callback can be matched to it; in OAuth
    // that is what ties an answer to the sign-in that asked for it.
    auto code = listener->wait_for_code(request.state, config.callback_timeout, cancel);
    // Joined before the result is looked at: the early return below would otherwise destroy a
    // running thread, which ends the program, and browser_opened has its final value only now.
    opener.join();
    if (!code) {
        std::string manual;
        if (!browser_opened) manual = "\n\nCould not open a browser. Authorize manually:\n" + request.url;
        return "Google Meet authorization did not complete: " + code.error().display() + manual;
    }

    const auto client = options.client ? *options.client : qorva_egress::EgressClient::with_standard_timeouts();
    // OAuth wants the same redirect address here as in the authorization request, and the PKCE
    // verifier that belongs to the challenge sent there. Without PKCE no verifier is passed.
    auto tokens = oauth::exchange_code(client, config, *code, redirect_uri,
                                       request.pkce ? std::optional(request.pkce->verifier) : std::nullopt, cancel);
    if (!tokens) return "Google Meet token exchange failed: " + tokens.error().display();

    auto store = oauth::OAuthTokenStore::open_default(environment_of(options));
    if (!store) return "Google Meet authorized, but the token store could not be opened: " + store.error().display();
    if (auto saved = store->save(qorva_agent::backends::google_meet_token_name, *tokens); !saved) {
        return "Google Meet authorized, but persisting the tokens failed: " + saved.error().display();
    }
    return std::string(connected_text);
}

// The returned text is an immediate answer; the outcome of the sign-in follows later as an Info
// event. The missing client id is reported before the missing engine, so a user without a session
// still learns what to configure.
std::string start_oauth_signin(std::string_view line, std::shared_ptr<const qorva_protocol::OutputSink> events,
                               qorva_runtime::Runtime* runtime, OAuthSigninOptions options) {
    const std::string_view trimmed = qorva_base::trim(line);
    if (trimmed.size() < 5 || !trimmed.starts_with("/auth")) return std::string(usage_text);
    // The 5 is the length of "/auth". "/auth Google-Meet now" leaves the words "Google-Meet" and
    // "now"; the first is compared in lower case and the second is ignored.
    const auto words = qorva_base::split_whitespace(trimmed.substr(5));
    if (words.empty()) return std::string(usage_text);
    const std::string word = qorva_base::to_ascii_lowercase(words.front());
    if (word == "spotify") return std::string(spotify_text);
    if (word != "gmeet" && word != "google-meet" && word != "google_meet") {
        return "Unknown auth provider: `" + word + "`. Try: `/auth google-meet` (Spotify is coming in v0.9.1).";
    }
    const auto& env = environment_of(options);
    auto client_id = qorva_base::env_non_blank(env, "GOOGLE_CLIENT_ID");
    if (!client_id) return std::string(missing_client_id_text);
    if (!events || runtime == nullptr) return std::string(no_engine_text);
    auto config = qorva_agent::backends::google_meet_client_config(
        std::move(*client_id), qorva_base::env_non_blank(env, "GOOGLE_CLIENT_SECRET"), options.endpoints);
    // A caller's own notify is kept. The default one copies the sink pointer, since `events`
    // itself is moved into the task below.
    if (!options.notify)
        options.notify = [events](const std::string& text) {
            events->emit(qorva_protocol::event::Info{.message = std::string(text)});
        };
    (void)runtime->spawn_blocking(
        [config = std::move(config), options = std::move(options),
         events = std::move(events)](const qorva_runtime::CancelToken& cancel) {
            events->emit(qorva_protocol::event::Info{
                .message = std::string(run_oauth_loopback(config, options, cancel))});
        });
    return std::string(connecting_text);
}

// Joins the split arguments back into one line, so "google-meet" becomes "/auth google-meet" and
// slash invocations take the same checks as a typed line. Without arguments the line is a bare
// "/auth" and the reply is the usage text.
qorva_agent::slash::SlashResult AuthSlashCommand::run(const qorva_agent::slash::SlashInvocation& invocation) const {
    std::string line = "/auth";
    for (const auto& arg : invocation.args) line += " " + arg;
    return qorva_agent::slash::SlashReply{start_oauth_signin(line, m_events, m_runtime, m_options)};
}

} // namespace qorva_cli
