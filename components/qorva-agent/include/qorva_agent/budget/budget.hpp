#pragma once
// Spend ceilings of one engine: the run budget (seven caps on time, processes, depth, tokens and
// cost) and the per-session budget (a token and a dollar ceiling on each session's running total).
//
//     qorva_agent::budget::BudgetTracker run(config.budget);          // started now
//     if (auto cap = run.first_exceeded())
//         report(*cap, run.observed_text(*cap), run.limit_text(*cap)); // "max_wall_time", "2.5s", "2.0s"
//
//     auto session = qorva_agent::budget::SessionBudget::from_session_cap(*config.session_cap);
//     if (auto blocked = session.record_session_usage("a1b2c3", 1200, 0.03))
//         stop_run(qorva_agent::budget::block_message(*blocked));
//
// Cap names are the texts "max_wall_time", "max_tool_runtime", "max_processes",
// "max_agent_depth", "max_tokens_in", "max_tokens_out" and "max_cost_usd"; an absent cap is never
// exceeded and a counter equal to its cap is not over it. Texts: seconds with one decimal and "s"
// ("12.5s"), dollars with four decimals after "$" ("$0.2500"), counts as plain decimals.

#include <qorva_base/clock.hpp>
#include <qorva_config/sections/budget.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

namespace qorva_agent::budget {

inline constexpr std::string_view kMaxWallTime = "max_wall_time";
inline constexpr std::string_view kMaxToolRuntime = "max_tool_runtime";
inline constexpr std::string_view kMaxProcesses = "max_processes";
inline constexpr std::string_view kMaxAgentDepth = "max_agent_depth";
inline constexpr std::string_view kMaxTokensIn = "max_tokens_in";
inline constexpr std::string_view kMaxTokensOut = "max_tokens_out";
inline constexpr std::string_view kMaxCostUsd = "max_cost_usd";

/// A non-negative span of time as whole seconds and the nanoseconds beyond them; holds any cap
/// of u64 seconds without overflow. Ordered by seconds first, then nanoseconds.
struct Span {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    [[nodiscard]] static Span of_seconds(std::uint64_t seconds) { return Span{seconds, 0}; }
    /// A negative duration gives zero.
    [[nodiscard]] static Span of(std::chrono::nanoseconds duration);
    /// Saturates at the largest span.
    [[nodiscard]] Span plus(Span other) const;
    [[nodiscard]] double as_seconds() const;

    friend auto operator<=>(const Span&, const Span&) = default;
};

/// The caps and counters of one run.
struct BudgetState {
    std::optional<Span> max_wall_time;
    std::optional<Span> max_tool_runtime;
    std::optional<std::uint64_t> max_processes;
    std::optional<std::uint64_t> max_agent_depth;
    std::optional<std::uint64_t> max_tokens_in;
    std::optional<std::uint64_t> max_tokens_out;
    std::optional<double> max_cost_usd;

    qorva_base::SteadyTime started_at{};
    Span tool_runtime;
    std::uint64_t processes = 0;
    std::uint64_t agent_depth = 0;
    std::uint64_t tokens_in = 0;
    std::uint64_t tokens_out = 0;
    double cost_usd = 0.0;

    /// The caps of `config` (the time caps in whole seconds), zero counters, started at `now`.
    [[nodiscard]] static BudgetState from_config(const qorva_config::BudgetConfig& config,
                                                 qorva_base::SteadyTime now);
};

struct BlockReason;

/// The run budget. A cheap handle: copies share one state (and the parent's, when there is one).
/// Thread-safe; reads take the state's shared lock, counter updates its exclusive lock, and the
/// own lock is released before the parent's is taken.
class BudgetTracker {
public:
    /// A top-level run budget started now on `clock`, which must outlive every copy.
    explicit BudgetTracker(const qorva_config::BudgetConfig& config,
                           const qorva_base::Clock& clock = qorva_base::system_clock());
    /// A run budget whose exceeded caps are looked for in its own state first and then in
    /// `parent`'s own state (never further up).
    [[nodiscard]] static BudgetTracker with_parent(const qorva_config::BudgetConfig& config,
                                                   const BudgetTracker& parent,
                                                   const qorva_base::Clock& clock =
                                                       qorva_base::system_clock());

    /// The first exceeded cap of this run, in the order of the names above, else the parent's;
    /// nothing when none is exceeded. A NaN cost never exceeds.
    [[nodiscard]] std::optional<std::string> first_exceeded() const;
    /// The named counter of this run's own state as text; "" for an unknown name.
    [[nodiscard]] std::string observed_text(std::string_view cap) const;
    /// The named cap of this run's own state as text; "" when it is unset or the name unknown.
    [[nodiscard]] std::string limit_text(std::string_view cap) const;
    /// What a run this budget stopped shows for the exceeded cap `reason`: for the wall time
    /// "Run stopped: the run reached its wall-time limit (1 s; ran 1.04 s)." (a time limit is no
    /// spend ceiling); for any other cap `block_message(reason)`.
    [[nodiscard]] std::string stop_message(const BlockReason& reason) const;

    // Counter updates (saturating), for the parts of the engine that measure them.
    void add_tool_runtime(std::chrono::nanoseconds duration);
    void add_processes(std::uint64_t count);
    void set_agent_depth(std::uint64_t depth);
    void add_tokens(std::uint64_t tokens_in, std::uint64_t tokens_out);
    void add_cost(double usd);

