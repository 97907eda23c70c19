#pragma once
// ApprovalRegistry: tool calls waiting for a human decision, the standing approvals that answers
// create, and the approval mode.
//
//     auto registry =
//     std::make_shared<qorva_protocol::ApprovalRegistry>(std::chrono::seconds(300)); auto sweeper =
//     qorva_protocol::ApprovalRegistry::spawn_sweeper(registry, runtime,
//                                                                     std::chrono::seconds(30));
//     // the tool executor:
//     if (!registry->is_pre_approved("exec", command) && !registry->is_always_allowed("Bash")) {
//         auto reply = registry->register_call("c1", qorva_protocol::ToolCategory::Exec, "Bash");
//         ... announce the call to the host (ProtocolApprovalEmitter::announce_tool_request
//             registers and announces in the safe order) ...
//         auto decision = reply.recv(cancel);   // Approved, Denied, or Closed (removed/replaced)
//     }
//     // the front end, on the host's answer:
//     registry->approve("c1", qorva_protocol::ApprovalScope::always_prefix("git status"), {});
//
// A sub-agent gets a layer of the registry (`layer_over`): its calls wait in the parent's table and
// are answered there, under the parent's mode, while the standing approvals its answers create stay
// in its own layer, which reads through to the parent's grants.
//
//     auto child = qorva_protocol::ApprovalRegistry::layer_over(registry);
//     registry->approve(child_call, qorva_protocol::ApprovalScope::always(), {});  // child's "always"
//     child->is_always_allowed("Write");     // true
//     registry->is_always_allowed("Write");  // false: the parent is still asked
//
// A wait that nobody answers gets Denied with "approval timed out (no host response)" from the
// first sweep at or after its deadline (registration time plus the timeout). Standing approvals
// only grow and are not persisted.
//
// Each of the five parts (pending calls, always-allowed tools, prefix rules, mode, closed input)
// has its own lock; no operation holds two at once and decisions are sent after the pending lock
// is released. A lock poisoned by a failure inside it makes each operation take its fallback:
// registration gives an already closed wait, answers find nothing pending, the pre-approval check
// skips the mode or answers false, mode_name answers "default", set_mode does nothing,
// expire_overdue returns 0.

#include <qorva_protocol/commands.hpp>
#include <qorva_protocol/event_enums.hpp>

#include <qorva_base/clock.hpp>
#include <qorva_runtime/channel.hpp>
#include <qorva_runtime/poison.hpp>
#include <qorva_runtime/pool.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_protocol {

/// What a waiting call receives.
struct ApprovalDecision {
    struct Approved {
        /// The host's answer to a question the tool asked; absent for a plain approval.
        std::optional<std::string> answer;
        friend bool operator==(const Approved&, const Approved&) = default;
    };
    struct Denied {
        std::string reason;
        friend bool operator==(const Denied&, const Denied&) = default;
    };

    std::variant<Approved, Denied> value;

    [[nodiscard]] static ApprovalDecision
    approved(std::optional<std::string> answer = std::nullopt) {
        return {Approved{std::move(answer)}};
    }
    [[nodiscard]] static ApprovalDecision denied(std::string reason) {
        return {Denied{std::move(reason)}};
    }
    [[nodiscard]] bool is_approved() const { return value.index() == 0; }

    friend bool operator==(const ApprovalDecision&, const ApprovalDecision&) = default;
};

/// The reason of the Denied decision that an overdue wait receives.
inline constexpr std::string_view approval_timeout_reason = "approval timed out (no host response)";
/// The reason of the Denied decision that `resolve` with approved false sends.
inline constexpr std::string_view denied_by_host_reason = "denied by host";
/// The reason of the Denied decision that every wait gets once the host's input has ended.
inline constexpr std::string_view host_input_closed_reason = "the host closed its input";

