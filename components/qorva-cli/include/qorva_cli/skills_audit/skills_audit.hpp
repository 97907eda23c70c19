#pragma once
// `--skills-audit`: audits the skill catalog the agent would see from the working directory
// (stale files, near-duplicate descriptions, artifact paths that leave their skill), keeps the
// report as `.quorvel-core/skills-audit.json` and prints it as Markdown.
//
//     auto done = qorva_cli::skills_audit::run_skills_audit(cwd, 180, write_out);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <qorva_base/error.hpp>
#include <string_view>

namespace qorva_cli::skills_audit {

/// Nothing reaches `out` unless the report was stored; an earlier report stays when storing fails.
[[nodiscard]] std::expected<void, qorva_base::Error>
run_skills_audit(const std::filesystem::path& working_dir, std::uint64_t stale_days,
                 const std::function<void(std::string_view)>& out,
                 const qorva_base::Environment& env = qorva_base::process_environment(),
                 const qorva_base::Clock& clock = qorva_base::system_clock());

} // namespace qorva_cli::skills_audit
