/*
 * Stands in for a Google sign-in and a meeting service on one loopback server, and for the browser
 * that a sign-in opens. POST /token goes to the token endpoint, which records the form and issues
 * numbered tokens; every other request must carry one of those tokens, or one accepted beforehand,
 * to reach the meeting routes. Server threads and the test's calls meet in one shared state under
 * one mutex. The browser half is a generated shell script that logs the URL it is given and calls
 * the redirect with an outcome chosen by mode.
 */
#include <qorva_testkit/google.hpp>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/stat.h>

namespace qorva_testkit {

namespace {

using nlohmann::json;

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Malformed escapes stay as they are, so "100%" comes back unchanged, while "%2F" gives 2 * 16 +
// 15 = 47, a slash.
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Returns the first value when a key repeats; a missing key and an empty value both give an empty
// string.
std::string form_value(const GoogleMeetFake::Form& form, std::string_view key) {
    for (const auto& [k, v] : form) {
        if (k == key) return v;
    }
    return {};
}

} // namespace

// Splits before decoding, so an escaped & or = inside a name or value doesn't cut it:
// "a=1&b%3D=x+y" gives ("a", "1") and ("b=", "x y"). Order and duplicates are kept, and a name
// without = gets an empty value.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    // The bound is <= because start may rest on the end after a trailing &; the empty piece found
    // there is skipped, and end + 1 then ends the loop.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view piece = body.substr(start, end - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            out.emplace_back(form_decode(piece.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
        }
        start = end + 1;
    }
    return out;
}

struct GoogleMeetFake::State {
    mutable std::mutex mutex;
    std::optional<long long> lifetime = 3600;
    bool rotates = false;
    int issued = 0;
    std::vector<std::string> tokens;
    std::vector<std::string> accepted;
    std::vector<Form> token_requests;
    std::vector<json> captions;
    bool joined = false;
    bool realtime = false;
    std::string meeting_code;
    std::vector<std::string> said;

    // Records the form before judging it, so refused requests are logged too. One counter numbers
    // both kinds of token: a code grant yields at-1 and rt-1, a refresh after it yields at-2, with
    // rt-2 only when rotation is on.
    Response token(const Request& request) {
        const Form form = decode_form(request.body);
        std::lock_guard lock(mutex);
        token_requests.push_back(form);
        const std::string grant = form_value(form, "grant_type");
        if (grant != "authorization_code" && grant != "refresh_token") {
            return Response::json_value(400, json{{"error", "unsupported_grant_type"}});
        }
        ++issued;
        json answer = {{"access_token", "at-" + std::to_string(issued)},
                       {"token_type", "Bearer"},
                       {"scope", "https://www.googleapis.com/auth/meetings.space.created"}};
        // Without a lifetime the field is left out altogether. The lifetime is only announced:
        // authorised does not expire tokens.
        if (lifetime) answer["expires_in"] = *lifetime;
        if (grant == "authorization_code" || rotates) answer["refresh_token"] = "rt-" + std::to_string(issued);
        tokens.push_back(answer["access_token"].get<std::string>());
        return Response::json_value(200, answer);
    }

    // Expects the caller to hold the mutex, as bridge does, since it reads both token lists.
    bool authorised(const Request& request) const {
        auto header = request.header("Authorization");
        if (!header || !header->starts_with("Bearer ")) return false;
        const std::string token = header->substr(7);
        for (const auto& list : {tokens, accepted}) {
            for (const auto& t : list) {
                if (t == token) return true;
            }
        }
        return false;
    }

    Response bridge(const Request& request) {
        std::lock_guard lock(mutex);
        if (!authorised(request)) return Response::json_value(401, json{{"error", {{"code", 401}}}});
        const std::string path = request.path();
        if (request.method == "POST" && path == "/v2/spaces:join") {
            const json body = request.json_body();
            joined = true;
            realtime = body.value("mode", "") == "REALTIME";
            meeting_code = body.value("meetingCode", "");
            return Response::json_value(200, json{{"meetingCode", meeting_code}});
        }
        if (request.method == "GET" && path == "/v2/spaces/-/status") {
            json answer = {{"alive", joined}, {"inMeeting", joined}, {"transcriptLines", captions.size()}};
            if (!captions.empty()) answer["lastCaptionAt"] = captions.back()["tSeconds"];
            return Response::json_value(200, answer);
        }
        if (request.method == "GET" && path == "/v2/spaces/-/transcripts") {
            std::size_t from = 0;
            const std::string query = request.query();
            // With 10 captions, last=3 starts at index 7; asking for more than there are starts at
            // 0, as does a query that doesn't begin with last=.
            if (query.starts_with("last=")) {
                const std::size_t last = std::stoul(query.substr(5));
                from = captions.size() > last ? captions.size() - last : 0;
            }
            json lines = json::array();
            for (std::size_t i = from; i < captions.size(); ++i) lines.push_back(captions[i]);
            return Response::json_value(200, json{{"lines", lines}, {"totalLines", captions.size()}});
        }
        if (request.method == "POST" && path == "/v2/spaces/-:leave") {
            if (!joined) return Response::json_value(409, json{{"error", "no meeting"}});
            joined = false;
            return Response::json_value(200, json{{"meetingCode", meeting_code}, {"reason", "left"}});
        }
        if (request.method == "POST" && path == "/v2/spaces/-:say") {
            // Speech needs a meeting joined with mode REALTIME; otherwise the route answers 404.
            if (!joined || !realtime) return Response::json_value(404, json{{"error", "no speech"}});
            said.push_back(request.json_body().value("text", ""));
            return Response::json(200, "");
        }
        return Response::json_value(404, json{{"error", "not found"}});
    }
};