/// Why the sweeper could not be started.
class SweeperError {
public:
    enum class Kind { ZeroPeriod };
    explicit SweeperError(Kind kind) : m_kind(kind) {}
    [[nodiscard]] Kind kind() const { return m_kind; }
    /// "`period` must be non-zero."
    [[nodiscard]] std::string display() const { return "`period` must be non-zero."; }

private:
    Kind m_kind;
};

class ApprovalRegistry {
public:
    /// An empty registry in mode Default. `timeout` is how long a wait may last (every front end
    /// passes 300 s); deadlines are read from `clock`, which must outlive the registry.
    explicit ApprovalRegistry(std::chrono::nanoseconds timeout,
                              const qorva_base::Clock& clock = qorva_base::system_clock());
    ApprovalRegistry(const ApprovalRegistry&) = delete;
    ApprovalRegistry& operator=(const ApprovalRegistry&) = delete;

    /// A registry for an agent that works for `parent`'s (a sub-agent): its calls wait in the
    /// table of `parent` (the front end answers them where it answers the parent's), its mode is
    /// the parent's, and an answer's scope grows a layer of grants of its own, which reads
    /// through to the parent's: the parent's grants cover it, its grants never cover the parent
    /// or a sibling.
    [[nodiscard]] static std::shared_ptr<ApprovalRegistry> layer_over(std::shared_ptr<ApprovalRegistry> parent);

    /// Registers the call `call_id` and returns the receiving end of its reply; an entry already
    /// pending under the same id is replaced (its waiter sees its channel closed).
    [[nodiscard]] qorva_runtime::OneshotReceiver<ApprovalDecision>
    register_call(std::string_view call_id, ToolCategory category, std::string_view tool_name);

    /// Drops the pending entry, if any; its waiter sees its channel closed.
    void remove(std::string_view call_id);

    /// Answers a host's approval: applies the scope to the grants of the registry that registered
    /// the call (always: the entry's tool becomes always allowed; always_prefix: the prefix joins
    /// the rules of the entry's category, read as `prefix_rule_matches` reads it, or as written
    /// when the scope is `literal`) and sends
    /// Approved with `answer`. A call id that is not pending changes nothing.
    void approve(std::string_view call_id, const ApprovalScope& scope,
                 std::optional<std::string> answer);

    /// Answers with `decision`; a call id that is not pending drops it.
    void complete(std::string_view call_id, ApprovalDecision decision);

    /// Approved: as `approve`. Not approved: sends Denied with "denied by host", ignoring the
    /// scope and the answer. Returns whether the call was pending.
    bool resolve(std::string_view call_id, bool approved, const ApprovalScope& scope,
                 std::optional<std::string> answer);

    /// Whether a call of the category named `category` ("info", "edit", "exec", "mcp") may run
    /// without asking. Mode Force: yes; AutoEdit: yes for "info" and "edit"; otherwise only a
    /// command every segment of which a stored prefix of the category covers. A command that
    /// could hide another command ("$(", a backquote, "<(", ">(", a single "&") or that has a
    /// redirection ("<", ">", a here-document) is never pre-approved by a rule.
    [[nodiscard]] bool is_pre_approved(std::string_view category,
                                       std::optional<std::string_view> command) const;

    /// Whether `tool_name` was approved with the scope always (here or in a layer read through).
    [[nodiscard]] bool is_always_allowed(std::string_view tool_name) const;

    /// Answers every wait whose deadline has come, and removes entries whose waiter is gone;
    /// returns how many entries it removed.
    std::size_t expire_overdue();

    /// The host will answer nothing more (its input ended): every waiting call gets Denied with
    /// host_input_closed_reason now, and every call registered from now on gets it at once.
    /// `on_denial` runs after each of those denials, on the thread that made it (the caller
    /// ends the turn that asked, so that no model request follows for nobody). For good.
    void close_host_input(std::function<void()> on_denial);

