/*
 * Turns a named Discord action into one REST request and sorts the answer into success, forbidden
 * or failed. The action and its arguments pass through a pure routing step that yields method,
 * path and optional body, and dispatch then sends that route. One deadline, fixed at the start of
 * dispatch, covers the first send, a possible pause after HTTP 429, the single retry and the
 * reading of the body. The backend is built only when a bot token is present in the environment.
 */
#include <qorva_agent/backends/discord.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/services/service_tool.hpp>
#include <qorva_tools/services/http_service.hpp>

namespace qorva_agent::backends {
namespace {

namespace svc = qorva_tools::services;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "qorva_agent::tool_backends::discord";

/// One path segment: every byte but ASCII letters, digits, "-", "_" and "~" as "%XX", so that no
/// segment can read "." or "..".
std::string segment(std::string_view text) { return qorva_egress::percent_encode(text, "-_~"); }

// A limit of 0 becomes 1, and 5000 against a most of 100 becomes 100, so an odd value is bent into
// range rather than refused.
std::uint32_t clamp_limit(std::uint32_t limit, std::uint32_t most) {
    return std::clamp<std::uint32_t>(limit, 1, most);
}

// Accepts tab and the bytes 0x20 to 0x7E. Bytes from 0x80 up fail whether char is signed (they are
// negative, so below 0x20) or unsigned (they are not below 0x7F).
bool printable(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

std::string seconds_text(double seconds) {
    return fmt::format("{}s", seconds);
}

svc::DiscordOutcome failed(std::string message) {
    return svc::DiscordFailed{"Discord request failed: " + std::move(message)};
}

} // namespace

// Does no I/O: it maps the action name to a route, and nullopt means just that the name is
// unknown. The ids are escaped up front, before it is known which of them the action uses.
std::optional<DiscordRoute> discord_route(const svc::DiscordArgs& args) {
    const std::string& a = args.action;
    const std::string g = segment(args.guild_id);
    const std::string c = segment(args.channel_id);
    const std::string u = segment(args.user_id);
    const std::string r = segment(args.role_id);
    const std::string m = segment(args.message_id);
    // An empty body is what makes dispatch leave out both the content and its Content-Type header.
    const auto get = [](std::string path) { return DiscordRoute{"GET", std::move(path), std::nullopt}; };
    // "@me" is written out here because segment would turn it into "%40me".
    if (a == "list_guilds") return get("/users/@me/guilds");
    if (a == "server_info") return get("/guilds/" + g + "?with_counts=true");
    if (a == "list_channels") return get("/guilds/" + g + "/channels");
    if (a == "channel_info") return get("/channels/" + c);
    if (a == "list_roles") return get("/guilds/" + g + "/roles");
    if (a == "member_info") return get("/guilds/" + g + "/members/" + u);
    if (a == "search_members") {
        // The query is escaped so that an "&" or "=" in it stays part of the search text and
        // cannot start another parameter.
        return get(fmt::format("/guilds/{}/members/search?query={}&limit={}", g,
                               qorva_tools::percent_encode_component(args.query),
                               clamp_limit(args.limit, 1000)));
    }
    if (a == "fetch_messages") {
        // The limit is always sent, the two cursors only when set: limit 500 with before "9" ends
        // the path in "messages?limit=100&before=9".
        std::string path = fmt::format("/channels/{}/messages?limit={}", c, clamp_limit(args.limit, 100));
        if (!args.before.empty()) path += "&before=" + qorva_tools::percent_encode_component(args.before);
        if (!args.after.empty()) path += "&after=" + qorva_tools::percent_encode_component(args.after);
        return get(std::move(path));
    }
    if (a == "list_pins") return get("/channels/" + c + "/pins");
    if (a == "pin_message") return DiscordRoute{"PUT", "/channels/" + c + "/pins/" + m, std::nullopt};
    if (a == "unpin_message") {
        return DiscordRoute{"DELETE", "/channels/" + c + "/pins/" + m, std::nullopt};
    }
    if (a == "create_thread") {
        // With a message id the thread hangs off that message; without one it is opened on the
        // channel itself.
        std::string path = args.message_id.empty() ? "/channels/" + c + "/threads"
                                                   : "/channels/" + c + "/messages/" + m + "/threads";
        // The inner pairs each begin with a string, so nlohmann builds an object from them and not
        // an array of arrays.
        return DiscordRoute{"POST", std::move(path),
                            json{{"name", args.name},
                                 {"auto_archive_duration", args.auto_archive_duration},
                                 {"type", 11}}};
    }
    // Granting and removing a role share one path and differ in the verb alone.
    if (a == "add_role" || a == "remove_role") {
        return DiscordRoute{a == "add_role" ? "PUT" : "DELETE",
                            "/guilds/" + g + "/members/" + u + "/roles/" + r, std::nullopt};
    }
    return std::nullopt;
}

// Reads the header as a decimal count of seconds and always gives a number that is not negative.
// "2.5" gives 2.5, "+3" gives 3 and "-4" gives 0. A missing header, an empty one, a date or an
// overflowing "1e999" gives 1. "inf" parses as infinity and is passed on, so callers need an upper
// bound.
double discord_retry_after_seconds(const std::optional<std::string_view>& header) {
    if (!header || !printable(*header)) return 1.0;
    std::string_view text = *header;
    // std::from_chars takes a minus but no plus, so one plus is removed by hand. The second check
    // keeps "+-3" from being read as -3 once its plus is gone.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-')) return 1.0;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number has to fill the whole text: for "5 s" parsing stops at the space, and the answer
    // is the default of 1.
    if (ec != std::errc{} || end != text.data() + text.size()) return 1.0;
    // NaN is tested by name because it compares false with everything, so it would slip past both
    // this sign test and the caller's cap test.
    if (std::isnan(value) || value < 0) return 0.0;
    return value;
}

// The route paths begin with "/", so trailing slashes are cut from the base; without that, a base
// ending in "/" would give "//" in the middle of the URL.
HttpDiscordBackend::HttpDiscordBackend(std::string_view token, qorva_egress::EgressClient client,
                                       std::string base_url, DiscordLimits limits)
    : m_authorization("Bot " + std::string(token)), m_base_url(std::move(base_url)),
      m_client(std::move(client)), m_limits(std::move(limits)) {
    while (!m_base_url.empty() && m_base_url.back() == '/') m_base_url.pop_back();
}

// Failures come back as outcome values. Overrunning the wall-clock cap has its own text, kept
// apart from transport errors and from error statuses sent by Discord.
svc::DiscordOutcome HttpDiscordBackend::dispatch(const svc::DiscordArgs& args,
                                                 const qorva_runtime::CancelToken& cancel) const {
    const auto deadline = Clock::now() + m_limits.wall_clock_cap;
    const auto cap_text = [&] {
        return svc::DiscordOutcome(svc::DiscordFailed{fmt::format(
            "Discord dispatch exceeded {}s wall-clock cap",
            std::chrono::duration_cast<std::chrono::seconds>(m_limits.wall_clock_cap).count())});
    };
    const auto expired = [&] { return Clock::now() >= deadline; };
    // A transfer's limit is the time left under the cap; its clock may run a hair ahead of
    // ours, so a time-out that close to the cap is the cap.
    const auto ended_by_cap = [&](const qorva_egress::EgressError& error) {
        // Some 15 ms before the deadline a time-out already counts as the cap, while another kind
        // of error at that moment is still reported as itself.
        return expired() || (error.kind() == qorva_egress::EgressError::Kind::Timeout &&
                             Clock::now() + std::chrono::milliseconds(20) >= deadline);
    };

    // Routing comes before any network use, so an unknown action costs no request. The send lambda
    // below dereferences the route and relies on this check.
    const auto route = discord_route(args);
    if (!route) {
        return svc::DiscordFailed{
            fmt::format("HttpDiscordBackend does not implement action '{}'", args.action)};
    }
    // Builds the request afresh on each call, so the retry gets a limit from the time left then:
    // with a 30 s cap and 4 s gone, the transfer may take 26 s.
    const auto send = [&] {
        qorva_egress::Request request;
        request.method = route->method;
        request.url = m_base_url + route->path;
        // An id of ".." leaves segment as "%2E%2E", which URL parsers following the WHATWG rules
        // still read as a step up, so the path has to go out as it was written.
        request.keep_dot_segments = true;
        request.headers.append("Authorization", m_authorization, qorva_egress::Sensitivity::Sensitive);
        request.headers.append("User-Agent", fmt::format("DiscordBot ({}, v0.9.0)", discord_product_url));
        if (route->body) {
            request.headers.append("Content-Type", "application/json");
            request.body = qorva_json::to_compact(*route->body);
        }
        // Rounded up, so that the transfer's own limit never ends before the cap does.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // The time left may be zero or negative by now; the floor of 1 ms keeps the limit
        // positive.
        request.total_timeout = std::max(left, std::chrono::milliseconds(1));
        return m_client.send_streaming(request, cancel);
    };

    auto stream = send();
    if (!stream) {
        if (ended_by_cap(stream.error())) return cap_text();
        return failed("transport error: " + stream.error().display());
    }
    // Only the first answer is checked for 429. A second 429 after the retry falls through to the
    // general failure text at the end.
    if (stream->status() == 429) {
        const double wait = discord_retry_after_seconds(stream->headers().get("Retry-After"));
        const double cap = std::chrono::duration<double>(m_limits.retry_after_cap).count();
        // A wait above the cap fails at once, without sleeping. The std::min in the message
        // matters for infinity and huge values, since converting a double too large for the
        // integer type is undefined.
        if (wait > cap) {
            return failed(fmt::format("Discord rate-limited (HTTP 429); Retry-After {}s exceeds {}s cap",
                                      static_cast<std::uint64_t>(std::min(wait, 1e18)),
                                      static_cast<std::uint64_t>(cap)));
        }
        QLOG_WARN(log_target, fmt::format("discord: HTTP 429, sleeping {} per Retry-After before "
                                          "single retry",
                                          seconds_text(wait)));
        stream->abort();
        auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(wait));
        const auto left = deadline - Clock::now();
        // If the wait reaches the deadline, the pause is cut to the time left and no retry
        // follows: a 10 s wait with 4 s left sleeps 4 s and then returns the cap text.
        const bool beyond_cap = pause >= left;
        if (beyond_cap) pause = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
        // A zero pause, from a header of "0" or a negative one, retries at once; a negative pause
        // means the deadline has already passed.
        if (pause.count() > 0) {
            // A sleep function in the limits takes the place of the real one. It must return true
            // once the pause has run in full, as false is reported as a cancelled request.
            const bool slept = m_limits.sleep
                                   ? m_limits.sleep(pause, cancel)
                                   : qorva_runtime::sleep_for(pause, cancel) ==
                                         qorva_runtime::WaitStatus::Elapsed;
            if (!slept) return failed("transport error on retry: request cancelled");
        }
        if (beyond_cap || expired()) return cap_text();
        stream = send();
        if (!stream) {
            if (ended_by_cap(stream.error())) return cap_text();
            return failed("transport error on retry: " + stream.error().display());
        }
    }

