/*
 * Lists, creates, shows, edits and deletes agent manifests, stored as one name.toml file each in
 * the user's agents directory, next to a set of built-in agents that exist without such a file.
 * The entry point at the end visits the command variant and hands its arguments to one helper,
 * which resolves the directory, checks the name and calls the pack library. Failures travel back
 * as error values, and output is written only once the work has succeeded. No state is kept
 * between commands, so the directory on disk is the only thing they share.
 */
#include <qorva_cli/agent_command.hpp>

#include "output.hpp"

#include <qorva_agents_pack/definitions.hpp>
#include <qorva_agents_pack/manifests.hpp>
#include <qorva_base/env.hpp>
#include <qorva_base/text.hpp>
#include <qorva_runtime/process.hpp>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace qorva_cli {
namespace {

namespace pack = qorva_agents_pack;
using Result = std::expected<void, qorva_base::Error>;

// Turns the pack library's error into the base error type that the handlers return, keeping only
// its display text.
qorva_base::Error error_of(const pack::AgentPackError& error) { return qorva_base::Error(error.display()); }

std::expected<std::filesystem::path, qorva_base::Error> agents_dir() {
    auto dir = pack::user_agents_dir();
    if (!dir) return std::unexpected(error_of(dir.error()).context("resolving ~/.quorvel/agents"));
    return *dir;
}

// Pads the name to 24 characters so that descriptions line up. A name of 8 characters gets 16
// spaces, and after the two separators its description starts at offset 26. The size test matters
// because resize would also shorten: a name of 30 characters is kept whole and just pushes its
// description to offset 32.
std::string listing_line(const pack::AgentDefinition& agent, std::string_view suffix = {}) {
    std::string line = agent.name;
    if (line.size() < 24) line.resize(24, ' ');
    return line + "  " + agent.description + std::string(suffix) + "\n";
}

Result list(const AgentList& args) {
    auto dir = agents_dir();
    if (!dir) return std::unexpected(dir.error());
    auto agents = pack::list_user_agents(*dir);
    if (!agents) return std::unexpected(error_of(agents.error()));
    std::string out;
    for (const auto& agent : *agents) out += listing_line(agent);
    // Built-ins come after the user's agents and are not merged with them, so a name present in
    // both gets two lines.
    if (args.builtins)
        for (const auto& agent : pack::builtin_agents()) out += listing_line(agent, " (built-in)");
    // Tests the collected text rather than the agent list, so the notice is left out when
    // built-ins were printed.
    if (out.empty()) out = fmt::format("no user agents in {}\n", dir->string());
    write_out(out);
    return {};
}

Result create(const AgentCreate& args) {
    auto dir = agents_dir();
    if (!dir) return std::unexpected(dir.error());
    // Comes before the overwrite check, so --force cannot get past it: a built-in's name is
    // refused either way.
    if (pack::find_builtin_agent(args.name))
        return std::unexpected(qorva_base::Error(
            fmt::format("agent {} is a built-in; choose another name (or --inherit-from {})", args.name, args.name)));
    // The name becomes part of a file name on the next line, so it has to pass validation first.
    if (auto valid = pack::validate_agent_name(args.name); !valid) return std::unexpected(error_of(valid.error()));
    const auto target = *dir / (args.name + ".toml");
    std::error_code error;
    if (!args.force && std::filesystem::exists(target, error))
        return std::unexpected(qorva_base::Error(
            fmt::format("agent {} already exists at {} (pass --force to overwrite)", args.name, target.string())));
    // A copy of the arguments, because the prompt may be replaced below while args is const.
    pack::AgentCreateSpec spec{args.name, args.description, args.inherit_from, args.system_prompt,
                               args.model, args.max_turns, args.tool};
    // A leading @ makes the rest a file path: "@notes.txt" loads notes.txt, relative to the
    // working directory. A prompt that should itself begin with @ therefore has to come from a
    // file. The file is read in binary mode, so its line endings stay as they are, and an empty
    // file gives an empty prompt rather than none.
    if (spec.system_prompt && spec.system_prompt->starts_with('@')) {
        const std::string path = spec.system_prompt->substr(1);
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::unexpected(qorva_base::Error(fmt::format("failed to read system prompt file {}", path)));
        std::ostringstream text;
        text << in.rdbuf();
        spec.system_prompt = text.str();
    }
    auto written = pack::render_agent_manifest(*dir, spec);
    if (!written) return std::unexpected(error_of(written.error()));
    write_out(fmt::format("created {}\n", written->string()));
    return {};
}

Result show(const AgentShow& args) {
    auto dir = agents_dir();
    if (!dir) return std::unexpected(dir.error());
    std::error_code error;
    // The user's file wins over a built-in of the same name. An invalid name is no error here: the
    // short circuit keeps it out of the path, and it falls through to the built-in lookup and then
    // to the "no agent named" message.
    if (pack::validate_agent_name(args.name) && std::filesystem::exists(*dir / (args.name + ".toml"), error)) {
        auto agent = pack::load_user_agent(*dir, args.name);
        if (!agent) return std::unexpected(error_of(agent.error()));
        write_out(pack::agent_manifest_text(*agent));
        return {};
    }
    if (auto builtin = pack::find_builtin_agent(args.name)) {
        write_out(pack::agent_manifest_text(*builtin));
        return {};
    }
    return std::unexpected(qorva_base::Error(fmt::format("no agent named {}", args.name)));
}

Result edit(const AgentEdit& args) {
    auto dir = agents_dir();
    if (!dir) return std::unexpected(dir.error());
    if (auto valid = pack::validate_agent_name(args.name); !valid) return std::unexpected(error_of(valid.error()));
    const auto path = *dir / (args.name + ".toml");
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        // Asked only once no user file was found, so a user file that shares a built-in's name can
        // still be edited.
        if (pack::find_builtin_agent(args.name))
            return std::unexpected(qorva_base::Error(fmt::format("built-in agent {} is read-only", args.name)));
        return std::unexpected(qorva_base::Error(fmt::format("no user agent named {}", args.name)));
    }
    const auto& env = qorva_base::process_environment();
    std::optional<std::string> editor = env.get("VISUAL");
    // A blank VISUAL counts as unset and falls back to EDITOR. The same test on the result
    // guarantees at least one word, which words.front() below relies on.
    if (!editor || qorva_base::trim(*editor).empty()) editor = env.get("EDITOR");
    if (!editor || qorva_base::trim(*editor).empty())
        return std::unexpected(qorva_base::Error("set VISUAL or EDITOR to edit agent files"));
    // The editor's words are the program and its arguments; the path goes last, unquoted by no shell.
    const auto words = qorva_base::split_whitespace(*editor);
    // With EDITOR set to "code --wait", the program is code and its arguments are --wait and then
    // the manifest path. Splitting is on whitespace alone, so quotes in the variable do not group
    // words.
    qorva_runtime::ProcessBuilder builder{std::string(words.front())};
    for (std::size_t i = 1; i < words.size(); ++i) builder.arg(std::string(words[i]));
    // The editor takes over this process's own streams, which a terminal editor needs to draw and
    // read keys.
    builder.arg(path.string()).stdin_inherit().stdout_inherit().stderr_inherit();
    auto ran = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
    if (!ran) return std::unexpected(qorva_base::Error(ran.error().display()));
    if (!ran->status.success())
        return std::unexpected(qorva_base::Error(fmt::format("editor exited with {}", ran->status.display())));
    // What the editor left must still read as a manifest.
    auto agent = pack::load_user_agent(*dir, args.name);
    // A failure here only reports the problem; the edited file stays on disk as the editor saved
    // it.
    if (!agent) return std::unexpected(error_of(agent.error()));
    return {};
}

