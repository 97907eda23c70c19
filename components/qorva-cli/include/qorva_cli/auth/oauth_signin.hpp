#pragma once
// `/auth google-meet`: signs the user in to Google for the meeting tools. The command answers at
// once; the sign-in runs as a detached task (loopback listener, browser, code exchange, token
// file) and reports its outcome later as one info event on the session's sink.
//
//     auto note = qorva_cli::start_oauth_signin("/auth google-meet", sink, &runtime);
//     sink->emit(qorva_protocol::event::Info{.message = std::string(note)});        // "Connecting
//     Google Meet… opening your browser …"
//     // later, on the sink: "Google Meet connected. Tokens stored. …" or the failure text
//
// The browser is opened with `xdg-open`; when it cannot be started, a failure text ends with the
// authorization URL for manual use.

#include <qorva_agent/backends/google_meet.hpp>
#include <qorva_agent/oauth/flow.hpp>
#include <qorva_agent/slash/registry.hpp>
#include <qorva_base/env.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_runtime/cancel.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_runtime {
class Runtime;
}

namespace qorva_cli {

struct OAuthSigninOptions {
    /// Google's origins (tests point them at loopback).
    qorva_agent::backends::GoogleMeetEndpoints endpoints = {};
    /// Opens the URL in the default browser; true when the opener reported success. Null:
    /// `open_in_browser`.
    std::function<bool(const std::string& url)> open_url = nullptr;
    /// The client of the code exchange; absent: one with the standard sign-in time limits.
    std::optional<qorva_egress::EgressClient> client = std::nullopt;
    /// The environment of GOOGLE_CLIENT_ID, GOOGLE_CLIENT_SECRET and HOME; null: the process's.
    std::shared_ptr<const qorva_base::Environment> env = nullptr;
    /// Told the authorization URL at once when no browser could be opened, so that the user can
    /// open it by hand while the listener still waits. Null: nobody (`start_oauth_signin` sets
    /// the session's sink).
    std::function<void(const std::string& text)> notify = nullptr;
};

/// Runs `xdg-open URL` and waits for it; true when it exited with status 0.
[[nodiscard]] bool open_in_browser(const std::string& url);

/// The whole flow; always one text for the user, success or failure.
[[nodiscard]] std::string run_oauth_loopback(const qorva_agent::oauth::OAuthClientConfig& config,
                                             const OAuthSigninOptions& options = {},
                                             const qorva_runtime::CancelToken& cancel =
                                                 qorva_runtime::CancelToken::never());

/// Reads the command line and, for Google Meet with a sink and a runtime, starts the sign-in
/// task; returns the text to show now. Never blocks.
[[nodiscard]] std::string start_oauth_signin(std::string_view line,
                                             std::shared_ptr<const qorva_protocol::OutputSink> events,
                                             qorva_runtime::Runtime* runtime,
                                             OAuthSigninOptions options = {});

/// The `/auth` command of the line prompt: `start_oauth_signin` with the session's sink. (The
/// `auth` subcommand of the command line is `AuthCommand`, in cli.hpp.)
class AuthSlashCommand final : public qorva_agent::slash::SlashCommand {
public:
    AuthSlashCommand(std::shared_ptr<const qorva_protocol::OutputSink> events,
                     qorva_runtime::Runtime* runtime, OAuthSigninOptions options = {})
        : m_events(std::move(events)), m_runtime(runtime), m_options(std::move(options)) {}

    [[nodiscard]] std::string_view name() const override { return "auth"; }
    [[nodiscard]] std::string_view description() const override {
        return "Sign in to an online service (google-meet)";
    }
    [[nodiscard]] qorva_agent::slash::SlashResult run(const qorva_agent::slash::SlashInvocation& invocation) const override;

private:
    std::shared_ptr<const qorva_protocol::OutputSink> m_events;
    qorva_runtime::Runtime* m_runtime;
    OAuthSigninOptions m_options;
};

} // namespace qorva_cli
