#pragma once
// What goes out and what comes back: header lists, requests, responses, redirect handling.
//
//     qorva_egress::Request request;
//     request.method = "POST";
//     request.url = "https://api.example.com/v1/chat";
//     request.headers.append("Content-Type", "application/json");
//     request.headers.append("Authorization", "Bearer " + key,
//     qorva_egress::Sensitivity::Sensitive); request.body = payload; request.read_timeout =
//     std::chrono::seconds(60);

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_egress {

/// Whether a header value is a secret that logs and debug texts must not show.
enum class Sensitivity { Plain, Sensitive };

struct HeaderField {
    std::string name;
    std::string value;
    Sensitivity sensitivity = Sensitivity::Plain;

    friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

/// An ordered list of header fields. Order and repeated names are kept as given (requests are
/// sent in this order); names are compared without regard to ASCII case.
class Headers {
public:
    Headers() = default;
    Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

    /// Appends a field; earlier fields of the same name stay.
    void append(std::string name, std::string value, Sensitivity sensitivity = Sensitivity::Plain);
    /// Replaces every field of that name by one field with this value, at the place of the first
    /// one (appended when absent).
    void set(std::string name, std::string value, Sensitivity sensitivity = Sensitivity::Plain);
    /// Removes every field of that name; returns how many were removed.
    std::size_t remove(std::string_view name);
    /// Removes every field marked sensitive; returns how many were removed.
    std::size_t remove_sensitive();
    /// For every name present in `replacement`, removes the existing fields of that name; then
    /// appends all of `replacement`'s fields in order. Other names are untouched.
    void replace_all(const Headers& replacement);

    /// The value of the first field of that name; nullopt when absent.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    /// The values of every field of that name, in order.
    [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const;

    [[nodiscard]] const std::vector<HeaderField>& fields() const { return m_fields; }
    [[nodiscard]] std::size_t size() const { return m_fields.size(); }
    [[nodiscard]] bool empty() const { return m_fields.empty(); }
    [[nodiscard]] auto begin() const { return m_fields.begin(); }
    [[nodiscard]] auto end() const { return m_fields.end(); }

    friend bool operator==(const Headers&, const Headers&) = default;

private:
    std::vector<HeaderField> m_fields;
};

/// The headers as a log line shows them: "Name: value" joined by "; ", a sensitive value only
/// as its length ("Authorization: <27 bytes>").
[[nodiscard]] std::string describe_for_log(const Headers& headers);

/// True when the two header names are equal without regard to ASCII case.
[[nodiscard]] bool header_name_equals(std::string_view a, std::string_view b);

/// One redirect the client is about to follow, as a redirect callback sees it.
struct RedirectAttempt {
    int status = 0;                    // 301, 302, 303, 307 or 308
    std::string next_url;              // the absolute URL the Location header points to
    std::vector<std::string> previous; // URLs visited so far, the original request's first
};

/// A redirect callback's answer.
struct RedirectDecision {
    enum class Action { Follow, Stop, Error };
    Action action = Action::Follow;
    std::string error; // for Error: the text of the resulting EgressError::Kind::Redirect

    [[nodiscard]] static RedirectDecision follow() { return {Action::Follow, {}}; }
    /// Hand the 3xx response to the caller unchanged.
    [[nodiscard]] static RedirectDecision stop() { return {Action::Stop, {}}; }
    [[nodiscard]] static RedirectDecision fail(std::string text) {
        return {Action::Error, std::move(text)};
    }
};

using RedirectCallback = std::function<RedirectDecision(const RedirectAttempt&)>;

/// How redirects are handled. Every followed hop is a new request that the egress policy is asked
/// about before it leaves.
class RedirectPolicy {
public:
    /// Redirects are not followed: a 3xx response is returned unchanged.
    [[nodiscard]] static RedirectPolicy none();
    /// Follow at most `max_redirects`; one more fails with "too many redirects".
    [[nodiscard]] static RedirectPolicy limited(std::size_t max_redirects);
    /// Ask `callback` about each redirect. It is called on the sending thread.
    [[nodiscard]] static RedirectPolicy custom(RedirectCallback callback);

    [[nodiscard]] RedirectDecision decide(const RedirectAttempt& attempt) const;
    [[nodiscard]] bool follows() const { return m_kind != Kind::None; }

private:
    enum class Kind { None, Limited, Custom };
    Kind m_kind = Kind::None;
    std::size_t m_max = 0;
    std::shared_ptr<const RedirectCallback> m_callback;
};

/// One request. Unset options fall back to the client's profile.
struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;  // sent in this order; then the client's default headers of other names
    std::string body; // sent when non-empty, or always for POST, PUT and PATCH

    std::optional<std::chrono::milliseconds> connect_timeout;
    /// Bounds each wait for data: for the response head and then for every body read (the clock
    /// restarts after each read). Sending the body counts as activity too.
    std::optional<std::chrono::milliseconds> read_timeout;
    /// Bounds the whole request, redirects and body included.
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<RedirectPolicy> redirect;
    /// Cap of a buffered body (`EgressClient::send`); exceeding it is Kind::TooLarge.
    std::optional<std::size_t> max_body_bytes;
    /// The path goes out exactly as written, "." and ".." segments included, instead of being
    /// resolved on the way (a resolved "a/../../x" would reach another route of the server).
    bool keep_dot_segments = false;
};

/// A buffered response: any status is a successful send.
struct Response {
    int status = 0;
    Headers headers; // as received, in order
    std::string body;
    std::string url; // the URL that answered (after followed redirects)

    [[nodiscard]] bool is_success() const { return status >= 200 && status < 300; }
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
        return headers.get(name);
    }
};

} // namespace qorva_egress
