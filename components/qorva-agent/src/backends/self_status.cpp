/*
 * Keeps running statistics of a session and answers the self-inspection tools from them. A
 * provider wrapped by observe_provider writes to a shared SessionStatistics while its events
 * stream past: tokens, tool calls, errors, health and the active model. IntrospectionBackend reads
 * such a source on demand and shapes the figures as JSON, either for one telemetry query or as a
 * status snapshot. Writers and readers may be on different threads, so the token counters are
 * atomic and the other groups of data have a mutex each. The "provider: message" form of recorded
 * errors is what the query by provider relies on.
 */
#include <qorva_agent/backends/self_status.hpp>

#include <qorva_agent/telemetry/query.hpp>
#include <qorva_base/time.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qorva_agent::backends {

namespace {

using nlohmann::json;

std::string timestamp(qorva_base::SystemTime at) {
    return qorva_base::format_rfc3339(at, qorva_base::UtcOffsetStyle::NumericZero);
}

// The switch has no default, so a compiler can point out an enumerator that is added later without
// a name. The return after it covers a value outside the enumeration.
std::string_view status_name(ProviderStatus status) {
    switch (status) {
    case ProviderStatus::Ok: return "ok";
    case ProviderStatus::Degraded: return "degraded";
    case ProviderStatus::Down: return "down";
    }
    return "ok";
}

// Keeps the order of the input and gives an empty array, not null, when there are no errors.
json errors_json(const std::vector<RecentError>& errors) {
    json out = json::array();
    for (const auto& e : errors) out.push_back({{"message", e.message}, {"timestamp", timestamp(e.at)}});
    return out;
}

/// Passes the inner stream's events on, telling the record about each.
class ObservedProvider final : public qorva_providers::LlmProvider {
public:
    ObservedProvider(qorva_providers::SharedProvider inner, std::shared_ptr<SessionStatistics> stats)
        : m_inner(std::move(inner)), m_stats(std::move(stats)) {}

    // Opens the inner stream at once, so a failure to start is recorded and returned directly to
    // the caller. After a successful start the result is a second stream that relays the inner one
    // and updates the statistics as it goes.
    std::expected<qorva_providers::EventStream, qorva_providers::ProviderError>
    stream(const qorva_providers::ChatRequest& request, const qorva_runtime::CancelToken& cancel) const override {
        // A request that names no model leaves the last known one in place.
        if (!request.model.empty()) m_stats->set_active_model(request.model);
        auto inner = m_inner->stream(request, cancel);
        const std::string provider = m_inner->name();
        if (!inner) {
            // The provider name, a colon and a space must stay in front of the message: the query
            // by provider finds its errors by that prefix.
            m_stats->record_error(provider + ": " + inner.error().display());
            m_stats->set_provider_health(provider, ProviderStatus::Down);
            return inner;
        }
        // The relay runs after this method has returned, so it needs shared ownership of the inner
        // stream. It also holds its own references to the statistics and a copy of the name
        // instead of using this object, which may be gone by then.
        auto source = std::make_shared<qorva_providers::EventStream>(std::move(*inner));
        auto stats = m_stats;
        return qorva_providers::EventStream::spawn(
            [source, stats, provider](qorva_providers::EventSink& sink) {
                while (auto event = source->next(sink.token())) {
                    // The pointers from get_if point into the event, so the record must be updated
                    // before the event is moved into the sink further down.
                    if (const auto* done = std::get_if<qorva_providers::Done>(&*event)) {
                        // Tokens are taken from the Done event alone. A stream that stops before
                        // it adds nothing to the totals.
                        stats->add_tokens(done->usage.input_tokens, done->usage.output_tokens);
                        stats->set_provider_health(provider, ProviderStatus::Ok);
                    } else if (const auto* call = std::get_if<qorva_providers::ToolCall>(&*event)) {
                        stats->record_tool_call(call->name);
                    } else if (const auto* error = std::get_if<qorva_providers::ErrorEvent>(&*event)) {
                        stats->record_error(provider + ": " + error->message);
                        stats->set_provider_health(provider, ProviderStatus::Down);
                    }
                    // When the sink refuses an event, reading stops. That last event has already
                    // been counted, though it was not passed on. The inner stream is closed
                    // however the loop ends.
                    if (!sink.send(std::move(*event))) break;
                }
                source->close();
            },
            cancel);
    }

    std::string name() const override { return m_inner->name(); }
    std::size_t max_tools() const override { return m_inner->max_tools(); }

    std::vector<qorva_providers::ModelInfo> list_models(const qorva_runtime::CancelToken& cancel) const override {
        return m_inner->list_models(cancel);
    }

private:
    qorva_providers::SharedProvider m_inner;
    std::shared_ptr<SessionStatistics> m_stats;
};

} // namespace