    /// A copy of this run's own state.
    [[nodiscard]] BudgetState snapshot() const;

private:
    struct Shared {
        mutable std::shared_mutex mutex;
        BudgetState state;
    };
    BudgetTracker(std::shared_ptr<Shared> state, std::shared_ptr<Shared> parent,
                  const qorva_base::Clock& clock)
        : m_state(std::move(state)), m_parent(std::move(parent)), m_clock(&clock) {}

    std::shared_ptr<Shared> m_state;
    std::shared_ptr<Shared> m_parent;
    const qorva_base::Clock* m_clock;
};

// --- the per-session budget ----------------------------------------------------------------------

inline constexpr std::string_view kPerSessionTokens = "per_session_tokens";
inline constexpr std::string_view kPerSessionUsd = "per_session_usd";

/// Why a charge was blocked: the ceiling's name ("per_session_tokens" or "per_session_usd"),
/// the ceiling and the session's total after the charge, as texts ("1000 tokens", "$1.0000").
/// Its JSON form is {"CapExceeded": {"kind": …, "limit": …, "observed": …}}.
struct BlockReason {
    std::string kind;
    std::string limit;
    std::string observed;

    friend bool operator==(const BlockReason&, const BlockReason&) = default;
};

/// "Run stopped: budget cap '{kind}' exceeded (limit {limit}, observed {observed}). The session
/// has reached its configured spend ceiling."
[[nodiscard]] std::string block_message(const BlockReason& reason);

/// Of the run budget's caps only the wall-clock one is ever measured; the note a front end shows
/// once at start when `config` sets any of the others, naming them by their keys, so that nobody
/// relies on them. Nothing when none of them is set.
[[nodiscard]] std::optional<std::string> unenforced_caps_note(const qorva_config::BudgetConfig& config);

/// A charge that was added: this call's amounts (not the totals).
struct BudgetCharge {
    std::string session_id;
    std::uint64_t tokens = 0;
    double usd = 0.0;
    friend bool operator==(const BudgetCharge&, const BudgetCharge&) = default;
};
/// A session at or above 80 % of a ceiling: the larger used fraction (0.8 means 80 %).
struct BudgetCapWarn {
    std::string session_id;
    float pct_used = 0.0F;
    friend bool operator==(const BudgetCapWarn&, const BudgetCapWarn&) = default;
};
/// A charge that crossed a ceiling.
struct BudgetCapBlock {
    std::string session_id;
    BlockReason reason;
    friend bool operator==(const BudgetCapBlock&, const BudgetCapBlock&) = default;
};

/// What the observer is told; JSON internally tagged by "kind": "charge", "cap_warn",
/// "cap_block".
using BudgetEvent = std::variant<BudgetCharge, BudgetCapWarn, BudgetCapBlock>;

/// The compact JSON text of an event: {"kind":"cap_warn","session_id":"s","pct_used":0.9}; a
/// "usd" or "pct_used" that is not finite is null. `pct_used` is written with the fewest digits
/// that read back as the same 32-bit float (0.9, not 0.8999999761581421).
[[nodiscard]] std::string budget_event_json(const BudgetEvent& event);

/// One session's running totals.
struct SessionSpend {
    std::uint64_t tokens = 0;
    double usd = 0.0;
    /// The ceiling that blocked this session once; every later charge is blocked too.
    std::optional<std::string> blocked_by;

    friend bool operator==(const SessionSpend&, const SessionSpend&) = default;
};

/// The per-session spend ceiling. Not synchronised: the engine keeps it behind a mutex and holds
/// it for a whole call (the observer is called under it and must not charge this budget).
class SessionBudget {
public:
    using Observer = std::function<void(const BudgetEvent&)>;

    SessionBudget(std::optional<std::uint64_t> per_session_tokens,
                  std::optional<double> per_session_usd)
        : m_per_session_tokens(per_session_tokens), m_per_session_usd(per_session_usd) {}

    /// The ceilings of a `session_cap` section: tokens = max_tokens_in + max_tokens_out
    /// (saturating) when both are set, the one alone when only one is; dollars = max_cost_usd.
    [[nodiscard]] static SessionBudget from_session_cap(const qorva_config::BudgetConfig& cap);

    void set_observer(Observer observer) { m_observer = std::move(observer); }

    /// Adds one model response's tokens and dollars to the session's totals. When the new total
    /// crosses a ceiling (tokens tested first), or the session was blocked before, the spend is
    /// still added (it has happened), the observer hears a charge and then cap_block, and the
    /// reason is returned. Otherwise the observer hears the charge and, at 80 % or more of a
    /// ceiling, cap_warn; nothing is returned.
    [[nodiscard]] std::optional<BlockReason> record_session_usage(std::string_view session_id,
                                                                  std::uint64_t tokens, double usd);

    /// The totals of a session; nothing before its first charge.
    [[nodiscard]] std::optional<SessionSpend> usage(std::string_view session_id) const;
    [[nodiscard]] std::optional<std::uint64_t> per_session_tokens() const {
        return m_per_session_tokens;
    }
    [[nodiscard]] std::optional<double> per_session_usd() const { return m_per_session_usd; }

private:
    std::optional<std::uint64_t> m_per_session_tokens;
    std::optional<double> m_per_session_usd;
    std::map<std::string, SessionSpend, std::less<>> m_usage;
    Observer m_observer;
};

} // namespace qorva_agent::budget
