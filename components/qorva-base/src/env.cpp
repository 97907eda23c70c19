/*
 * Looks up environment variables through an Environment interface, answered either by the process
 * itself or by a map held in memory, with helpers that turn unusable values into "not set".
 */
#include <qorva_base/env.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <cstdlib>

namespace qorva_base {
namespace {

class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override {
        // getenv needs a terminated string, which a string_view does not promise.
        const std::string key(name);
        const char* value = std::getenv(key.c_str());
        if (value == nullptr) return std::nullopt;
        // Copied at once, since a later change to the environment may invalidate the pointer.
        return std::string(value);
    }
};

} // namespace

const Environment& process_environment() {
    static const ProcessEnvironment environment;
    return environment;
}

std::optional<std::string> get_env(std::string_view name) {
    return process_environment().get(name);
}

std::optional<std::string> env_non_empty(const Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> env_non_blank(const Environment& env, std::string_view name) {
    auto value = env.get(name);
    // Blankness is judged on the trimmed text, but the value goes back untrimmed: " a " stays " a
    // ".
    if (!value || !is_valid_utf8(*value) || trim(*value).empty()) return std::nullopt;
    return value;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
    const auto it = m_variables.find(name);
    if (it == m_variables.end()) return std::nullopt;
    return it->second;
}

void MapEnvironment::unset(std::string_view name) {
    const auto it = m_variables.find(name);
    // Unsetting an absent name does nothing.
    if (it != m_variables.end()) m_variables.erase(it);
}

} // namespace qorva_base
