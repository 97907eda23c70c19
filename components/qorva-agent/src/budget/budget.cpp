/*
 * Keeps count of what a run and its sessions consume and tells when a configured ceiling is
 * crossed. BudgetTracker holds one run's counters behind a mutex: callers add to them,
 * first_exceeded names the first cap that is over, looking at the tracker's own state and then at
 * its parent's, and the text methods put figures to a cap name. SessionBudget works per session id
 * instead: each charge updates that session's total, is reported to the observer and returns a
 * reason once the session is blocked. Both phrase their stops through block_message, and
 * budget_event_json turns the observer's events into JSON.
 */
#include <qorva_agent/budget/budget.hpp>

#include <qorva_base/saturating.hpp>

#include <qorva_json/writer.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>

namespace qorva_agent::budget {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

using qorva_base::saturating_add;

/// Rust-like spellings of the non-finite values, so that texts never read "nan".
std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return fmt::format("{:.{}f}", value, decimals);
}

std::string seconds_text(Span span) { return fmt::format("{}s", fixed(span.as_seconds(), 1)); }
std::string dollar_text(double usd) { return fmt::format("${}", fixed(usd, 4)); }
std::string tokens_text(std::uint64_t tokens) { return fmt::format("{} tokens", tokens); }

// A clock reading at or before the start counts as zero elapsed time, so a wall-time cap cannot
// trip on it.
Span elapsed_since(qorva_base::SteadyTime started, qorva_base::SteadyTime now) {
    if (now <= started) return Span{};
    return Span::of(std::chrono::duration_cast<std::chrono::nanoseconds>(now - started));
}

/// The first exceeded cap of one state, in the fixed order.
std::optional<std::string> exceeded_in(const BudgetState& s, qorva_base::SteadyTime now) {
    // The comparisons here are strict: usage equal to a cap is still within it, and a cap of 0 is
    // exceeded by the first unit. An unset cap is skipped. When several caps are over, the order
    // of these tests decides which one is named.
    if (s.max_wall_time && elapsed_since(s.started_at, now) > *s.max_wall_time)
        return std::string(kMaxWallTime);
    if (s.max_tool_runtime && s.tool_runtime > *s.max_tool_runtime)
        return std::string(kMaxToolRuntime);
    if (s.max_processes && s.processes > *s.max_processes) return std::string(kMaxProcesses);
    if (s.max_agent_depth && s.agent_depth > *s.max_agent_depth)
        return std::string(kMaxAgentDepth);
    if (s.max_tokens_in && s.tokens_in > *s.max_tokens_in) return std::string(kMaxTokensIn);
    if (s.max_tokens_out && s.tokens_out > *s.max_tokens_out) return std::string(kMaxTokensOut);
    // A NaN on either side compares false: never exceeded.
    if (s.max_cost_usd && s.cost_usd > *s.max_cost_usd) return std::string(kMaxCostUsd);
    return std::nullopt;
}

} // namespace

// --- Span ----------------------------------------------------------------------------------------

Span Span::of(std::chrono::nanoseconds duration) {
    // Zero and negative durations become an empty span, since the unsigned parts could not hold
    // them. Otherwise 1,500,000,000 ns splits into 1 s and 500,000,000 ns, which keeps the
    // nanosecond part below one second.
    const auto count = duration.count();
    if (count <= 0) return Span{};
    const auto n = static_cast<std::uint64_t>(count);
    return Span{n / 1'000'000'000U, static_cast<std::uint32_t>(n % 1'000'000'000U)};
}

