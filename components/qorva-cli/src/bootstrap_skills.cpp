/*
 * Prepares an engine's skills: it loads the catalog, derives from it the registry, the router, the
 * entry list and the prompt section, and watches the skill directories for changes. setup_skills
 * comes first, since make_skill_tool needs its registry and with_skills_section its listing. The
 * built-in skill list is shared by the whole process and is changed under one lock, while the
 * results in SkillSetup belong to one setup. The watcher reports changes in the log and leaves a
 * running session's registry as it is.
 */
#include "bootstrap_skills.hpp"

#include <qorva_agent/skill_tool/skill_tool.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_cli/bootstrap.hpp>
#include <qorva_skills/bundled/bundled.hpp>
#include <qorva_skills/dirs/dirs.hpp>
#include <qorva_skills/loader/catalog.hpp>
#include <qorva_skills/policy/policy.hpp>
#include <qorva_skills/prompt/prompt.hpp>
#include <qorva_skills/router/router.hpp>
#include <qorva_skills/watcher/watcher.hpp>

#include <dirent.h>
#include <fmt/format.h>
#include <mutex>
#include <set>

namespace qorva_cli {
namespace {

namespace qe = qorva_agent::engine;
namespace qs = qorva_skills;

// Engine builds of one process share the built-in skill list: its reset, the plugin
// registrations and the catalog load run under one lock, so concurrent builds never mix lists.
std::mutex& catalog_mutex() {
    // A function-local static is built on the first call, and C++ guarantees that concurrent first
    // calls build it once.
    static std::mutex mutex;
    return mutex;
}

/// The engine's router over the skill router, one pick or credit at a time.
class LockedSkillRouter final : public qe::SkillRouter {
public:
    explicit LockedSkillRouter(qs::SkillRouter router) : m_router(std::move(router)) {}