GoogleMeetFake::GoogleMeetFake() : m_state(std::make_shared<State>()) {
    auto state = m_state;
    // The handler holds its own reference to the state, so the state lives as long as a server
    // thread can still call the handler.
    m_server = std::make_unique<LoopbackServer>([state](const Request& request) {
        if (request.method == "POST" && request.path() == "/token") return state->token(request);
        return state->bridge(request);
    });
}

GoogleMeetFake::~GoogleMeetFake() = default;

std::string GoogleMeetFake::origin() const {
    return m_server->url();
}

void GoogleMeetFake::set_token_lifetime(std::optional<long long> seconds) {
    std::lock_guard lock(m_state->mutex);
    m_state->lifetime = seconds;
}

void GoogleMeetFake::set_refresh_rotates(bool rotates) {
    std::lock_guard lock(m_state->mutex);
    m_state->rotates = rotates;
}

void GoogleMeetFake::accept_token(std::string token) {
    std::lock_guard lock(m_state->mutex);
    m_state->accepted.push_back(std::move(token));
}

void GoogleMeetFake::add_caption(std::string speaker, std::string text, double t_seconds) {
    std::lock_guard lock(m_state->mutex);
    m_state->captions.push_back(json{{"speaker", std::move(speaker)}, {"text", std::move(text)}, {"tSeconds", t_seconds}});
}

std::vector<GoogleMeetFake::Form> GoogleMeetFake::token_requests() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->token_requests;
}

std::vector<std::string> GoogleMeetFake::issued_tokens() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->tokens;
}

FakeBrowser::FakeBrowser(Mode mode) : m_dir("qorva-browser") {
    std::string action;
    switch (mode) {
    case Mode::Consent: action = R"(curl -s -o /dev/null "$redirect?code=the-code&state=$state")"; break;
    case Mode::WrongState:
        // One character more: a replaced last character could happen to be the same one.
        action = R"(curl -s -o /dev/null "$redirect?code=the-code&state=${state}Q")";
        break;
    case Mode::Denied: action = R"(curl -s -o /dev/null "$redirect?error=access_denied&state=nope")"; break;
    case Mode::NoCode: action = R"(curl -s -o /dev/null "$redirect?state=$state")"; break;
    case Mode::Refuse: action = "exit 3"; break;
    }
    // The param function strips the URL up to its ?, splits on & and takes the first match. Only
    // %3A and %2F are undone in the redirect; the state goes back in its escaped form, ready to
    // stand in a query again. Apart from Refuse, which exits with 3 in the foreground, the
    // requests run in a background subshell with its output discarded, so the script returns 0
    // without waiting for them.
    const std::string script = "#!/bin/sh\n"
                               "# Plays the browser of a sign-in: asks for the icon, then follows the redirect.\n"
                               "url=\"$1\"\n"
                               "printf '%s\\n' \"$url\" >> '" + opened_urls_file().string() + "'\n"
                               "param() { printf '%s' \"${url#*\\?}\" | tr '&' '\\n' | sed -n \"s/^$1=//p\" | head -n 1; }\n"
                               "redirect=$(param redirect_uri | sed 's/%3A/:/g; s/%2F/\\//g')\n"
                               "state=$(param state)\n" +
                               (mode == Mode::Refuse ? action + "\n"
                                                     : "(\n  curl -s -o /dev/null \"${redirect%/callback}/favicon.ico\"\n  " +
                                                           action + "\n) >/dev/null 2>&1 &\nexit 0\n");
    const auto path = m_dir.write("xdg-open", script);
    ::chmod(path.c_str(), 0755);
}

// Gives one entry per launch, in order, and nothing if the script never ran.
std::vector<std::string> FakeBrowser::opened_urls() const {
    std::vector<std::string> out;
    std::ifstream in(opened_urls_file());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

} // namespace qorva_testkit
