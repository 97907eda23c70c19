#include <qorva_tools/shell/command_policy.hpp>

#include <qorva_base/text.hpp>
#include <qorva_tools/framework/patterns.hpp>

#include <algorithm>

namespace qorva_tools {

std::string dequote_command(std::string_view command) {
    std::string out;
    out.reserve(command.size());
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == '\'' || c == '"') continue;
        if (c == '\\') {
            // The escaped character is copied whatever it is; a multi-byte character is copied
            // byte by byte below, which keeps it whole.
            if (i + 1 < command.size()) out += command[++i];
            continue;
        }
        out += c;
    }
    return out;
}

std::optional<std::string_view> unrunnable_command(std::string_view command) {
    if (command.find('\0') != std::string_view::npos) return nul_command_refusal;
    return std::nullopt;
}

std::optional<std::string_view> check_bash_command(std::string_view command) {
    if (auto refusal = unrunnable_command(command)) return refusal;
    const PatternSet& denylist = credential_exfil_denylist();
    const std::string dequoted = dequote_command(command);
    const std::array<std::string_view, 2> candidates{command, dequoted};

    for (std::string_view candidate : candidates) {
        if (denylist.is_match(candidate)) return whole_command_refusal;
    }
    // Patterns anchored at the start only see the first command of a chain as a whole; each
    // piece between separators is tested on its own, untrimmed, empty pieces included. Every
    // separator is made of non-word characters, so an unanchored entry that matched a piece
    // would have matched its candidate already: the pieces need only the anchored entries.
    for (std::string_view candidate : candidates) {
        for (std::string_view separator : chain_separators) {
            if (candidate.find(separator) == std::string_view::npos)
                continue; // the only piece is the candidate itself, already tested
            for (std::string_view piece : qorva_base::split(candidate, separator)) {
                if (denylist.is_match(piece, PatternSet::Entries::Anchored))
                    return chained_command_refusal;
            }
        }
    }
    return std::nullopt;
}

qorva_sandbox::NetworkPolicy bash_network_policy(const qorva_base::Environment& env) {
    if (qorva_sandbox::env_switch_on(env.get("QUORVEL_BASH_ALLOW_NETWORK")))
        return qorva_sandbox::NetworkPolicy::allow_all();
    return qorva_sandbox::NetworkPolicy::deny();
}

qorva_sandbox::NetworkPolicy bash_network_policy() {
    return bash_network_policy(qorva_base::process_environment());
}

ToolOutput append_no_network_note(std::string_view command,
                                  const qorva_sandbox::NetworkPolicy& network, ToolOutput result) {
    if (!result.is_error || network.kind != qorva_sandbox::NetworkPolicy::Kind::Deny) return result;
    const std::string lowered = qorva_base::to_lowercase(command);
    const bool looks_networked = std::any_of(
        network_command_markers.begin(), network_command_markers.end(),
        [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; });
    if (!looks_networked) return result;
    result.output += no_network_note;
    result.is_error = true;
    return result;
}

} // namespace qorva_tools
