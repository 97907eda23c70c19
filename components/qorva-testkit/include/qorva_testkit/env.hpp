#pragma once
// Scoped changes to the process environment.
//
//     qorva_testkit::EnvScope env;
//     env.set("ANTHROPIC_API_KEY", "sk-test").unset("ANTHROPIC_BASE_URL");
//     ... code under test reads the environment ...
//     // the destructor restores both variables, "was unset" included
//
// The environment is global to the process and setenv/getenv are not safe against each other:
// a test that uses EnvScope must not run threads that read the environment while the scope
// changes it (start them after the changes, join them before the scope ends). Scopes nest:
// destroy them in reverse order of creation (as blocks do) and each restores what it saw.

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorva_testkit {

class EnvScope {
public:
    EnvScope() = default;
    /// Applies each change in order: a value sets the variable, nullopt unsets it.
    EnvScope(std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes);
    /// Restores every variable this scope changed, latest change first.
    ~EnvScope();

    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

    /// Sets `name` to `value` for the life of the scope.
    EnvScope& set(const std::string& name, const std::string& value);
    /// Removes `name` for the life of the scope.
    EnvScope& unset(const std::string& name);

    /// The current value of `name`; nullopt when it is unset.
    [[nodiscard]] static std::optional<std::string> get(const std::string& name);

private:
    struct Saved {
        std::string name;
        std::optional<std::string> previous;
    };
    void remember(const std::string& name);
    std::vector<Saved> m_saved;
};

} // namespace qorva_testkit
