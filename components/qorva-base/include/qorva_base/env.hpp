#pragma once
// Environment variables behind an interface, so that code which reads them can be handed a fixed
// map in tests instead of changing the process's environment.
//
//     std::optional<std::string> home = qorva_base::process_environment().get("HOME");
//     qorva_base::MapEnvironment fake{{"HOME", "/tmp/h"}};
//     auto setup = qorva_base::log_setup_for(true, fake);

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qorva_base {

class Environment {
public:
    virtual ~Environment() = default;
    /// The variable's value (possibly empty), or nothing when it is not set.
    [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) const = 0;
};

/// The process's own environment, read afresh on every call.
[[nodiscard]] const Environment& process_environment();

/// Shorthand for process_environment().get(name).
[[nodiscard]] std::optional<std::string> get_env(std::string_view name);

/// The variable's value when it is set, valid UTF-8 and not empty; otherwise nothing.
[[nodiscard]] std::optional<std::string> env_non_empty(const Environment& env, std::string_view name);

/// The variable's value, untrimmed, when it is set, valid UTF-8 and holds something other than
/// White_Space; otherwise nothing ("   " counts as unset, "  word  " is returned as it is).
[[nodiscard]] std::optional<std::string> env_non_blank(const Environment& env, std::string_view name);

/// A fixed set of variables.
class MapEnvironment final : public Environment {
public:
    MapEnvironment() = default;
    MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> variables)
        : m_variables(variables) {}

    [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;
    void set(std::string name, std::string value) {
        m_variables[std::move(name)] = std::move(value);
    }
    void unset(std::string_view name);

private:
    std::map<std::string, std::string, std::less<>> m_variables;
};

} // namespace qorva_base
