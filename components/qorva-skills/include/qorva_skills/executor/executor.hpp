#pragma once
// The skill executor: the text one invocation of a skill hands to the model. The body is
// expanded, its shell markers run together in the sandbox and each output takes its marker's
// place.
//
//     auto text = qorva_skills::execute_skill(record, workdir, args, session_id, cancel);
//     if (!text) return text.error().display();   // "Shell command failed for pattern …"
//
// Nothing from outside the skill's own body becomes shell code: markers are looked for in the
// body alone (`skill_shell_markers`, which the permission policy judges too), never in the
// base-directory line before it nor in the values of placeholders, so neither a folder name nor
// an argument can form a marker. Inside a marker's command each argument, folder and session
// placeholder becomes a reference to an environment variable holding the value
// ("${QORVA_SKILL_ARG_0}", "${QORVA_SKILL_ARGUMENTS}", "${QORVA_SKILL_DIR}",
// "${QORVA_SESSION_ID}"), which the shell expands as data. Outside markers the placeholders are
// substituted as usual. Skills served by an MCP server never run markers. Cancelling `cancel`
// kills every running command.

#include <qorva_runtime/cancel.hpp>
#include <qorva_sandbox/sandbox.hpp>
#include <qorva_skills/frontmatter/skill_file.hpp>
#include <qorva_skills/shell/shell.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_skills {

/// The variable holding argument `index` inside marker commands, and the whole text.
[[nodiscard]] std::string skill_argument_variable(std::size_t index);
inline constexpr std::string_view skill_arguments_variable = "QORVA_SKILL_ARGUMENTS";
/// The variables holding the skill's folder and the session id inside marker commands.
inline constexpr std::string_view skill_dir_variable = "QORVA_SKILL_DIR";
inline constexpr std::string_view skill_session_variable = "QORVA_SESSION_ID";

/// The shell markers a call of `record` runs: those of its own body, none for a skill served by
/// an MCP server. What is judged before a call and what the call runs both come from here.
[[nodiscard]] std::vector<ShellCommand> skill_shell_markers(const SkillRecord& record);

[[nodiscard]] std::expected<std::string, ShellError>
execute_skill(const SkillRecord& record, const std::filesystem::path& working_dir,
              std::optional<std::string_view> arguments, std::optional<std::string_view> session_id,
              const qorva_runtime::CancelToken& cancel,
              std::shared_ptr<const qorva_sandbox::SandboxBackend> backend = nullptr);

} // namespace qorva_skills
