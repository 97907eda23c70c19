/*
 * Chooses the environment a child process gets: a server starts from nothing and receives only
 * listed names whose values are valid UTF-8, while a helper loses each variable whose value holds
 * a known secret.
 */
#include <qorva_runtime/server_env.hpp>

#include <qorva_base/env.hpp>
#include <qorva_base/secrets.hpp>
#include <qorva_base/utf8.hpp>

#include <unistd.h>

namespace qorva_runtime {

void pass_server_environment(ProcessBuilder& builder, const qorva_base::Environment& env) {
    builder.env_clear();
    for (std::string_view name : server_passed_variables) {
        auto value = env.get(name);
        if (value && qorva_base::is_valid_utf8(*value)) builder.env(std::string(name), std::move(*value));
    }
}

void pass_helper_environment(ProcessBuilder& builder) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Only the first equals sign splits the entry, so A=b=c has the name A and the value b=c.
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        if (qorva_base::holds_known_secret(text.substr(equals + 1)))
            builder.env_remove(std::string(text.substr(0, equals)));
    }
}

void pass_server_environment(ProcessBuilder& builder) {
    pass_server_environment(builder, qorva_base::process_environment());
}

} // namespace qorva_runtime