    std::expected<std::optional<std::string>, std::string>
    route_skill(std::string_view request, const std::vector<std::string>& names) override {
        // Held for the whole pick, because the router is passed on as shared mutable state. A
        // routing error leaves as its display text, the error form that the engine's interface
        // asks for.
        std::lock_guard lock(m_mutex);
        auto pick = qs::route_skill(m_router, request, names);
        if (!pick) return std::unexpected(pick.error().display());
        return std::optional<std::string>(std::move(*pick));
    }

private:
    std::mutex m_mutex;
    qs::SkillRouter m_router;
};

// Only logs; it changes neither list. It compares the names of directory entries with the names of
// the built-in skills and does not open the skills themselves. The caller holds the catalog lock,
// so the built-in list cannot change during the comparison by another engine build.
void warn_shadowed_skills(const std::filesystem::path& working_dir) {
    std::set<std::string> builtin;
    for (const auto& skill : qs::bundled_skills()) builtin.insert(skill.name);
    if (builtin.empty()) return;
    std::vector<std::filesystem::path> dirs;
    if (auto user = qs::user_skills_dir()) dirs.push_back(*user);
    for (auto& dir : qs::project_data_subdir(working_dir, "skills")) dirs.push_back(std::move(dir));
    for (const auto& dir : dirs) {
        DIR* handle = ::opendir(dir.c_str());
        // A directory that cannot be opened, for instance because it does not exist, is passed
        // over without a message.
        if (handle == nullptr) continue;
        while (const dirent* entry = ::readdir(handle)) {
            // Copied at once, as the entry belongs to the directory stream and the next readdir
            // may overwrite it.
            const std::string name = qorva_base::to_utf8_lossy(entry->d_name);
            if (!builtin.contains(name)) continue;
            const std::string shown = qorva_base::to_utf8_lossy(dir.native());
            QLOG_WARN(kBootstrapLogTarget,
                      fmt::format("F-067: skill '{}' in {} is shadowed by the bundled version; bundled "
                                  "wins. To override, flip splice order in "
                                  "qorva_skills::loader::load_catalog (see W3-G / "
                                  "skills.user_overrides_bundled config key \u2014 not yet supported).",
                                  name, shown),
                      {{"skill", name}, {"dir", shown}});
        }
        ::closedir(handle);
    }
}

} // namespace

// Copies field by field, so a field added to both types reaches the built-in skill only after a
// line is added here; until then it keeps its default.
qs::BundledSkill plugin_skill_to_bundled(const qorva_plugin_api::PluginSkill& skill) {
    qs::BundledSkill out;
    out.when_to_use = skill.when_to_use;
    out.argument_hint = skill.argument_hint;
    out.model = skill.model;
    out.context = skill.context;
    out.agent = skill.agent;
    out.name = skill.name;
    out.description = skill.description;
    out.allowed_tools = skill.allowed_tools;
    out.files = skill.files;
    out.body = skill.body;
    out.hide_from_slash_command_tool = skill.hide_from_slash_command_tool;
    out.user_invocable = skill.user_invocable;
    return out;
}

// Everything that touches the process-wide list happens in the locked block, which leaves behind a
// catalog of its own. The rest works on that local copy and needs no lock.
SkillSetup setup_skills(const std::filesystem::path& working_dir,
                        const std::vector<qorva_plugin_api::PluginSkill>& plugin_skills) {
    std::vector<qs::SkillSummary> catalog;
    {
        std::lock_guard lock(catalog_mutex());
        // Has to come before the plugin loop: a reset after it would drop the plugin skills just
        // registered.
        qs::init_bundled_skills();
        QLOG_DEBUG(kBootstrapLogTarget, "F-036: bundled skills initialised (hello registered)");
        for (const auto& skill : plugin_skills) {
            qs::register_bundled_skill(plugin_skill_to_bundled(skill));
            QLOG_DEBUG(kBootstrapLogTarget, "plugin skill registered into bundled-skill registry",
                       {{"skill", skill.name}});
        }
        // Loaded after the registrations so that plugin skills are part of the catalog, and still
        // under the lock so that no other build resets the list in between.
        catalog = qs::load_catalog(working_dir, {}, nullptr);
        warn_shadowed_skills(working_dir);
    }

    SkillSetup setup;
    // Hidden skills stay in the names and the entries and are left out of the prompt alone. With
    // skills a, b and c, where b is hidden, the router is seeded with three names, the entries
    // hold three items and the prompt lists a and c.
    std::vector<std::string> names;
    auto entries = std::make_shared<std::vector<qe::SkillEntry>>();
    std::vector<qs::SkillSummary> visible;
    for (const auto& summary : catalog) {
        names.push_back(summary.name);
        entries->push_back({summary.name, summary.description, summary.hide_from_slash_command_tool});
        if (!summary.hide_from_slash_command_tool) visible.push_back(summary);
    }
    setup.entries = std::move(entries);
    // An empty listing leaves prompt_section empty, without even the reminder tags, and
    // with_skills_section then returns the prompt unchanged.
    const std::string listing = qs::skills_prompt_section(visible, std::nullopt);
    if (!listing.empty())
        setup.prompt_section = "<system-reminder>\nThe following skills are available for use with "
                               "the Skill tool:\n\n" + listing + "\n</system-reminder>";

    // The catalog is moved from here on, so names, entries and listing have to be taken from it
    // before this line.
    setup.registry = std::make_shared<qs::SkillRegistry>(std::move(catalog));
    // For "/work/app" the root becomes "/work". The path "/" is its own parent and a bare "app"
    // has none; in both cases skills_root keeps the registry's default.
    if (working_dir.has_parent_path() && working_dir.parent_path() != working_dir)
        setup.registry->skills_root = working_dir.parent_path();

    qs::SkillRouter router;
    // No prompt-evolution store in this build: the catalog order alone seeds the router.
    router.seed_by_rank(names);
    // Wrapped after the seeding, because LockedSkillRouter takes the router over and offers no way
    // to seed it later.
    setup.router = std::make_shared<LockedSkillRouter>(std::move(router));
    return setup;
}

// The tool shares the registry of `setup` instead of copying it, so `setup` has to come from
// setup_skills. The deny list is passed before the allow list.
std::unique_ptr<qorva_tools::Tool> make_skill_tool(const SkillSetup& setup,
                                                   const std::filesystem::path& working_dir,
                                                   const qorva_config::LoadedConfig& config) {
    auto policy = qs::SkillPermissionPolicy::from_config(config.tools.skills.deny,
                                                         config.tools.skills.allow,
                                                         config.tools.auto_approve);
    auto tool = std::make_unique<qorva_agent::skill_tool::SkillTool>(
        setup.registry, qorva_base::to_utf8_lossy(working_dir.native()), std::move(policy));
    // Without a memory store the uses are not recorded.
    tool->set_telemetry(std::make_shared<qs::NullSkillUseRecorder>());
    return tool;
}

// An empty section returns the prompt as it came, even when that is no prompt at all. A missing or
// empty prompt gives the section alone, without blank lines in front; "Be brief" with section S
// gives "Be brief", a blank line, then S.
std::optional<std::string> with_skills_section(std::optional<std::string> prompt,
                                               const std::string& section) {
    if (section.empty()) return prompt;
    if (!prompt || prompt->empty()) return section;
    return *prompt + "\n\n" + section;
}

// A watcher that cannot be created or started costs just the change notices: the function logs a
// warning and returns, and the engine goes on without any background task from here.
void start_skill_watcher(qe::Engine& engine, qorva_runtime::Runtime& runtime,
                         const std::filesystem::path& working_dir) {
    std::vector<std::filesystem::path> dirs;
    if (auto user = qs::user_skills_dir(); user && qs::is_directory_followed(*user)) dirs.push_back(*user);
    for (auto& dir : qs::project_data_subdir(working_dir, "skills")) dirs.push_back(std::move(dir));

    auto created = qs::SkillWatcher::create();
    if (!created) {
        QLOG_WARN(kBootstrapLogTarget, "F-039: SkillWatcher::new failed; continuing without skill hot-reload",
                  {{"error", created.error().display()}});
        return;
    }
    // The created pair is split: the watcher goes to the keep-alive task and the receiver of
    // change counts to the logging task, so each is owned by the task that needs it.
    std::shared_ptr<qs::SkillWatcher> watcher = std::move(created->first);
    if (auto started = watcher->start(dirs); !started) {
        QLOG_WARN(kBootstrapLogTarget,
                  "F-039: SkillWatcher::start failed; continuing without skill hot-reload",
                  {{"error", started.error().display()}});
        return;
    }
    auto notices = runtime.spawn_blocking(
        [generations = std::move(created->second)](const qorva_runtime::CancelToken& cancel) mutable {
            // The loop ends when changed() returns false; the token is passed in so that a
            // cancelled engine can end the wait. The version is just logged, and nothing is
            // reloaded here.
            while (generations.changed(cancel)) {
                const std::uint64_t version = *generations.borrow_and_update();
                QLOG_INFO(kBootstrapLogTarget,
                          fmt::format("F-039: skill catalog changed (version={}); reload will apply on "
                                      "next session start (in-session hot-swap: TODO W3-B-follow-on)",
                                      version),
                          {{"version", version}});
            }
        });
    engine.push_background_task(std::move(notices));
    // The keep-alive task: it owns the watcher until the engine's background tasks stop.
    auto keep_alive = runtime.spawn_blocking(
        [watcher = std::move(watcher)](const qorva_runtime::CancelToken& cancel) { cancel.wait(); });
    engine.push_background_task(std::move(keep_alive));
    QLOG_DEBUG(kBootstrapLogTarget, "F-039: SkillWatcher armed (skill hot-reload active)");
}

} // namespace qorva_cli
