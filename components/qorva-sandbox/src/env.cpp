/*
 * Chooses which environment variables a child process may see and turns the chosen pairs into
 * "NAME=value" strings. The scrubbing functions filter a parent environment by name;
 * sandbox_child_env_pairs instead puts together inherited, policy and fixed values. Pair lists may
 * hold the same name more than once, and only sandbox_env_block settles that, by letting the last
 * pair win. So the order in which pairs are appended decides which value the child gets.
 */
#include <qorva_sandbox/env.hpp>

#include <qorva_base/error.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>

extern char** environ; // NOLINT: the POSIX process environment

namespace qorva_sandbox {

namespace {

bool in_list_ignoring_case(std::span<const std::string_view> list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [&](std::string_view entry) {
        return qorva_base::eq_ignore_ascii_case(entry, name);
    });
}

// The size test comes first so that substr yields a full-length piece to compare; a name shorter
// than the prefix never matches.
bool starts_with_ignoring_case(std::string_view name, std::string_view prefix) {
    return name.size() >= prefix.size() &&
           qorva_base::eq_ignore_ascii_case(name.substr(0, prefix.size()), prefix);
}

// Only the name is upper-cased, not the list, so an entry of security_relevant_env_names matches
// only if it is written in upper case.
bool is_security_relevant(std::string_view name) {
    const std::string upper = qorva_base::to_ascii_uppercase(name);
    return std::find(security_relevant_env_names.begin(), security_relevant_env_names.end(),
                     upper) != security_relevant_env_names.end();
}

} // namespace

EnvPairs process_env_pairs() {
    EnvPairs pairs;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        // Skips entries without "=" and those that begin with it, which would give an empty name.
        // The first "=" splits, so "A=b=c" becomes A with the value "b=c".
        if (equals == std::string_view::npos || equals == 0) continue;
        const std::string_view name = text.substr(0, equals);
        const std::string_view value = text.substr(equals + 1);
        // Variables that are not valid UTF-8 are dropped without a message, so every pair returned
        // is valid text.
        if (!qorva_base::is_valid_utf8(name) || !qorva_base::is_valid_utf8(value)) continue;
        pairs.emplace_back(std::string(name), std::string(value));
    }
    return pairs;
}

// Matches the exact case and returns the first pair of that name, whereas sandbox_env_block keeps
// the last one.
std::optional<std::string> find_env(const EnvPairs& env, std::string_view name) {
    for (const auto& [key, value] : env) {
        if (key == name) return value;
    }
    return std::nullopt;
}

bool env_switch_on(const std::optional<std::string>& value) {
    if (!value || !qorva_base::is_valid_utf8(*value)) return false;
    return *value == "1" || qorva_base::eq_ignore_ascii_case(*value, "true");
}

// A marker counts anywhere in the name, not just at its start. Prefix and markers are compared
// with the upper-cased name, so they have to be upper case themselves.
bool is_secret_env_name(std::string_view name) {
    const std::string upper = qorva_base::to_ascii_uppercase(name);
    if (upper.starts_with(vault_env_prefix)) return true;
    return std::any_of(
        secret_name_markers.begin(), secret_name_markers.end(),
        [&](std::string_view marker) { return upper.find(marker) != std::string::npos; });
}

EnvPairs build_scrubbed_env(std::span<const std::string_view> extra_names, const EnvPairs& parent) {
    EnvPairs kept;
    for (const auto& pair : parent) {
        const std::string& name = pair.first;
        // Tested before both lists, so a name in `extra_names` still does not get through when it
        // looks like a secret.
        if (is_secret_env_name(name)) continue;
        if (in_list_ignoring_case(passthrough_env_names, name) ||
            in_list_ignoring_case(extra_names, name))
            kept.push_back(pair);
    }
    return kept;
}

EnvPairs build_scrubbed_env(std::span<const std::string_view> extra_names) {
    return build_scrubbed_env(extra_names, process_env_pairs());
}

