/*
 * Splits a typed line into a command name and arguments, and keeps the table that maps names to
 * commands. A line goes through split_command_words and then dispatch, which runs the command
 * found or returns an unknown-command error. The build functions start from the built-ins and
 * register again those commands for which a handle was supplied, relying on a later registration
 * replacing an earlier one of the same name.
 */
#include <fmt/format.h>
#include <qorva_agent/slash/commands.hpp>
#include <qorva_agent/slash/handles.hpp>
#include <qorva_agent/slash/registry.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

namespace qorva_agent::slash {

SlashError SlashError::unknown_command(std::string name) {
    return SlashError(Kind::UnknownCommand, std::move(name));
}

SlashError SlashError::bad_invocation(std::string message) {
    return SlashError(Kind::BadInvocation, std::move(message));
}

std::string SlashError::display() const {
    if (m_kind == Kind::UnknownCommand) return fmt::format("unknown slash command '/{}'", m_text);
    return m_text;
}

// These commands are made without handles, so the memory, plugin and skill commands answer with
// their fallback texts until a version with a handle replaces them.
SlashRegistry SlashRegistry::with_builtins() {
    SlashRegistry registry;
    registry.register_command(std::make_shared<HelpCommand>());
    registry.register_command(std::make_shared<AgentCommand>());
    registry.register_command(std::make_shared<StyleCommand>());
    registry.register_command(std::make_shared<MemoryCommand>());
    registry.register_command(std::make_shared<PluginCommand>());
    registry.register_command(std::make_shared<SkillCommand>());
    registry.register_command(std::make_shared<ExitCommand>());
    registry.register_command(std::make_shared<ClearCommand>());
    return registry;
}

void SlashRegistry::register_command(std::shared_ptr<const SlashCommand> command) {
    if (!command) return;
    // The key is copied out while the command pointer is still held, since the next line moves the
    // pointer away.
    std::string key(command->name());
    // Replaces an existing entry with the same name, which the build functions below depend on; a
    // plain insert would keep the old command.
    m_commands.insert_or_assign(std::move(key), std::move(command));
}

SlashResult SlashRegistry::dispatch(const SlashInvocation& invocation) const {
    const auto found = m_commands.find(invocation.name);
    if (found == m_commands.end())
        return std::unexpected(SlashError::unknown_command(invocation.name));
    return found->second->run(invocation);
}

// Returns shared ownership, so the command stays usable even if the registry later replaces it.
std::shared_ptr<const SlashCommand> SlashRegistry::find(std::string_view name) const {
    const auto found = m_commands.find(std::string(name));
    return found == m_commands.end() ? nullptr : found->second;
}

namespace {

/// The length of the White_Space character at `index`; 0 when the character there is none.
std::size_t whitespace_length_at(std::string_view text, std::size_t index) {
    const auto decoded = qorva_base::decode_utf8_char(text, index);
    if (decoded.status != qorva_base::Utf8Status::Valid) return 0;
    return qorva_base::is_whitespace(decoded.code_point) ? decoded.length : 0;
}

} // namespace

// For example, "/skill  show foo\n" gives the name "skill" and the args "show" and "foo". There is
// no quoting: whitespace splits words even between quote marks.
std::optional<SlashInvocation> split_command_words(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    if (line.size() < 2 || line.front() != '/') return std::nullopt;
    // With at least one character after the slash and no whitespace there, the first word can't be
    // empty, so words.front() below is valid.
    if (whitespace_length_at(line, 1) != 0) return std::nullopt;

    std::vector<std::string> words;
    std::string current;
    std::size_t index = 1;
    while (index < line.size()) {
        if (const std::size_t space = whitespace_length_at(line, index); space != 0) {
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            current.clear();
            // Whitespace may take several bytes in UTF-8, so the step is its full length.
            index += space;
            continue;
        }
        // Other characters are copied byte by byte. A continuation byte doesn't decode as a
        // character of its own, so it is kept as part of the word.
        current.push_back(line[index]);
        ++index;
    }
    if (!current.empty()) words.push_back(std::move(current));

    SlashInvocation invocation;
    invocation.name = std::move(words.front());
    invocation.args.assign(std::make_move_iterator(words.begin() + 1),
                           std::make_move_iterator(words.end()));
    return invocation;
}

SlashRegistry build_slash_registry(std::shared_ptr<const qorva_memory::Memory> memory,
                                   std::shared_ptr<const PluginRegistry> plugins,
                                   std::shared_ptr<const SkillRegistry> skills) {
    SlashRegistry registry = SlashRegistry::with_builtins();
    // A null handle leaves the built-in version in place.
    if (memory) registry.register_command(std::make_shared<MemoryCommand>(std::move(memory)));
    if (plugins) registry.register_command(std::make_shared<PluginCommand>(std::move(plugins)));
    if (skills) registry.register_command(std::make_shared<SkillCommand>(std::move(skills)));
    return registry;
}

SlashRegistry build_host_slash_registry(std::shared_ptr<const qorva_memory::Memory> memory,
                                        std::shared_ptr<const PluginRegistry> plugins,
                                        std::shared_ptr<const SkillRegistry> skills) {
    SlashRegistry registry =
        build_slash_registry(std::move(memory), std::move(plugins), std::move(skills));
    // Comes after the general build so that this registration is the last one for its name.
    registry.register_command(std::make_shared<AgentCommand>(nullptr, nullptr));
    return registry;
}

} // namespace qorva_agent::slash