// The start time is read through m_clock, since the parameter has been moved from by then. Members
// are initialised in the order of their declaration, so m_clock must stay declared before
// m_started_at. A null clock means the system clock.
SessionStatistics::SessionStatistics(std::string model, std::shared_ptr<const qorva_base::Clock> clock)
    : m_clock(std::move(clock)),
      m_started_at((m_clock ? *m_clock : qorva_base::system_clock()).now_system()),
      m_model(std::move(model)) {}

qorva_base::SystemTime SessionStatistics::now() const {
    return (m_clock ? *m_clock : qorva_base::system_clock()).now_system();
}

// Relaxed order is enough because the two sums guard no other data. A reader may see the new input
// count together with the old output count.
void SessionStatistics::add_tokens(std::uint64_t input, std::uint64_t output) {
    m_input.fetch_add(input, std::memory_order_relaxed);
    m_output.fetch_add(output, std::memory_order_relaxed);
}

// The first call of a tool creates its entry at zero before the increment, so tools that were not
// called are absent from the counts.
void SessionStatistics::record_tool_call(std::string_view tool) {
    std::lock_guard lock(m_tools_mutex);
    ++m_tools[std::string(tool)];
}

void SessionStatistics::record_error(std::string message) {
    const auto at = now();
    std::lock_guard lock(m_errors_mutex);
    // The list is bounded and ordered by arrival. When it is full the oldest entry at the front is
    // dropped before the new one is appended, so the size does not pass error_capacity.
    if (m_errors.size() == error_capacity) m_errors.erase(m_errors.begin());
    m_errors.push_back({std::move(message), at});
}

void SessionStatistics::set_provider_health(std::string provider, ProviderStatus status) {
    const auto at = now();
    std::lock_guard lock(m_health_mutex);
    // One entry per provider, overwritten each time: it holds the latest state and when it was
    // set, not a history.
    m_health[std::move(provider)] = {status, at};
}

void SessionStatistics::set_active_model(std::string model) {
    std::lock_guard lock(m_model_mutex);
    m_model = std::move(model);
}

std::uint64_t SessionStatistics::token_count_input() const {
    return m_input.load(std::memory_order_relaxed);
}
std::uint64_t SessionStatistics::token_count_output() const {
    return m_output.load(std::memory_order_relaxed);
}
// Returns a copy made under the lock, so the caller can walk the map while other threads go on
// recording calls.
std::map<std::string, std::uint64_t> SessionStatistics::tool_call_counts() const {
    std::lock_guard lock(m_tools_mutex);
    return m_tools;
}
// Walks the list from the back, so the newest error comes first. With e1 to e5 stored and a limit
// of 3 the result is e5, e4, e3. A limit of 0 gives an empty list.
std::vector<RecentError> SessionStatistics::recent_errors(std::size_t limit) const {
    std::lock_guard lock(m_errors_mutex);
    std::vector<RecentError> out;
    for (auto it = m_errors.rbegin(); it != m_errors.rend() && out.size() < limit; ++it) out.push_back(*it);
    return out;
}
std::map<std::string, ProviderHealth> SessionStatistics::provider_health() const {
    std::lock_guard lock(m_health_mutex);
    return m_health;
}
std::string SessionStatistics::active_model() const {
    std::lock_guard lock(m_model_mutex);
    return m_model;
}

qorva_providers::SharedProvider observe_provider(qorva_providers::SharedProvider inner,
                                                 std::shared_ptr<SessionStatistics> stats) {
    return std::make_shared<ObservedProvider>(std::move(inner), std::move(stats));
}

// Reads the source piece by piece, so calls recorded meanwhile may show in one figure and not in
// another.
json IntrospectionBackend::session_stats() const {
    const auto started = m_source->session_started_at();
    const auto now = (m_clock ? *m_clock : qorva_base::system_clock()).now_system();
    // The cast drops fractions: 59.9 seconds count as 59. If the wall clock was set back below the
    // start time the difference is negative, and the answer reports 0 instead.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
    std::uint64_t total = 0;
    for (const auto& [tool, count] : m_source->tool_call_counts()) total += count;
    return {{"active_model", m_source->active_model()},
            {"session_duration_secs", elapsed < 0 ? 0 : elapsed},
            {"session_started_at", timestamp(started)},
            {"token_count_input", m_source->token_count_input()},
            {"token_count_output", m_source->token_count_output()},
            {"total_tool_calls", total}};
}

