#pragma once
// The per-application policy of the computer-use tool: before an operation runs it is allowed,
// refused, or held for a person's approval, by the frontmost application, the typed text and
// the key combination.
//
//     qorva_cua::CuaPolicy policy;                    // empty lists, owner "quorvel-cua"
//     policy.require_first_use_approval = true;
//     policy.evaluate(op::Type{"hello"}, "xterm");    // RequireApproval "first-time approval needed for app xterm"
//     policy.mark_seen("xterm");
//     policy.evaluate(op::Type{"hello"}, "XTerm");    // Allow (application ids compare ASCII case-insensitively)
//
// Copies share one seen set. The seen set lives in memory for the life of the tool.

#include <qorva_cua/op/cua_op.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_cua {

namespace decision {
struct Allow {
    friend bool operator==(const Allow&, const Allow&) = default;
};
struct Deny {
    std::string message;
    friend bool operator==(const Deny&, const Deny&) = default;
};
struct RequireApproval {
    std::string message;
    friend bool operator==(const RequireApproval&, const RequireApproval&) = default;
};
} // namespace decision

using PolicyDecision = std::variant<decision::Allow, decision::Deny, decision::RequireApproval>;

/// The seen set and its lock, shared by copies of a policy.
struct SeenApps {
    std::mutex mutex;
    std::set<std::string, std::less<>> keys;
};

struct CuaPolicy {
    std::vector<std::string> hitl_per_op_apps;
    std::vector<std::string> forbidden_apps;
    std::vector<std::string> forbidden_key_combos;
    /// The prefix of every seen key.
    std::string owner = "quorvel-cua";
    std::shared_ptr<SeenApps> seen_apps = std::make_shared<SeenApps>();
    bool require_first_use_approval = false;

    /// The first step that decides: a forbidden application; a typed control character or
    /// forbidden combination; a forbidden key combination; then the approval rules.
    [[nodiscard]] PolicyDecision evaluate(const CuaOp& op, std::string_view app_id) const;
    /// Records an application as operated on; nothing for the empty id.
    void mark_seen(std::string_view app_id) const;
    /// "{owner}::{app id with ASCII letters lower-cased}".
    [[nodiscard]] std::string seen_key(std::string_view app_id) const;
    /// Whether the seen set holds the application (for tests and diagnostics).
    [[nodiscard]] bool is_seen(std::string_view app_id) const;
};

/// Whether the configured combination, in normal form, occurs in `normal_text` bounded by the
/// text's ends or by tab, line feed, space or "+" (only the first occurrence is examined).
[[nodiscard]] bool combo_matches(std::string_view combo, std::string_view normal_text);

} // namespace qorva_cua
