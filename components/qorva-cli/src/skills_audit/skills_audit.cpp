/*
 * Audits the skills found for a working directory and delivers one report in two forms: JSON saved
 * in the project's state directory, and rendered findings handed to the caller's sink. A failure
 * to create that directory or write the file ends the call with an error naming the step and path.
 */
#include <qorva_cli/skills_audit/skills_audit.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_config/project_state.hpp>
#include <qorva_skills/audit/audit.hpp>
#include <qorva_skills/loader/catalog.hpp>
#include <system_error>

namespace qorva_cli::skills_audit {

std::expected<void, qorva_base::Error> run_skills_audit(const std::filesystem::path& working_dir,
                                                        std::uint64_t stale_days,
                                                        const std::function<void(std::string_view)>& out,
                                                        const qorva_base::Environment& env,
                                                        const qorva_base::Clock& clock) {
    const auto catalog = qorva_skills::load_catalog(working_dir, {}, nullptr, env);
    // Callers choose only the staleness limit; the description distance stays 5 for every audit.
    const auto report = qorva_skills::audit_skills(
        catalog, {.stale_days = stale_days, .max_description_distance = 5}, clock);
    const auto dir = qorva_config::project_state_dir(working_dir);
    if (auto made = qorva_config::ensure_project_state_dir(working_dir); !made)
        return std::unexpected(qorva_base::Error("create " + dir.string(), qorva_base::Error(made.error().message())));
    // The save comes before the output: when it fails, `out` is never called and the caller gets
    // only the error.
    if (auto written = qorva_base::write_file_atomic(dir / "skills-audit.json", qorva_skills::audit_report_json(report));
        !written)
        return std::unexpected(qorva_base::Error("write " + (dir / "skills-audit.json").string(),
                                                 qorva_base::Error(qorva_base::io_error_display(written.error()))));
    out(qorva_skills::render_audit_findings(report) + "\n");
    return {};
}

} // namespace qorva_cli::skills_audit