// No input at all means the session statistics. Otherwise the parsed query picks one branch by its
// type, and a parse error is returned to the caller as text.
std::expected<json, std::string> IntrospectionBackend::telemetry_query(const std::optional<json>& input) const {
    if (!input) return session_stats();
    const auto query = telemetry::parse_tool_input(*input);
    if (!query) return std::unexpected(query.error());
    if (std::holds_alternative<telemetry::SessionStats>(*query)) return session_stats();
    if (const auto* over_time = std::get_if<telemetry::ToolUsageOverTime>(&*query)) {
        // The source holds sums without a time per call, so the window cannot be applied. It is
        // echoed back, and the answer is marked as degraded to tell the reader that the totals
        // cover the whole session.
        json totals = json::object();
        for (const auto& [tool, count] : m_source->tool_call_counts()) totals[tool] = count;
        return json{{"degraded", true},
                    {"degraded_reason", "per-call timestamps not recorded; returning cumulative totals"},
                    {"kind", "tool_usage_over_time"},
                    {"totals", std::move(totals)},
                    {"window_secs", over_time->window_secs}};
    }
    if (const auto* top = std::get_if<telemetry::TopNTools>(&*query)) {
        const auto counts = m_source->tool_call_counts();
        std::vector<std::pair<std::string, std::uint64_t>> rows(counts.begin(), counts.end());
        // Most calls first, with the name deciding a tie so that the order is stable between
        // queries. For edit 7, read 5 and grep 5 with n = 2 the result is edit, grep.
        std::ranges::stable_sort(rows, [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        if (rows.size() > top->n) rows.resize(top->n);
        json results = json::array();
        for (const auto& [tool, count] : rows) results.push_back({{"count", count}, {"tool", tool}});
        json answer = {{"kind", "top_n_tools"}, {"results", std::move(results)}};
        switch (top->by) {
        case telemetry::UsageMetric::Calls: answer["by"] = "calls"; break;
        case telemetry::UsageMetric::Tokens: answer["by"] = "tokens"; break;
        case telemetry::UsageMetric::Duration: answer["by"] = "duration"; break;
        }
        // The rows are sorted by calls whatever metric was asked for. The answer names the
        // requested metric in "by", so this mark is what tells the caller that it was not used for
        // sorting.
        if (top->by != telemetry::UsageMetric::Calls) {
            answer["degraded"] = true;
            answer["degraded_reason"] =
                "per-tool tokens/duration are not yet wired; results sorted by calls as a graceful degradation";
        }
        return answer;
    }
    // What remains must be a query by provider. A new query type without its own branch above
    // would make std::get throw here.
    const auto& by_provider = std::get<telemetry::ErrorsByProvider>(*query);
    std::vector<RecentError> kept;
    for (auto& e : m_source->recent_errors(32)) {
        // The limit applies before the filter: at most the 32 errors handed over are searched, so
        // an older match is not found. The colon keeps longer names apart: for provider "ab", the
        // message "ab: x" matches and "abc: x" does not. Without a provider the errors are all
        // kept.
        if (!by_provider.provider || std::string_view(e.message).starts_with(*by_provider.provider + ":")) {
            kept.push_back(std::move(e));
        }
    }
    return json{{"errors", errors_json(kept)},
                {"kind", "errors_by_provider"},
                {"provider", by_provider.provider ? json(*by_provider.provider) : json(nullptr)}};
}

// Gathers health, the three newest errors, tool counts and totals for one session id. The id is
// only echoed: the figures come from the one source this backend holds.
std::expected<json, std::string> IntrospectionBackend::status_snapshot(const std::string& session_id) const {
    const json errors = errors_json(m_source->recent_errors(3));
    json health = json::array();
    for (const auto& [provider, state] : m_source->provider_health()) {
        health.push_back({{"last_check", timestamp(state.last_check)},
                          {"provider", provider},
                          {"status", status_name(state.status)}});
    }
    // Duration and start time are taken from session_stats so that the clamping and time format
    // stay in one place.
    const json stats = session_stats();
    const std::string model = m_source->active_model();
    json tools = json::object();
    for (const auto& [tool, count] : m_source->tool_call_counts()) tools[tool] = count;
    return json{{"active_model", model},
                {"mode", model},
                {"provider_health", std::move(health)},
                {"recent_errors", errors},
                {"session_duration_secs", stats.value("session_duration_secs", json(nullptr))},
                {"session_started_at", stats.value("session_started_at", json(nullptr))},
                {"session_id", session_id},
                {"token_count_input", m_source->token_count_input()},
                {"token_count_output", m_source->token_count_output()},
                {"tool_calls", std::move(tools)}};
}

std::expected<json, std::string>
IntrospectionBackend::run_telemetry_query(const qorva_tools::TelemetryQueryRequest& request) const {
    return telemetry_query(request.filter);
}

// The factories share the backend by pointer, so a tool built at any later time reads the same
// live statistics.
void set_introspection_tool_factories(qorva_tools::ToolFactories& factories,
                                      std::shared_ptr<const qorva_tools::IntrospectionBackend> backend) {
    factories.set(qorva_tools::ToolKind::QuorvelStatus, [backend](const qorva_tools::ToolBuildContext&) {
        return std::make_unique<qorva_tools::RuntimeStatusTool>(backend, qorva_tools::BackendState::Configured);
    });
    factories.set(qorva_tools::ToolKind::QuorvelTelemetryQuery, [backend](const qorva_tools::ToolBuildContext&) {
        return std::make_unique<qorva_tools::TelemetryQueryTool>(backend, qorva_tools::BackendState::Configured);
    });
}

} // namespace qorva_agent::backends
