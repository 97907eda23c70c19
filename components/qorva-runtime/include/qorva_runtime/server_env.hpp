#pragma once
// The environment of a server child that this program starts on the host (an MCP stdio server,
// the companion plugin's memory server and its checks): only a fixed list of harmless variables
// is passed through, so provider keys, tokens and the rest of this program's environment never
// reach code it did not write.
//
//     qorva_runtime::ProcessBuilder builder(command);
//     qorva_runtime::pass_server_environment(builder);       // clears, then copies the list
//     for (const auto& [name, value] : entry.env) builder.env(name, value);

#include <qorva_runtime/process.hpp>

#include <string_view>

namespace qorva_base {
class Environment;
}

namespace qorva_runtime {

/// The environment of a helper program that the host starts for a tool or a command (`rg`, the
/// host's git, ffmpeg, a browser): this program's environment without every variable whose
/// value holds a key the program registered (`qorva_base::register_secret`: the keys of the
/// configuration, the credentials and the environment), so a helper, or a program that a
/// repository's or a folder's settings make it run, never sees one. The one place that builds
/// it; hooks keep the program's environment, MCP servers get `pass_server_environment`.
void pass_helper_environment(ProcessBuilder& builder);

/// The variables a server child inherits from this program, when set.
inline constexpr std::string_view server_passed_variables[] = {
    "PATH",     "HOME",       "USER",       "LANG",         "TZ",
    "LC_ALL",   "LC_CTYPE",   "LC_MESSAGES", "LC_MONETARY", "LC_NUMERIC",
    "LC_TIME",  "TMPDIR",     "SYSTEMROOT", "WINDIR",       "COMSPEC",
    "PATHEXT",  "PROCESSOR_ARCHITECTURE", "USERPROFILE", "APPDATA", "LOCALAPPDATA",
    "PROGRAMFILES", "PROGRAMFILES(X86)", "PSMODULEPATH", "TEMP", "TMP"};

/// Clears the child's environment, then copies each of `server_passed_variables` that `env`
/// holds with a valid UTF-8 value, in the list's order. Later `env` calls on the builder add to
/// or replace these.
void pass_server_environment(ProcessBuilder& builder, const qorva_base::Environment& env);
/// The same from this process's environment.
void pass_server_environment(ProcessBuilder& builder);

} // namespace qorva_runtime
