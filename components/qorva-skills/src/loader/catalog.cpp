/*
 * Gathers the skills of all sources for a start directory into one list. load_catalog_records
 * appends them in a fixed order (bundled, MCP, user, project, further roots, then the command
 * directories) and passes the list on to be deduplicated and indexed by name. Project directories
 * go through load_project_folder_dir, which finds the folder record they belong to and withholds
 * hooks and artifacts if that folder is not trusted. Several project directories load on threads
 * of their own, but just the calling thread changes the shared list. load_catalog reduces the
 * records to summaries.
 */
#include <qorva_skills/loader/catalog.hpp>

#include <qorva_skills/bundled/extract.hpp>
#include <qorva_skills/dirs/dirs.hpp>
#include <qorva_skills/hooks/hooks.hpp>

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
    // Needed for dirs.back() below, which is undefined on an empty vector.
    if (dirs.empty()) return;
    std::vector<std::future<std::vector<LoadedSkill>>> loads;
    // Written as i + 1 < size so that the last directory is left for this thread. With three
    // directories, two threads start.
    for (std::size_t i = 0; i + 1 < dirs.size(); ++i)
        loads.push_back(std::async(std::launch::async, load, dirs[i]));
    auto last = load(dirs.back());
    // get() waits for each load in list order, whichever finishes first, and passes on an
    // exception thrown in it. As the futures come from std::async, their destructors wait as well,
    // so what `load` refers to stays alive until the threads are done even if this function
    // throws.
    for (auto& done : loads) append(out, done.get());
    append(out, std::move(last));
}

/// The project skills of `folder`'s directory `dir`: only what its list names, and without
/// their hooks and artifacts unless the user accepted the folder as it is.
std::vector<LoadedSkill> folder_skills(const std::vector<LoadedSkill>& loaded, const qorva_config::ProjectFolder& folder) {
    std::vector<LoadedSkill> out;
    for (const auto& skill : loaded) {
        LoadedSkill decided = skill;
        if ((skill.record.hooks_raw || !skill.record.artifacts.empty()) && !folder.trusted()) {
            // Untrusted can be passed outright because folder.trusted() has just been asked. The
            // record given is not null, so neither is the result.
            auto without = with_trusted_hooks(std::make_shared<const SkillRecord>(skill.record),
                                              qorva_config::ProjectTrust::Untrusted);
            decided.record = *without;
        }
        out.push_back(std::move(decided));
    }
    return out;
}

/// The folder of `folders` that `dir` (D/.quorvel-core/NAME) belongs to.
const qorva_config::ProjectFolder* folder_of(const std::filesystem::path& dir,
                                             const std::vector<qorva_config::ProjectFolder>& folders) {
    // Two levels up from D/.quorvel-core/NAME is D. Keys are compared, not paths, so both sides
    // have to come from project_folder_key. The pointer returned leads into `folders` and is good
    // only while that vector stays unchanged.
    const auto key = qorva_config::project_folder_key(dir.parent_path().parent_path());
    for (const auto& folder : folders) {
        if (folder.files.folder == key) return &folder;
    }
    return nullptr;
}

/// Whether `dir` (D/.quorvel-core/NAME) is the home's own, which is the user's.
bool is_home_dir(const std::filesystem::path& dir, const qorva_base::Environment& env) {
    // Without a home directory the answer is no, and `dir` is then treated as a project's.
    const auto home = home_dir(env);
    return home && qorva_config::project_folder_key(*home) ==
                       qorva_config::project_folder_key(dir.parent_path().parent_path());
}

} // namespace

// `commands` chooses between the two loaders; the steps around them are the same. The home check
// has to come first: a home directory is loaded without a folder's list and without folder_skills,
// so its hooks stay, even though its skills carry the source Project.
std::vector<LoadedSkill> load_project_folder_dir(const std::filesystem::path& dir, bool commands,
                                                 const std::vector<qorva_config::ProjectFolder>& folders,
                                                 const qorva_base::Environment& env) {
    if (is_home_dir(dir, env))
        return commands ? load_command_dir(dir, SkillSource::Project) : load_skill_dir(dir, SkillSource::Project, LoadedFrom::Skills);
    const qorva_config::ProjectFolder* folder = folder_of(dir, folders);
    if (folder == nullptr) return {}; // a folder whose list names nothing loads nothing
    auto loaded = commands ? load_command_dir(dir, SkillSource::Project, &folder->files)
                           : load_skill_dir(dir, SkillSource::Project, LoadedFrom::Skills, &folder->files);
    return folder_skills(loaded, *folder);
}

std::vector<SkillRecord> load_catalog_records(const std::filesystem::path& start_dir,
                                              const std::vector<std::filesystem::path>& further_dirs,
                                              const SkillResourceSource* mcp,
                                              const qorva_base::Environment& env,
                                              const std::vector<qorva_config::ProjectFolder>* project_folders) {
    std::vector<LoadedSkill> working;
    for (auto& record : extract_bundled_skills(env)) {
        LoadedSkill skill;
        // Built before the record is moved, since the name goes with it. Bundled skills get this
        // made-up path in place of a file's.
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
    // Each project folder on its own record, read once (by the configuration's load when it
    // passes its folders).
    std::vector<qorva_config::ProjectFolder> computed;
    // `computed` is declared outside this block because project_folders points to it until the end
    // of the function.
    if (project_folders == nullptr) {
        computed = qorva_config::project_folders(start_dir, env);
        project_folders = &computed;
    }
    const auto& folders = *project_folders;
    // The lambda holds references to `folders` and `env`, which is sound because load_all returns
    // only after its loads have ended.
    load_all(working, project_data_subdir(start_dir, "skills", env),
             [&](const std::filesystem::path& dir) { return load_project_folder_dir(dir, false, folders, env); });
    // The further roots: each its own project.
    std::vector<qorva_config::ProjectFolder> further;
    // Filled completely before the loads start, so the threads only read it. The folder records of
    // start_dir are not used for these roots; each gets a record made from its own directory.
    for (const auto& dir : project_skills_dir(further_dirs))
        further.push_back(qorva_config::project_folder(dir.parent_path().parent_path(), env));
    load_all(working, project_skills_dir(further_dirs),
             [&](const std::filesystem::path& dir) { return load_project_folder_dir(dir, false, further, env); });
    if (auto commands = user_commands_dir(env); commands && is_directory_followed(*commands))
        append(working, load_command_dir(*commands, SkillSource::User));
    // Passes true so that the command loader is used, with the same folder records and so the same
    // trust decision as for the skills of start_dir.
    load_all(working, project_data_subdir(start_dir, "commands", env),
             [&](const std::filesystem::path& dir) { return load_project_folder_dir(dir, true, folders, env); });

    // Duplicates by source are removed first, so the index by name sees what is left of them.
    return index_skills_by_name(dedupe_skills_by_source(std::move(working)));
}

// Passes no folder records, leaving that parameter at its default. The summaries keep the order of
// the records.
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
