#include <qorva_skills/loader/catalog.hpp>

#include <qorva_skills/bundled/extract.hpp>
#include <qorva_skills/dirs/dirs.hpp>

#include <future>

namespace qorva_skills {
namespace {

void append(std::vector<LoadedSkill>& out, std::vector<LoadedSkill> more) {
    for (auto& skill : more) out.push_back(std::move(skill));
}

// The directories of one step load side by side; their results keep the list's order. The
// last one loads on this thread, which would otherwise only wait: one directory (the usual
// project) starts no thread.
template <class Load>
void load_all(std::vector<LoadedSkill>& out, const std::vector<std::filesystem::path>& dirs,
              Load load) {
    if (dirs.empty()) return;
    std::vector<std::future<std::vector<LoadedSkill>>> loads;
    for (std::size_t i = 0; i + 1 < dirs.size(); ++i)
        loads.push_back(std::async(std::launch::async, load, dirs[i]));
    auto last = load(dirs.back());
    for (auto& done : loads) append(out, done.get());
    append(out, std::move(last));
}

} // namespace

std::vector<SkillRecord> load_catalog_records(const std::filesystem::path& start_dir,
                                              const std::vector<std::filesystem::path>& further_dirs,
                                              const SkillResourceSource* mcp,
                                              const qorva_base::Environment& env) {
    std::vector<LoadedSkill> working;
    for (auto& record : extract_bundled_skills(env)) {
        LoadedSkill skill;
        skill.source_path = "<bundled:" + record.name + ">";
        skill.record = std::move(record);
        working.push_back(std::move(skill));
    }
    if (mcp != nullptr) append(working, list_mcp_skills(*mcp));

    auto skill_dir = [](const std::filesystem::path& dir, SkillSource source) {
        return load_skill_dir(dir, source, LoadedFrom::Skills);
    };
    if (auto user = user_skills_dir(env); user && is_directory_followed(*user))
        append(working, skill_dir(*user, SkillSource::User));
    for (const auto& dir : auto_skills_dir(env)) {
        if (is_directory_followed(dir)) append(working, skill_dir(dir, SkillSource::User));
    }
    auto project = [&](const std::filesystem::path& dir) { return skill_dir(dir, SkillSource::Project); };
    load_all(working, project_data_subdir(start_dir, "skills", env), project);
    load_all(working, project_skills_dir(further_dirs), project);
    if (auto commands = user_commands_dir(env); commands && is_directory_followed(*commands))
        append(working, load_command_dir(*commands, SkillSource::User));
    load_all(working, project_data_subdir(start_dir, "commands", env),
             [](const std::filesystem::path& dir) { return load_command_dir(dir, SkillSource::Project); });

    return index_skills_by_name(dedupe_skills_by_source(std::move(working)));
}

std::vector<SkillSummary> load_catalog(const std::filesystem::path& start_dir,
                                       const std::vector<std::filesystem::path>& further_dirs,
                                       const SkillResourceSource* mcp,
                                       const qorva_base::Environment& env) {
    std::vector<SkillSummary> entries;
    for (const auto& record : load_catalog_records(start_dir, further_dirs, mcp, env))
        entries.push_back(skill_summary_from_record(record));
    return entries;
}

} // namespace qorva_skills
