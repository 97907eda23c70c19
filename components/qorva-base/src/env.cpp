#include <cstdlib>
#include <qorva_base/env.hpp>

namespace qorva_base {
namespace {

class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override {
        const std::string key(name);
        const char* value = std::getenv(key.c_str());
        if (value == nullptr) return std::nullopt;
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

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
    const auto it = m_variables.find(name);
    if (it == m_variables.end()) return std::nullopt;
    return it->second;
}

void MapEnvironment::unset(std::string_view name) {
    const auto it = m_variables.find(name);
    if (it != m_variables.end()) m_variables.erase(it);
}

} // namespace qorva_base