EnvPairs build_scrubbed_env_with_prefixes(std::span<const std::string_view> always_passed,
                                          std::span<const std::string_view> prefixes,
                                          const EnvPairs& parent) {
    EnvPairs kept;
    for (const auto& pair : parent) {
        const std::string& name = pair.first;
        // Unlike in build_scrubbed_env, this list is asked before the secret test: a name given
        // here passes even if it looks like a secret. Prefixes are asked after it and cannot do
        // that.
        if (in_list_ignoring_case(always_passed, name)) {
            kept.push_back(pair);
            continue;
        }
        if (is_secret_env_name(name)) continue;
        if (in_list_ignoring_case(passthrough_env_names, name) ||
            std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view prefix) {
                return starts_with_ignoring_case(name, prefix);
            }))
            kept.push_back(pair);
    }
    return kept;
}

EnvPairs build_scrubbed_env_with_prefixes(std::span<const std::string_view> always_passed,
                                          std::span<const std::string_view> prefixes) {
    return build_scrubbed_env_with_prefixes(always_passed, prefixes, process_env_pairs());
}

// Later pairs are meant to override earlier ones: policy values follow the inherited ones, and the
// sandbox's own folders come last. With TMPDIR=/x in `policy_env`, the list holds TMPDIR twice and
// sandbox_env_block keeps sandbox_temp_dir.
EnvPairs sandbox_child_env_pairs(const EnvPairs& policy_env, const EnvPairs& parent) {
    EnvPairs pairs;
    for (std::string_view name : inherited_env_names) {
        auto value = find_env(parent, name);
        if (value && qorva_base::is_valid_utf8(*value))
            pairs.emplace_back(std::string(name), std::move(*value));
    }
    pairs.insert(pairs.end(), policy_env.begin(), policy_env.end());

    const auto sets = [&](std::string_view name) {
        return std::any_of(pairs.begin(), pairs.end(),
                           [&](const EnvPair& pair) { return pair.first == name; });
    };
    // TEMP and TMP are redirected only if an inherited or policy pair already set them; TMPDIR is
    // set in any case.
    const bool had_temp = sets("TEMP");
    const bool had_tmp = sets("TMP");
    pairs.emplace_back("TMPDIR", std::string(sandbox_temp_dir));
    if (had_temp) pairs.emplace_back("TEMP", std::string(sandbox_temp_dir));
    if (had_tmp) pairs.emplace_back("TMP", std::string(sandbox_temp_dir));
    pairs.emplace_back("npm_config_cache", std::string(sandbox_npm_cache));
    return pairs;
}

std::expected<std::vector<std::string>, std::string> sandbox_env_block(const EnvPairs& pairs) {
    std::map<std::string, std::string> entries; // name -> value, byte order of names
    for (const auto& [name, value] : pairs) {
        if (name.empty()) return std::unexpected(std::string("env key is empty"));
        const bool bad_name = std::any_of(name.begin(), name.end(), [](char c) {
            // The cast matters where char is signed: bytes from 0x80 up would be negative there,
            // and names with non-ASCII letters would be refused as control characters.
            return static_cast<unsigned char>(c) < 32 || c == '=';
        });
        if (bad_name)
            return std::unexpected(
                fmt::format("env key {} contains '=' or a control character or NUL",
                            qorva_base::debug_quote(name)));
        if (value.find('\0') != std::string::npos)
            return std::unexpected(
                fmt::format("env value for {} contains NUL", qorva_base::debug_quote(name)));
        // Line breaks and tabs are refused for the listed names only; other variables may carry
        // values of several lines.
        if (is_security_relevant(name) && value.find_first_of("\t\n\r") != std::string::npos)
            return std::unexpected(
                fmt::format("env value for security-relevant key {} contains a newline or tab",
                            qorva_base::debug_quote(name)));
        // A repeated name overwrites the earlier value. Each pair has been checked by then, so a
        // bad pair fails the whole block even if a later one would have replaced it.
        entries[name] = value;
    }
    std::vector<std::string> block;
    block.reserve(entries.size());
    for (const auto& [name, value] : entries)
        block.push_back(name + "=" + value);
    return block;
}

// Ignores the case of `name`, while sandbox_child_env_pairs looks the same list up by exact case.
bool is_loggable_env_key(std::string_view name) {
    const std::string upper = qorva_base::to_ascii_uppercase(name);
    return std::find(inherited_env_names.begin(), inherited_env_names.end(), upper) !=
           inherited_env_names.end();
}

} // namespace qorva_sandbox
