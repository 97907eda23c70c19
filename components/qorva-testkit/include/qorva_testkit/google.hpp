#pragma once
// Loopback fakes of Google's sign-in services and of a meeting bridge under the Meet REST API's
// `/v2`, speaking their wire formats, and a fake browser for sign-in flows.
//
//     qorva_testkit::GoogleMeetFake google;                 // one server for all three origins
//     endpoints = {.accounts = google.origin(), .oauth_token = google.origin(),
//                  .meet_api = google.origin()};
//     google.add_caption("Ada", "hello", 1.5);
//     ... sign in, join, read the transcript ...
//     google.token_requests()[0];                          // the form fields, in order
//
// Token endpoint (POST /token, form-encoded): the grant "authorization_code" answers with a new
// access token "at-N" and refresh token "rt-N"; "refresh_token" with a new access token and,
// unless switched off, no refresh token (as Google does). Each answer carries `expires_in` when
// a lifetime is set. Bridge (Bearer token required: any token the fake issued, or one accepted
// by hand): POST /v2/spaces:join {displayName, meetingCode, mode}, GET /v2/spaces/-/status,
// GET /v2/spaces/-/transcripts[?last=N], POST /v2/spaces/-:leave, POST /v2/spaces/-:say {text}
// (404 unless joined with mode REALTIME). Scripted responses (`server().enqueue`) come first.
//
//     qorva_testkit::FakeBrowser browser(qorva_testkit::FakeBrowser::Mode::Consent);
//     env.set("PATH", browser.dir().string() + ":" + old_path);   // its xdg-open comes first
//
// The fake `xdg-open` reads `redirect_uri` and `state` from the URL it is given, asks for the
// site icon first, then requests the callback (in the background, as a browser would) and exits
// 0. Every URL it was given is appended to `opened_urls_file()`.

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_testkit {

/// The pairs of an `application/x-www-form-urlencoded` body, in order ("+" is a space).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> decode_form(std::string_view body);

class GoogleMeetFake {
public:
    using Form = std::vector<std::pair<std::string, std::string>>;

    GoogleMeetFake();
    ~GoogleMeetFake();
    GoogleMeetFake(const GoogleMeetFake&) = delete;
    GoogleMeetFake& operator=(const GoogleMeetFake&) = delete;

    /// "http://127.0.0.1:<port>".
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] LoopbackServer& server() { return *m_server; }

    /// `expires_in` of each token answer; none: left out.
    void set_token_lifetime(std::optional<long long> seconds);
    /// Whether refresh answers carry a new refresh token (off by default).
    void set_refresh_rotates(bool rotates);
    /// Lets the bridge accept `token` as well.
    void accept_token(std::string token);
    /// Appends a caption line to the meeting's transcript.
    void add_caption(std::string speaker, std::string text, double t_seconds);

    /// The decoded forms of the token requests, in arrival order.
    [[nodiscard]] std::vector<Form> token_requests() const;
    /// The access tokens the fake issued, in order.
    [[nodiscard]] std::vector<std::string> issued_tokens() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::unique_ptr<LoopbackServer> m_server;
};

class FakeBrowser {
public:
    enum class Mode {
        Consent,     ///< the callback carries `code=the-code` and the right state
        WrongState,  ///< the right state with its last character changed
        Denied,      ///< `error=access_denied` and a wrong state
        NoCode,      ///< the right state, no code
        Refuse,      ///< the opener fails (exit status 3) and requests nothing
    };

    explicit FakeBrowser(Mode mode);
    /// The directory holding `xdg-open`, to put first on PATH.
    [[nodiscard]] const std::filesystem::path& dir() const { return m_dir.path(); }
    [[nodiscard]] std::filesystem::path opened_urls_file() const { return m_dir.file("opened.txt"); }
    /// The URLs it was asked to open, one a line.
    [[nodiscard]] std::vector<std::string> opened_urls() const;

private:
    TempDir m_dir;
};

} // namespace qorva_testkit
