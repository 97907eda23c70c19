/*
 * Decides whether an actor may use a tool, refusing unless some grant matches actor, action and
 * tool exactly. An unrestricted actor passes before any store is consulted.
 */
#include <qorva_agent/orchestration/grants.hpp>

#include <algorithm>

namespace qorva_agent::orchestration {

std::expected<void, GrantError> check_grant(const GrantStore& store, std::string_view actor,
                                            std::string_view tool, GrantAction action) {
    const auto& grants = store.grants();
    const bool allowed = std::any_of(grants.begin(), grants.end(), [&](const Grant& grant) {
        return grant.actor == actor && grant.action == action && grant.tool == tool;
    });
    if (allowed) return {};
    return std::unexpected(GrantError{});
}

std::expected<void, GrantError> GrantPolicy::check(std::string_view tool) const {
    if (actor.kind == GrantActor::Kind::Unrestricted) return {};
    // Without a store there is nothing to match, so a restricted actor is refused.
    if (!grants) return std::unexpected(GrantError{});
    return check_grant(*grants, actor.name, tool, GrantAction::Invoke);
}

} // namespace qorva_agent::orchestration