    /// Starts the sweeper on `runtime`'s blocking pool: expire_overdue at once and then every
    /// `period` of real time, until the handle is aborted or the runtime shuts down. A zero
    /// period is refused.
    [[nodiscard]] static std::expected<qorva_runtime::JoinHandle<void>, SweeperError>
    spawn_sweeper(std::shared_ptr<ApprovalRegistry> registry, qorva_runtime::Runtime& runtime,
                  std::chrono::nanoseconds period);

    void set_mode(ApprovalMode mode);
    /// "default", "auto_edit" or "force"; "default" when the mode's lock is poisoned.
    [[nodiscard]] std::string_view mode_name() const;
    [[nodiscard]] ApprovalMode mode() const;

    /// How many calls are waiting.
    [[nodiscard]] std::size_t pending_count() const;
    [[nodiscard]] std::chrono::nanoseconds timeout() const { return m_timeout; }

private:
    /// The standing approvals of one agent, and those of the agent it works for, read through.
    struct Grants {
        mutable qorva_runtime::PoisonableMutex<std::set<std::string, std::less<>>> always_allowed;
        mutable qorva_runtime::PoisonableMutex<std::map<std::string, std::vector<std::string>, std::less<>>>
            prefix_rules;
        std::shared_ptr<const Grants> inherited;

        [[nodiscard]] bool allows(std::string_view tool_name) const;
        /// The commands the prefix rules of `category` cover (each rule as `remember` read it),
        /// here and in every layer read through.
        [[nodiscard]] std::vector<std::string> prefixes(std::string_view category) const;
    };

    struct Pending {
        ToolCategory category;
        std::string tool_name;
        qorva_base::SteadyTime deadline;
        qorva_runtime::OneshotSender<ApprovalDecision> reply;
        /// The grants of the registry that registered the call: what its answer's scope grows.
        std::shared_ptr<Grants> grants;
    };

    /// The registry whose table holds this one's waits and whose mode is this one's.
    [[nodiscard]] ApprovalRegistry& table() { return m_table ? *m_table : *this; }
    [[nodiscard]] const ApprovalRegistry& table() const { return m_table ? *m_table : *this; }
    [[nodiscard]] qorva_runtime::OneshotReceiver<ApprovalDecision>
    register_with(std::string_view call_id, ToolCategory category, std::string_view tool_name,
                  std::shared_ptr<Grants> grants);

    /// Removes and returns the entry of `call_id`.
    std::optional<Pending> take(std::string_view call_id);
    /// After close_host_input: the entry of `call_id`, if still pending, denied for that reason.
    void deny_for_closed_input(std::string_view call_id);
    /// What close_host_input left: its callback, or nothing while the host may still answer.
    [[nodiscard]] std::optional<std::function<void()>> host_input_closed() const;
    static void remember(const Pending& entry, const ApprovalScope& scope);

    std::chrono::nanoseconds m_timeout;
    const qorva_base::Clock* m_clock;
    mutable qorva_runtime::PoisonableMutex<std::map<std::string, Pending, std::less<>>> m_pending;
    std::shared_ptr<Grants> m_grants = std::make_shared<Grants>();
    /// Set on a layer: the registry at the root of its chain.
    std::shared_ptr<ApprovalRegistry> m_table;
    mutable qorva_runtime::PoisonableMutex<ApprovalMode> m_mode;
    /// Set by close_host_input: the callback after each denial it causes.
    mutable qorva_runtime::PoisonableMutex<std::optional<std::function<void()>>> m_input_closed;
};

/// Whether the stored `prefix` covers the command `segment`. The prefix is cut before its first
/// "{", "*" or ":" (a rule written "git:*" or "npm run {script}" keeps only the command) and
/// trimmed; an empty result matches nothing. The segment, without its leading white space, must
/// start with the cut prefix byte for byte and then end or continue with white space: "git
/// status" covers "git status --short" but not "git statusx".
[[nodiscard]] bool prefix_rule_matches(std::string_view prefix, std::string_view segment);

} // namespace qorva_protocol
