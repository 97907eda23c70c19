/*
 * Changes environment variables for the life of an object and puts them back afterwards. Each
 * set() or unset() first saves the current value, then changes it, and the destructor replays the
 * saved values.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <qorva_testkit/env.hpp>
#include <ranges>

namespace qorva_testkit {
namespace {

// No value means the variable is removed, which differs from setting it to an empty string. A
// failure is reported to the test, which goes on.
void put_env(const std::string& name, const std::optional<std::string>& value) {
    int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    if (rc != 0) {
        ADD_FAILURE() << "EnvScope: cannot " << (value ? "set " : "unset ") << name << ": "
                      << std::strerror(errno);
    }
}

} // namespace

EnvScope::EnvScope(
    std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes) {
    for (const auto& [name, value] : changes) {
        if (value) {
            set(name, *value);
        } else {
            unset(name);
        }
    }
}

EnvScope::~EnvScope() {
    // Newest first matters when a name was changed twice: with A going from 1 to 2 to 3, the saved
    // values are 1 and 2, and restoring 2 and then 1 ends at the original.
    for (const auto& saved : std::views::reverse(m_saved)) {
        put_env(saved.name, saved.previous);
    }
}

void EnvScope::remember(const std::string& name) {
    m_saved.push_back({name, get(name)});
}

EnvScope& EnvScope::set(const std::string& name, const std::string& value) {
    remember(name);
    put_env(name, value);
    return *this;
}

EnvScope& EnvScope::unset(const std::string& name) {
    remember(name);
    put_env(name, std::nullopt);
    return *this;
}

std::optional<std::string> EnvScope::get(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

} // namespace qorva_testkit