Result remove(const AgentDelete& args) {
    if (pack::find_builtin_agent(args.name))
        return std::unexpected(qorva_base::Error(fmt::format("built-in agent {} cannot be deleted", args.name)));
    auto dir = agents_dir();
    if (!dir) return std::unexpected(dir.error());
    // Checked before anything is touched, so a run without --yes changes nothing, and it gives
    // this same refusal whether or not the agent exists.
    if (!args.yes)
        return std::unexpected(qorva_base::Error(
            fmt::format("refusing to delete agent {} without --yes", args.name)));
    auto removed = pack::delete_user_agent(*dir, args.name);
    if (!removed) return std::unexpected(error_of(removed.error()));
    // Deletion has two unsuccessful outcomes: an error from the library, handled above, and a
    // false value meaning there was nothing to delete.
    if (!*removed) return std::unexpected(qorva_base::Error(fmt::format("no user agent named {}", args.name)));
    write_out(fmt::format("deleted {}\n", (*dir / (args.name + ".toml")).string()));
    return {};
}

} // namespace

std::expected<void, qorva_base::Error> run_agent_command(const AgentCommand& command) {
    return std::visit(
        [](const auto& args) -> Result {
            using T = std::decay_t<decltype(args)>;
            // The last branch takes whatever type is left, so a new command needs its own branch
            // above it or it will be passed to remove.
            if constexpr (std::is_same_v<T, AgentList>) return list(args);
            else if constexpr (std::is_same_v<T, AgentCreate>) return create(args);
            else if constexpr (std::is_same_v<T, AgentShow>) return show(args);
            else if constexpr (std::is_same_v<T, AgentEdit>) return edit(args);
            else return remove(args);
        },
        command);
}

} // namespace qorva_cli
