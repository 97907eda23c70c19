#pragma once
// Slash commands of the line loops: the command interface, the registry that maps a command word
// to its handler, the parser that turns a line into a command, and the outcome a handler hands
// back. A handler never touches the engine or the output sink; the loop that dispatched it
// carries the outcome out (see loop.hpp).
//
//     auto registry = qorva_agent::slash::build_slash_registry(memory, plugins, skills);
//     if (auto invocation = qorva_agent::slash::split_command_words("/style terse")) {
//         auto result = registry.dispatch(*invocation);   // SlashSetStyle{"Respond in a terse
//         style."}
//     }
//
// The registry is built once per session and only read afterwards; it may be shared between
// threads. Dispatch runs the handler on the caller's thread.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace qorva_memory {
class Memory;
} // namespace qorva_memory

namespace qorva_agent::slash {

class PluginRegistry;
class SkillRegistry;

/// A command line taken apart: the word after the slash and the words after it.
struct SlashInvocation {
    std::string name;
    std::vector<std::string> args;

    friend bool operator==(const SlashInvocation&, const SlashInvocation&) = default;
};

/// Show the text to the user.
struct SlashReply {
    std::string text;
    friend bool operator==(const SlashReply&, const SlashReply&) = default;
};
/// End the session loop.
struct SlashExit {
    friend bool operator==(const SlashExit&, const SlashExit&) = default;
};
/// Append the instruction to the engine's system prompt.
struct SlashSetStyle {
    std::string instruction;
    friend bool operator==(const SlashSetStyle&, const SlashSetStyle&) = default;
};
/// Empty the conversation.
struct SlashClearConversation {
    friend bool operator==(const SlashClearConversation&, const SlashClearConversation&) = default;
};

/// What a successful command asks its loop to do.
using SlashOutcome = std::variant<SlashReply, SlashExit, SlashSetStyle, SlashClearConversation>;

/// Why a command produced no outcome.
class SlashError {
public:
    enum class Kind {
        /// No handler under the name. Not shown: the loop sends the whole line to the model.
        UnknownCommand,
        /// The command refused its arguments or failed; the loop shows the message after
        /// "bad slash invocation: " and reads the next line.
        BadInvocation,
    };

    [[nodiscard]] static SlashError unknown_command(std::string name);
    [[nodiscard]] static SlashError bad_invocation(std::string message);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// UnknownCommand: the name looked up; BadInvocation: the complete message.
    [[nodiscard]] const std::string& text() const { return m_text; }
    /// UnknownCommand: "unknown slash command '/{name}'"; BadInvocation: the message.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const SlashError&, const SlashError&) = default;

private:
    SlashError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    std::string m_text;
};

using SlashResult = std::expected<SlashOutcome, SlashError>;

/// One command of the registry. Implementations are immutable and safe to share.
class SlashCommand {
public:
    virtual ~SlashCommand() = default;
    /// The command word without the slash ("help"); the registry keys the command by it.
    [[nodiscard]] virtual std::string_view name() const = 0;
    /// A one-line summary.
    [[nodiscard]] virtual std::string_view description() const = 0;
    /// Runs the command on the invocation's args.
    [[nodiscard]] virtual SlashResult run(const SlashInvocation& invocation) const = 0;
};

/// The command table of a session: at most one handler per name, matched byte for byte.
class SlashRegistry {
public:
    /// An empty registry.
    SlashRegistry() = default;

    /// The eight built-in commands, the handle-carrying ones (memory, plugin, skill) without
    /// their handles.
    [[nodiscard]] static SlashRegistry with_builtins();

    /// Inserts `command` under its own name, replacing (and releasing) an earlier handler of
    /// that name. A null command is ignored.
    void register_command(std::shared_ptr<const SlashCommand> command);

    /// The handler's result, or UnknownCommand carrying the name when none is registered.
    [[nodiscard]] SlashResult dispatch(const SlashInvocation& invocation) const;

    /// The handler registered under `name`; null when none.
    [[nodiscard]] std::shared_ptr<const SlashCommand> find(std::string_view name) const;
    [[nodiscard]] std::size_t size() const { return m_commands.size(); }

private:
    std::unordered_map<std::string, std::shared_ptr<const SlashCommand>> m_commands;
};

/// The line as a command: trailing CR and LF characters removed (nothing else), then a "/" as
/// the first byte followed by a character that is not White_Space; the rest split on runs of
/// White_Space into the name and the args (quotes and backslashes are plain characters).
/// Nothing when the line is not a command.
[[nodiscard]] std::optional<SlashInvocation> split_command_words(std::string_view line);

/// The session's registry: the built-ins, with `memory`, `plugin` and `skill` holding the given
/// handles. A null handle leaves that command handle-less, answering its explanatory texts.
[[nodiscard]] SlashRegistry build_slash_registry(std::shared_ptr<const qorva_memory::Memory> memory,
                                                 std::shared_ptr<const PluginRegistry> plugins,
                                                 std::shared_ptr<const SkillRegistry> skills);

/// The registry of the host protocol loop: build_slash_registry's, with an `agent` command that
/// has no terminal (standard input carries protocol lines there, so `agent new` is refused).
[[nodiscard]] SlashRegistry
build_host_slash_registry(std::shared_ptr<const qorva_memory::Memory> memory,
                          std::shared_ptr<const PluginRegistry> plugins,
                          std::shared_ptr<const SkillRegistry> skills);

} // namespace qorva_agent::slash