// Adds with carry and sticks at the largest span instead of wrapping. For example 1.6 s plus 2.7 s
// gives 1,300,000,000 ns, so carry is 1 and the result is 4 s and 300,000,000 ns.
Span Span::plus(Span other) const {
    const std::uint64_t nanos = std::uint64_t{nanoseconds} + other.nanoseconds;
    const std::uint64_t carry = nanos / 1'000'000'000U;
    // The first test must come first: it proves that the sum of the seconds does not wrap, so the
    // second can use that sum to check the room left for the carry.
    if (seconds > kU64Max - other.seconds || seconds + other.seconds > kU64Max - carry)
        return Span{kU64Max, 999'999'999U};
    return Span{seconds + other.seconds + carry, static_cast<std::uint32_t>(nanos % 1'000'000'000U)};
}

// A double cannot hold every nanosecond of a long span. That only affects texts here, because
// exceeded_in compares the spans themselves.
double Span::as_seconds() const {
    return static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
}

// --- BudgetState / BudgetTracker -----------------------------------------------------------------

BudgetState BudgetState::from_config(const qorva_config::BudgetConfig& config,
                                     qorva_base::SteadyTime now) {
    BudgetState s;
    // A cap missing from the configuration stays unset in the state, which every check reads as no
    // limit.
    if (config.max_wall_time_secs) s.max_wall_time = Span::of_seconds(*config.max_wall_time_secs);
    if (config.max_tool_runtime_secs)
        s.max_tool_runtime = Span::of_seconds(*config.max_tool_runtime_secs);
    s.max_processes = config.max_processes;
    s.max_agent_depth = config.max_agent_depth;
    s.max_tokens_in = config.max_tokens_in;
    s.max_tokens_out = config.max_tokens_out;
    s.max_cost_usd = config.max_cost_usd;
    // Wall time is measured from this moment, so it includes everything between the tracker's
    // construction and the check.
    s.started_at = now;
    return s;
}

// Only the clock's address is kept, so the clock must outlive the tracker.
BudgetTracker::BudgetTracker(const qorva_config::BudgetConfig& config,
                             const qorva_base::Clock& clock)
    : m_state(std::make_shared<Shared>()), m_clock(&clock) {
    m_state->state = BudgetState::from_config(config, clock.now_steady());
}

// The child starts with its own counters and start time and shares the parent's live state, so
// later additions to the parent are seen by the child's checks.
BudgetTracker BudgetTracker::with_parent(const qorva_config::BudgetConfig& config,
                                         const BudgetTracker& parent,
                                         const qorva_base::Clock& clock) {
    auto state = std::make_shared<Shared>();
    state->state = BudgetState::from_config(config, clock.now_steady());
    return BudgetTracker(std::move(state), parent.m_state, clock);
}

// The tracker's own caps take precedence over the parent's. Only the direct parent is consulted,
// because with_parent hands over that one state and not the parent's own parent.
std::optional<std::string> BudgetTracker::first_exceeded() const {
    {
        // The inner scope releases this lock before the parent's is taken, so the two are never
        // held together here and no lock order between trackers arises.
        std::shared_lock lock(m_state->mutex);
        if (auto own = exceeded_in(m_state->state, m_clock->now_steady())) return own;
    }
    if (!m_parent) return std::nullopt;
    std::shared_lock lock(m_parent->mutex);
    return exceeded_in(m_parent->state, m_clock->now_steady());
}

// Formats the current value of one cap: durations as seconds with one decimal, cost in dollars
// with four, counts as plain numbers. An unknown cap name gives an empty text. The value is read
// at the time of the call, so it may have grown since the check that named the cap.
std::string BudgetTracker::observed_text(std::string_view cap) const {
    std::shared_lock lock(m_state->mutex);
    const BudgetState& s = m_state->state;
    if (cap == kMaxWallTime) return seconds_text(elapsed_since(s.started_at, m_clock->now_steady()));
    if (cap == kMaxToolRuntime) return seconds_text(s.tool_runtime);
    if (cap == kMaxProcesses) return fmt::format("{}", s.processes);
    if (cap == kMaxAgentDepth) return fmt::format("{}", s.agent_depth);
    if (cap == kMaxTokensIn) return fmt::format("{}", s.tokens_in);
    if (cap == kMaxTokensOut) return fmt::format("{}", s.tokens_out);
    if (cap == kMaxCostUsd) return dollar_text(s.cost_usd);
    return {};
}

// The counterpart of observed_text for the configured limit. The result is empty both for an
// unknown name and for a cap that is not set.
std::string BudgetTracker::limit_text(std::string_view cap) const {
    std::shared_lock lock(m_state->mutex);
    const BudgetState& s = m_state->state;
    auto count = [](const std::optional<std::uint64_t>& v) {
        return v ? fmt::format("{}", *v) : std::string();
    };
    if (cap == kMaxWallTime) return s.max_wall_time ? seconds_text(*s.max_wall_time) : "";
    if (cap == kMaxToolRuntime) return s.max_tool_runtime ? seconds_text(*s.max_tool_runtime) : "";
    if (cap == kMaxProcesses) return count(s.max_processes);
    if (cap == kMaxAgentDepth) return count(s.max_agent_depth);
    if (cap == kMaxTokensIn) return count(s.max_tokens_in);
    if (cap == kMaxTokensOut) return count(s.max_tokens_out);
    if (cap == kMaxCostUsd) return s.max_cost_usd ? dollar_text(*s.max_cost_usd) : "";
    return {};
}

// Wall time gets its own wording, with figures read fresh from the state and not from the reason's
// texts. With a limit of 1 s and 1.02 s elapsed, the message ends in "(1 s; ran 1.02 s)". Any
// other kind, or an unset wall-time limit, falls back to block_message.
std::string BudgetTracker::stop_message(const BlockReason& reason) const {
    if (reason.kind != kMaxWallTime) return block_message(reason);
    std::shared_lock lock(m_state->mutex);
    const BudgetState& s = m_state->state;
    if (!s.max_wall_time) return block_message(reason);
    const double ran = elapsed_since(s.started_at, m_clock->now_steady()).as_seconds();
    // A limit of whole seconds reads as it was set ("1 s"), the run's time to the hundredth.
    const Span limit = *s.max_wall_time;
    const std::string limit_seconds = limit.nanoseconds == 0 ? fmt::format("{}", limit.seconds)
                                                             : fixed(limit.as_seconds(), 1);
    return fmt::format("Run stopped: the run reached its wall-time limit ({} s; ran {} s).",
                       limit_seconds, fixed(ran, 2));
}

void BudgetTracker::add_tool_runtime(std::chrono::nanoseconds duration) {
    std::unique_lock lock(m_state->mutex);
    // Span::of turns a negative duration into zero, so the total never goes down.
    m_state->state.tool_runtime = m_state->state.tool_runtime.plus(Span::of(duration));
}

void BudgetTracker::add_processes(std::uint64_t count) {
    std::unique_lock lock(m_state->mutex);
    // Saturates: a wrapped counter would drop below its cap and hide that it was exceeded.
    m_state->state.processes = saturating_add(m_state->state.processes, count);
}

// The depth is replaced, not accumulated, so it can fall again and its cap can stop being
// exceeded, unlike the saturating counters.
void BudgetTracker::set_agent_depth(std::uint64_t depth) {
    std::unique_lock lock(m_state->mutex);
    m_state->state.agent_depth = depth;
}

void BudgetTracker::add_tokens(std::uint64_t tokens_in, std::uint64_t tokens_out) {
    std::unique_lock lock(m_state->mutex);
    m_state->state.tokens_in = saturating_add(m_state->state.tokens_in, tokens_in);
    m_state->state.tokens_out = saturating_add(m_state->state.tokens_out, tokens_out);
}

void BudgetTracker::add_cost(double usd) {
    std::unique_lock lock(m_state->mutex);
    m_state->state.cost_usd += usd;
}

// Hands out a copy made under the lock, so its fields belong to one moment and can be read
// afterwards without locking.
BudgetState BudgetTracker::snapshot() const {
    std::shared_lock lock(m_state->mutex);
    return m_state->state;
}

// --- SessionBudget -------------------------------------------------------------------------------

std::string block_message(const BlockReason& reason) {
    return fmt::format("Run stopped: budget cap '{}' exceeded (limit {}, observed {}). The "
                       "session has reached its configured spend ceiling.",
                       reason.kind, reason.limit, reason.observed);
}

// Lists the configured caps that do not stop a run, or returns nothing when none of them is set.
// Verbs follow the number of keys: one gives "max_processes is not enforced and never stops a
// run", two give "are" and "stop".
std::optional<std::string> unenforced_caps_note(const qorva_config::BudgetConfig& config) {
    std::vector<std::string_view> keys;
    if (config.max_tool_runtime_secs) keys.push_back("max_tool_runtime_secs");
    if (config.max_processes) keys.push_back("max_processes");
    if (config.max_agent_depth) keys.push_back("max_agent_depth");
    if (config.max_tokens_in) keys.push_back("max_tokens_in");
    if (config.max_tokens_out) keys.push_back("max_tokens_out");
    if (config.max_cost_usd) keys.push_back("max_cost_usd");
    if (keys.empty()) return std::nullopt;
    return fmt::format("note: [budget] {} {} not enforced and never {} a run; only "
                       "max_wall_time_secs does. For a token or cost ceiling use [session_cap].",
                       fmt::join(keys, ", "), keys.size() == 1 ? "is" : "are",
                       keys.size() == 1 ? "stops" : "stop");
}

// Sessions are charged one token figure, so the input and output caps merge into one ceiling on
// the total: 1000 in and 500 out become 1500. If only one is set, it becomes the ceiling for the
// total. Time, process and depth caps are not used.
SessionBudget SessionBudget::from_session_cap(const qorva_config::BudgetConfig& cap) {
    std::optional<std::uint64_t> tokens;
    if (cap.max_tokens_in && cap.max_tokens_out) {
        tokens = saturating_add(*cap.max_tokens_in, *cap.max_tokens_out);
    } else if (cap.max_tokens_in) {
        tokens = cap.max_tokens_in;
    } else if (cap.max_tokens_out) {
        tokens = cap.max_tokens_out;
    }
    return SessionBudget(tokens, cap.max_cost_usd);
}

// Charges one response to a session and returns the reason if the session is now blocked, else
// nothing. With a ceiling of 1000 tokens, reaching 800 warns, reaching exactly 1000 still only
// warns, and 1001 blocks. Once blocked, a session gets a reason on every later call.
std::optional<BlockReason> SessionBudget::record_session_usage(std::string_view session_id,
                                                               std::uint64_t tokens, double usd) {
    auto it = m_usage.find(session_id);
    if (it == m_usage.end()) it = m_usage.emplace(std::string(session_id), SessionSpend{}).first;
    SessionSpend& entry = it->second;

    const std::uint64_t new_tokens = saturating_add(entry.tokens, tokens);
    const double new_usd = entry.usd + usd;

    std::optional<BlockReason> reason;
    auto tokens_reason = [&] {
        return BlockReason{std::string(kPerSessionTokens), tokens_text(*m_per_session_tokens),
                           tokens_text(new_tokens)};
    };
    auto usd_reason = [&] {
        return BlockReason{std::string(kPerSessionUsd), dollar_text(*m_per_session_usd),
                           dollar_text(new_usd)};
    };
    // When both ceilings are crossed at once, the token one is reported.
    if (m_per_session_tokens && new_tokens > *m_per_session_tokens) {
        reason = tokens_reason();
    } else if (m_per_session_usd && new_usd > *m_per_session_usd) {
        reason = usd_reason();
    } else if (entry.blocked_by) {
        // Blocked earlier, and the totals no longer show it (a NaN price, a refund): stay blocked
        // on the ceiling that blocked first.
        // (blocked_by names a ceiling that exists: it was set from one.)
        reason = *entry.blocked_by == kPerSessionUsd ? usd_reason() : tokens_reason();
    }

    // The response has been paid for whether or not it crosses a ceiling: its spend is counted.
    entry.tokens = new_tokens;
    entry.usd = new_usd;
    // The totals are stored before the observer hears of the charge, and the charge is announced
    // before any warning or block it leads to.
    if (m_observer) m_observer(BudgetCharge{std::string(session_id), tokens, usd});

    if (reason) {
        // Only the first block is remembered. A later call may report the other ceiling if that is
        // the one crossed by then, without changing this field.
        if (!entry.blocked_by) entry.blocked_by = reason->kind;
        if (m_observer) m_observer(BudgetCapBlock{std::string(session_id), *reason});
        return reason;
    }

    std::optional<float> fraction;
    if (m_per_session_tokens) {
        // The larger of the two fractions drives the warning. A ceiling of 0 with nothing spent
        // gives 0/0, a NaN; the other fraction is then used, since std::max with a NaN depends on
        // argument order.
        float f = static_cast<float>(entry.tokens) / static_cast<float>(*m_per_session_tokens);
        if (m_per_session_usd) {
            auto d = static_cast<float>(entry.usd / *m_per_session_usd);
            f = std::isnan(f) ? d : (std::isnan(d) ? f : std::max(f, d));
        }
        fraction = f;
    } else if (m_per_session_usd) {
        fraction = static_cast<float>(entry.usd / *m_per_session_usd);
    }
    // If the fraction is still NaN, this test is false and no warning goes out. The warning
    // repeats on each unblocked charge at or above 80 percent.
    if (fraction && *fraction >= 0.8F && m_observer) {
        m_observer(BudgetCapWarn{std::string(session_id), *fraction});
    }
    return std::nullopt;
}

// Returns a copy of the totals. Nothing is returned for a session never charged, while a charge of
// zero is enough to create its entry.
std::optional<SessionSpend> SessionBudget::usage(std::string_view session_id) const {
    auto it = m_usage.find(session_id);
    if (it == m_usage.end()) return std::nullopt;
    return it->second;
}

// --- events as JSON ------------------------------------------------------------------------------

namespace {

/// A 32-bit float written with the fewest digits that read back as that float.
void write_f32(qorva_json::Writer& writer, const float& value) {
    // JSON has no spelling for NaN or infinity, so these become null.
    if (!std::isfinite(value)) {
        writer.write_null();
        return;
    }
    char buffer[64];
    // Widening 0.8F straight to double would print as about 0.800000012. The shortest text is
    // "0.8", and reading that back as a double makes the writer start from 0.8.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) {
        writer.write_double(static_cast<double>(value));
        return;
    }
    *end = '\0';
    writer.write_double(std::strtod(buffer, nullptr));
}

// Nests the fields under the name of the reason:
// {"CapExceeded":{"kind":…,"limit":…,"observed":…}}.
void write_reason(qorva_json::Writer& writer, const BlockReason& reason) {
    writer.begin_object();
    writer.key("CapExceeded");
    writer.begin_object();
    writer.key("kind");
    writer.write_string(reason.kind);
    writer.key("limit");
    writer.write_string(reason.limit);
    writer.key("observed");
    writer.write_string(reason.observed);
    writer.end_object();
    writer.end_object();
}

} // namespace

// Writes one flat object whose "kind" says which event it is. The key is written before the visit,
// so each branch must begin with its value.
std::string budget_event_json(const BudgetEvent& event) {
    std::string out;
    qorva_json::Writer writer(out);
    writer.begin_object();
    writer.key("kind");
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, BudgetCharge>) {
                writer.write_string("charge");
                writer.key("session_id");
                writer.write_string(e.session_id);
                writer.key("tokens");
                writer.write_uint(e.tokens);
                writer.key("usd");
                writer.write_double(e.usd);
            } else if constexpr (std::is_same_v<E, BudgetCapWarn>) {
                writer.write_string("cap_warn");
                writer.key("session_id");
                writer.write_string(e.session_id);
                writer.key("pct_used");
                write_f32(writer, e.pct_used);
            } else {
                // This branch takes whatever is neither a charge nor a warning. A further event
                // type would land here too and be labelled "cap_block" if it had the same fields,
                // so it needs a branch of its own.
                writer.write_string("cap_block");
                writer.key("session_id");
                writer.write_string(e.session_id);
                writer.key("reason");
                write_reason(writer, e.reason);
            }
        },
        event);
    writer.end_object();
    return out;
}

} // namespace qorva_agent::budget
