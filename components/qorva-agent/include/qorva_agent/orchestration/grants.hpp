#pragma once
// Tool grants: which actor may call which tool. The MCP server mode builds one store and every
// call it is asked to run passes the check first.
//
//     auto store = std::make_shared<qorva_agent::orchestration::GrantStore>();
//     store->add({"mcp-serve", "Read", GrantAction::Invoke});
//     auto verdict = qorva_agent::orchestration::check_grant(*store, "mcp-serve", "Bash",
//                                                            GrantAction::Invoke);
//     // verdict.error().display() == "no matching grant for actor+resource+action"
//
// A store is filled while its mode is set up and then only read, from any number of threads.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::orchestration {

/// What an actor may do with a tool; calling it is the only action in use.
enum class GrantAction : std::uint8_t { Invoke = 0 };

struct Grant {
    std::string actor;
    std::string tool;
    GrantAction action = GrantAction::Invoke;
    friend bool operator==(const Grant&, const Grant&) = default;
};

/// A check that no grant allows.
class GrantError {
public:
    enum class Kind {
        /// No grant names this actor, tool and action; callers show the text to the model.
        NoMatchingGrant,
    };
    [[nodiscard]] Kind kind() const { return Kind::NoMatchingGrant; }
    /// "no matching grant for actor+resource+action".
    [[nodiscard]] std::string display() const {
        return "no matching grant for actor+resource+action";
    }
    friend bool operator==(const GrantError&, const GrantError&) = default;
};

class GrantStore {
public:
    /// Appends a copy of `grant` (the same grant twice changes no verdict).
    void add(const Grant& grant) { m_grants.push_back(grant); }
    [[nodiscard]] const std::vector<Grant>& grants() const { return m_grants; }

private:
    std::vector<Grant> m_grants;
};

/// Success when a grant has exactly this actor, tool and action (byte for byte: no patterns,
/// case matters); otherwise GrantError, also for an empty store. Prints and logs nothing.
[[nodiscard]] std::expected<void, GrantError> check_grant(const GrantStore& store,
                                                          std::string_view actor,
                                                          std::string_view tool,
                                                          GrantAction action);

/// Who is acting: a named agent or service, checked by name, or the unrestricted actor, which
/// every check grants.
struct GrantActor {
    enum class Kind { Agent, Service, Unrestricted };
    Kind kind = Kind::Unrestricted;
    std::string name;

    [[nodiscard]] static GrantActor agent(std::string name) {
        return {Kind::Agent, std::move(name)};
    }
    [[nodiscard]] static GrantActor service(std::string name) {
        return {Kind::Service, std::move(name)};
    }
    [[nodiscard]] static GrantActor unrestricted() { return {Kind::Unrestricted, {}}; }
    friend bool operator==(const GrantActor&, const GrantActor&) = default;
};

/// An actor paired with the store it is checked against.
struct GrantPolicy {
    GrantActor actor;
    std::shared_ptr<const GrantStore> grants;

    /// Unrestricted: granted. Otherwise `check_grant` with the actor's name (a missing store
    /// grants nothing).
    [[nodiscard]] std::expected<void, GrantError> check(std::string_view tool) const;
};

} // namespace qorva_agent::orchestration
