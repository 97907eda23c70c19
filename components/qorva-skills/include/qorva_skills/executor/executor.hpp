#pragma once
// The skill executor: the text one invocation of a skill hands to the model. The body is
// expanded, its shell markers run together in the sandbox and each output takes its marker's
// place.
//
//     auto text = qorva_skills::execute_skill(record, workdir, args, session_id, cancel);
//     if (!text) return text.error().display();   // "Shell command failed for pattern …"
//
// Arguments never become shell code: markers are looked for after the directory and session
// placeholders are filled but before any argument is, so text in an argument cannot form a
// marker; inside a marker's command an argument placeholder becomes a reference to an
// environment variable holding the value ("${QORVA_SKILL_ARG_0}", "${QORVA_SKILL_ARGUMENTS}"),
// which the shell expands as data. Outside markers arguments are substituted as usual. Skills
// served by an MCP server never run markers. Cancelling `cancel` kills every running command.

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

namespace qorva_skills {

/// The variable holding argument `index` inside marker commands, and the whole text.
[[nodiscard]] std::string skill_argument_variable(std::size_t index);
inline constexpr std::string_view skill_arguments_variable = "QORVA_SKILL_ARGUMENTS";

[[nodiscard]] std::expected<std::string, ShellError>
execute_skill(const SkillRecord& record, const std::filesystem::path& working_dir,
              std::optional<std::string_view> arguments, std::optional<std::string_view> session_id,
              const qorva_runtime::CancelToken& cancel,
              std::shared_ptr<const qorva_sandbox::SandboxBackend> backend = nullptr);

} // namespace qorva_skills
