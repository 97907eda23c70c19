#pragma once
// The policy that every command of the Bash tool passes before anything runs.
//
//     if (auto refusal = qorva_tools::check_bash_command(command))
//         return qorva_tools::ToolOutput::error(std::string(*refusal));   // nothing runs
//     auto network = qorva_tools::bash_network_policy();                  // Deny unless opted in
//     ...
//     result = qorva_tools::append_no_network_note(command, network, std::move(result));
//
// It is a screen for the model's commands, not a sandbox: the sandbox backend confines what does
// run.

#include <qorva_base/env.hpp>
#include <qorva_sandbox/sandbox.hpp>
#include <qorva_tools/framework/tool.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_tools {

/// The answer to a command that matches the denylist as a whole (or in its de-quoted form).
inline constexpr std::string_view whole_command_refusal =
    "Refused: command pattern matches credential-exfiltration denylist. If you need an "
    "environment variable's value for legitimate reasons, ask the user to provide it directly.";

/// The answer to a command one of whose sub-commands matches the denylist.
inline constexpr std::string_view chained_command_refusal =
    "Refused: chained subcommand matches credential-exfiltration denylist. If you need an "
    "environment variable's value for legitimate reasons, ask the user to provide it directly.";

/// The answer to a command that holds a NUL byte: the shell would get the command only up to it
/// (a C string), so what runs would not be what was shown and approved.
inline constexpr std::string_view nul_command_refusal =
    "the command holds a NUL byte, which no shell can take; nothing ran";

/// The refusal of a command that cannot run as written, whoever is asked: `nul_command_refusal`
/// for a command with a NUL byte, else nothing. Checked before a call is put to anyone, and again
/// before it runs.
[[nodiscard]] std::optional<std::string_view> unrunnable_command(std::string_view command);

/// The chain separators, in the order they are tried.
inline constexpr std::array<std::string_view, 5> chain_separators{";", "\n", "&&", "||", "|"};

/// Substrings of a lower-cased command that make it look like network use (a trailing blank is
/// part of the marker).
inline constexpr std::array<std::string_view, 35> network_command_markers{
    "curl ",        "curl\t",     "wget ",       "git fetch",    "git clone",     "git pull",
    "git push",     "git remote", "npm install", "npm i ",       "npm ci",        "npx ",
    "pnpm ",        "yarn ",      "pip install", "pip3 install", "cargo install", "cargo fetch",
    "cargo update", "brew ",      "apt ",        "apt-get",      "nc ",           "ncat",
    "telnet",       "ssh ",       "scp ",        "rsync ",       "ping ",         "dig ",
    "nslookup",     "host ",      "ftp ",        "http://",      "https://",
};

/// What `append_no_network_note` appends to a failed run of a command that looks like network
/// use.
inline constexpr std::string_view no_network_note =
    "\n\n\u26A0 The Bash sandbox has NO NETWORK, so this command could not reach the network "
    "(that is why the output is empty). Do NOT retry with curl/wget. To read a URL, use the "
    "WebFetch tool; to search the web, use the `web` tool with operation \"search\". (To allow "
    "Bash network access, the user can set QUORVEL_BASH_ALLOW_NETWORK=1.)";

/// `command` with every single and double quote dropped, and every backslash dropped while the
/// character after it is kept whatever it is (a backslash at the very end is dropped).
[[nodiscard]] std::string dequote_command(std::string_view command);

/// Nothing when `command` may run; otherwise `unrunnable_command`'s refusal,
/// `whole_command_refusal` (the command or its de-quoted form matches the credential-exfiltration
/// denylist) or `chained_command_refusal` (a piece between separators does). Linear in the
/// command's length; never fails.
[[nodiscard]] std::optional<std::string_view> check_bash_command(std::string_view command);

/// AllowAll when QUORVEL_BASH_ALLOW_NETWORK is "1" or "true" in any letter case; Deny otherwise.
/// Reads `env` now.
[[nodiscard]] qorva_sandbox::NetworkPolicy bash_network_policy(const qorva_base::Environment& env);
[[nodiscard]] qorva_sandbox::NetworkPolicy bash_network_policy();

/// `result` unchanged, unless it is an error, the network was denied and the lower-cased command
/// holds one of the network markers: then with `no_network_note` appended (still an error).
[[nodiscard]] ToolOutput append_no_network_note(std::string_view command,
                                                const qorva_sandbox::NetworkPolicy& network,
                                                ToolOutput result);

} // namespace qorva_tools