    std::string body;
    // If the read fails for a reason other than the cap, body stays empty and the status alone
    // decides what follows.
    if (auto text = stream->read_to_end(qorva_egress::default_max_body_bytes, cancel)) {
        body = qorva_base::to_utf8_lossy(*text);
    } else if (ended_by_cap(text.error())) {
        return cap_text();
    }
    const int status = stream->status();
    // Checked before the body is parsed, so this outcome carries the body as text and not as JSON.
    if (status == 403) return svc::DiscordForbidden{std::move(body)};
    json value = svc::read_answer_body(body);
    if (status >= 200 && status <= 299) return svc::DiscordSuccess{std::move(value)};
    // When the body holds no message of its own, the status is repeated: "Discord HTTP 500:
    // Discord returned HTTP 500".
    return svc::DiscordFailed{fmt::format(
        "Discord HTTP {}: {}", status,
        svc::answer_message(value).value_or(fmt::format("Discord returned HTTP {}", status)))};
}

// Returns null when the token is missing or blank, so callers must test the pointer. The log line
// names the variable and not its value.
std::shared_ptr<const svc::DiscordBackend>
wire_discord_backend(const qorva_base::Environment& env, const BackendNetwork& network,
                     std::string base_url) {
    auto token = qorva_base::env_non_blank(env, "DISCORD_BOT_TOKEN");
    if (!token) return nullptr;
    QLOG_INFO(log_target, "discord: DISCORD_BOT_TOKEN found, wiring HttpDiscordBackend");
    return std::make_shared<HttpDiscordBackend>(*token, shared_http_client(network), std::move(base_url));
}

} // namespace qorva_agent::backends
