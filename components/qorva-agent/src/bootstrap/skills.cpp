/*
 * Builds a session's skills and the engine parts that use them. setup_skills merges bundled,
 * plugin, folder and MCP skills into one catalog, orders it, and derives the registry, the
 * engine's entries and a seeded router from it. session_system_prompt then lists such entries for
 * the model, and make_skill_tool serves the same registry, so setup_skills has to run before it.
 * The drafter and the folder watcher are added to an engine that already exists. Sessions of one
 * process share the built-in skill list and the map of watchers, and a separate mutex guards each.
 */
#include "skills.hpp"

#include <qorva_agent/auto_skill/drafter.hpp>
#include <qorva_agent/engine/system_prompt.hpp>
#include <qorva_agent/plugins/step.hpp>
#include <qorva_agent/skill_tool/fork_spawner.hpp>
#include <qorva_agent/skill_tool/skill_tool.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_agent/bootstrap/bootstrap.hpp>
#include <qorva_agent/bootstrap/instructions.hpp>
#include <qorva_agent/bootstrap/mcp_skills.hpp>
#include <qorva_evolve/store/prompt_store.hpp>
#include <qorva_memory/paths/paths.hpp>
#include <qorva_skills/bundled/bundled.hpp>
#include <qorva_skills/dirs/dirs.hpp>
#include <qorva_skills/loader/catalog.hpp>
#include <qorva_skills/policy/policy.hpp>
#include <qorva_skills/prioritizer/prioritizer.hpp>
#include <qorva_skills/prompt/prompt.hpp>
#include <qorva_skills/router/router.hpp>
#include <qorva_skills/watcher/watcher.hpp>
#include <qorva_runtime/service.hpp>

#include <dirent.h>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>

namespace qorva_agent::bootstrap {
namespace {

namespace qe = qorva_agent::engine;
namespace qs = qorva_skills;

// Engine builds of one process share the built-in skill list: its reset, the plugin
// registrations and the catalog load run under one lock, so concurrent builds never mix lists.
std::mutex& catalog_mutex() {
    // A function-local static is created at first use, and the language makes that creation
    // thread-safe, so the lock works even for a call during static initialisation.
    static std::mutex mutex;
    return mutex;
}

/// The engine's router over the skill router, one pick or credit at a time.
class LockedSkillRouter final : public qe::SkillRouter {
public:
    explicit LockedSkillRouter(qs::SkillRouter router) : m_router(std::move(router)) {}

    std::expected<std::optional<std::string>, std::string>
    route_skill(std::string_view request, const std::vector<std::string>& names) override {
        // Picks and credits take the same mutex, so a pick cannot run while record_outcome is
        // changing the router.
        std::lock_guard lock(m_mutex);
        auto pick = qs::route_skill(m_router, request, names);
        if (!pick) return std::unexpected(pick.error().display());
        // A successful pick is returned as a filled optional; this override does not use the empty
        // one.
        return std::optional<std::string>(std::move(*pick));
    }
    void record_outcome(std::string_view name, bool succeeded) override {
        std::lock_guard lock(m_mutex);
        qs::record_skill_outcome(m_router, name, succeeded ? qs::SkillOutcome::Success : qs::SkillOutcome::Failure);
    }

private:
    std::mutex m_mutex;
    qs::SkillRouter m_router;
};

/// The entries of the user's, the project's and the extra skill folders: (name, folder).
std::vector<std::pair<std::string, std::string>> user_and_project_skill_entries(
    const std::filesystem::path& working_dir, const std::vector<std::filesystem::path>& extra_dirs) {
    // The result keeps the order user, project, extra, and repeats a name found in several
    // folders. Plain files are included as well as directories, since the entry type is not looked
    // at.
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<std::filesystem::path> dirs;
    if (auto user = qs::user_skills_dir()) dirs.push_back(*user);
    for (auto& dir : qs::project_data_subdir(working_dir, "skills")) dirs.push_back(std::move(dir));
    dirs.insert(dirs.end(), extra_dirs.begin(), extra_dirs.end());
    for (const auto& dir : dirs) {
        DIR* handle = ::opendir(dir.c_str());
        // A folder that cannot be opened, such as one that does not exist, adds no entries and
        // stops nothing.
        if (handle == nullptr) continue;
        const std::string shown = qorva_base::to_utf8_lossy(dir.native());
        while (const dirent* entry = ::readdir(handle)) {
            // The conversion makes names valid UTF-8 for comparison and logging; bytes that are
            // not UTF-8 are not preserved, so such a name cannot be used to open the entry again.
            std::string name = qorva_base::to_utf8_lossy(entry->d_name);
            if (name == "." || name == "..") continue;
            out.emplace_back(std::move(name), shown);
        }
        ::closedir(handle);
    }
    return out;
}

// Only logs; the catalog stays as it is. It reads the shared built-in list, so the caller must
// hold the catalog lock. The entry name must equal the skill name exactly, and a name found in two
// folders gives two warnings.
void warn_shadowed_skills(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::set<std::string> builtin;
    for (const auto& skill : qs::bundled_skills()) builtin.insert(skill.name);
    if (builtin.empty()) return;
    for (const auto& [name, shown] : entries) {
        if (!builtin.contains(name)) continue;
        QLOG_WARN(kBootstrapLogTarget,
                  fmt::format("F-067: skill '{}' in {} is shadowed by the bundled version; bundled "
                              "wins. To override, flip splice order in "
                              "qorva_skills::loader::load_catalog (see W3-G / "
                              "skills.user_overrides_bundled config key \u2014 not yet supported).",
                              name, shown),
                  {{"skill", name}, {"dir", shown}});
    }
}

/// Seeds `router` from the best evolved prompts of one scorer, logging as the step goes.
void seed_from_store(qs::SkillRouter& router, const qorva_evolve::PromptStore& store,
                     const std::vector<std::string>& names, std::string_view scorer, std::string_view done,
                     std::string_view failed) {
    // A failed load leaves the router as it was, so the caller can go on to its next source of
    // seeds.
    auto seeds = qorva_evolve::load_best_evolved_prompts(store, names, scorer, 1);
    if (!seeds) {
        QLOG_WARN(kBootstrapLogTarget, failed, {{"error", seeds.error().display()}});
        return;
    }
    const std::size_t seeded = router.seed_weights(*seeds);
    QLOG_DEBUG(kBootstrapLogTarget, done, {{"seeded", seeded}});
}

/// The listing through the skill layer, within the budget of the model's context window.
class SkillListingSource final : public qorva_agent::context::PromptSectionSource {
public:
    // An empty window means that the configuration gives none; the skill layer then gets no window
    // to size the listing by.
    explicit SkillListingSource(std::optional<std::uint64_t> context_window) : m_context_window(context_window) {}

    std::string project_instructions(const std::filesystem::path& working_directory) const override {
        return render_project_instructions(collect_project_instructions(working_directory));
    }
    std::string skills_listing(const std::vector<qe::SkillEntry>& skills) const override {
        std::vector<qs::SkillSummary> entries;
        entries.reserve(skills.size());
        for (const auto& skill : skills) {
            qs::SkillSummary entry;
            entry.name = skill.name;
            entry.description = skill.description;
            entry.when_to_use = skill.when_to_use;
            // The engine's entry keeps just one bit of the origin, so a skill that is not built in
            // is listed as User, one from a project or an extra folder included.
            entry.source = skill.builtin ? qs::SkillSource::Bundled : qs::SkillSource::User;
            entries.push_back(std::move(entry));
        }
        return qs::skills_prompt_section(entries, m_context_window);
    }

private:
    std::optional<std::uint64_t> m_context_window;
};

// Appended by session_system_prompt when plan_first is set. The text names the EnterPlanMode tool
// literally, so renaming that tool means changing this string as well.
constexpr std::string_view plan_first_text =
    "# Plan-first preference\n\nThe user prefers a plan before large or risky changes. When a request would "
    "touch many files, perform a destructive or irreversible operation, or carry meaningful risk, FIRST call "
    "the EnterPlanMode tool to present a short plan and wait for approval before editing. For small, "
    "low-risk, or read-only work, proceed directly \u2014 do not over-plan trivial changes.";

} // namespace

// Gives the reason to refuse a plugin's skill, or nothing when its name is free. The first
// matching entry decides which folder is named: for "review" against ("notes", A), ("review", B),
// ("review", C) the message names B.
std::optional<std::string> plugin_skill_refusal(std::string_view name,
                                                const std::vector<std::pair<std::string, std::string>>& user_entries) {
    for (const auto& [entry, dir] : user_entries) {
        if (entry == name) {
            return fmt::format("plugin skill name collides with a user or project skill in {} \u2014 skipping plugin skill",
                               dir);
        }
    }
    return std::nullopt;
}

// Copies field by field, so a field added to both types also has to be added here, or the plugin's
// value is lost without an error.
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

// The order of the steps matters. Plugin skills must be registered before the catalog is loaded,
// or the load would miss them; the catalog must be prioritized before names are taken from it,
// because their order becomes the router's rank seeds; and the catalog is moved into the registry
// only after the entries have been copied from it.
SkillSetup setup_skills(const SkillInputs& inputs) {
    std::vector<qs::SkillSummary> catalog;
    std::vector<qs::SkillRecord> records;
    {
        std::lock_guard lock(catalog_mutex());
        qs::init_bundled_skills();
        QLOG_DEBUG(kBootstrapLogTarget, "F-036: bundled skills initialised (hello registered)");
        // One reading of the folders serves both the refusals here and the warnings below, so the
        // two judge the same state of the disk.
        const auto user_entries = user_and_project_skill_entries(inputs.working_dir, inputs.extra_dirs);
        for (const auto& skill : inputs.plugin_skills) {
            // Bundled skills win over the user's own: a plugin's skill of the same name would
            // take the place of the user's or the project's skill, and of its grants.
            if (auto refused = plugin_skill_refusal(skill.name, user_entries)) {
                QLOG_WARN(kBootstrapLogTarget, *refused, {{"skill", skill.name}});
                // A refused skill is left out alone; the remaining skills of the plugins are still
                // considered.
                continue;
            }
            qs::register_bundled_skill(plugin_skill_to_bundled(skill));
            QLOG_DEBUG(kBootstrapLogTarget, "plugin skill registered into bundled-skill registry",
                       {{"skill", skill.name}});
        }
        // Declared outside the call because the loader gets a plain pointer to it, which must stay
        // valid for the whole load. Without an MCP manager the pointer is null.
        std::optional<McpSkillSource> mcp;
        if (inputs.mcp) mcp.emplace(inputs.mcp);
        records = qs::load_catalog_records(inputs.working_dir, inputs.extra_dirs, mcp ? &*mcp : nullptr,
                                           qorva_base::process_environment(), inputs.project_folders.get());
        // Summaries start in the order of the records, but the prioritizing below reorders
        // `catalog` alone. After that, an index into one list does not fit the other.
        for (const auto& record : records) catalog.push_back(qs::skill_summary_from_record(record));
        warn_shadowed_skills(user_entries);
    }
    // Skills with a good record first, weak ones last.
    if (inputs.memory_enabled && inputs.memory && inputs.memory->memory)
        qs::prioritize_catalog(catalog, *inputs.memory->memory);

    SkillSetup setup;
    std::vector<std::string> names;
    // Filled through a non-const pointer first and handed to the setup once complete. It copies
    // the summaries, so it stays valid when `catalog` is moved away.
    auto entries = std::make_shared<std::vector<qe::SkillEntry>>();
    for (const auto& summary : catalog) {
        names.push_back(summary.name);
        entries->push_back({.name = summary.name,
                            .description = summary.description,
                            .hidden_from_model = summary.hide_from_slash_command_tool,
                            .when_to_use = summary.when_to_use,
                            .builtin = summary.source == qs::SkillSource::Bundled,
                            .user_invocable = summary.user_invocable});
    }
    setup.entries = std::move(entries);

    // Both lists are moved from here; later steps use `names` and the entries instead.
    setup.registry = std::make_shared<qs::SkillRegistry>(std::move(catalog), std::move(records));
    setup.registry->project_trust = inputs.project_trust;
    // The parent must exist and differ from the directory itself. "/home/u/proj" gives "/home/u";
    // "/" is its own parent and a bare relative "proj" has none, so both leave skills_root at its
    // default.
    if (inputs.working_dir.has_parent_path() && inputs.working_dir.parent_path() != inputs.working_dir)
        setup.registry->skills_root = inputs.working_dir.parent_path();

    // Prior successes: the best evolved prompts first (benchmarks, then drafts), then the order.
    qs::SkillRouter router;
    // Null when there is no memory step or no tier databases, or when the databases have no
    // session to read; the evolved prompts are then skipped.
    const auto session = inputs.memory && inputs.memory->tier_dbs ? inputs.memory->tier_dbs->session_to_read() : nullptr;
    if (session) {
        const qorva_evolve::PromptStore store(session);
        seed_from_store(router, store, names, "bench", "skill_router: hydrated from GEPA `evolved_prompts` (bench scorer)",
                        "skill_router: GEPA seed hydration failed (continuing with prioritizer-only seeds)");
        // Runs even if the benchmark seeds failed to load, as the two scorers are read
        // independently.
        seed_from_store(router, store, names, "auto_drafter",
                        "skill_router: hydrated auto-drafted skills (auto_drafter scorer)",
                        "skill_router: auto-draft seed hydration failed (continuing)");
    }
    // Runs with or without a session database. With none, these are the router's only seeds, so it
    // starts from the catalog order alone.
    router.seed_by_rank(names);
    setup.router = std::make_shared<LockedSkillRouter>(std::move(router));
    return setup;
}

// Puts the prompt together from the configuration, the skill entries and the plugins' rules. The
// plan-first text goes in after the builder has finished, so it comes last, behind a blank line,
// and is added even to a prompt built from a custom one.
std::string session_system_prompt(const qorva_config::LoadedConfig& config, const std::filesystem::path& working_dir,
                                  const std::vector<qe::SkillEntry>& skills,
                                  const std::vector<qorva_plugin_api::PluginRule>& rules) {
    namespace qc = qorva_agent::context;
    // A new builder per call, so nothing it holds carries over from one session's prompt to
    // another's.
    qc::SystemPromptBuilder cache;
    qc::SystemPromptInputs inputs;
    inputs.custom = config.system_prompt;
    inputs.working_directory = working_dir;
    inputs.model = config.model;
    inputs.skills = skills;
    inputs.memory_directory = qorva_memory::project_auto_memory_dir(working_dir);
    inputs.toon = config.compact.toon;
    inputs.plugin_rules = qorva_agent::plugins::prompt_rules(rules);
    std::optional<std::uint64_t> window;
    // Zero in the configuration stands for no known window. It is passed on as an empty optional,
    // not as a window of size zero.
    if (config.compact.context_window != 0) window = config.compact.context_window;
    std::string prompt = qc::build_system_prompt(cache, inputs, SkillListingSource(window));
    if (config.plan.plan_first) {
        prompt += "\n\n";
        prompt += plan_first_text;
    }
    return prompt;
}

// Makes the tool over the setup's registry, which the two then share. Path guard, telemetry and,
// if given, the fork spawner are set before the tool is returned, so the caller receives it ready
// to register.
std::unique_ptr<qorva_tools::Tool> make_skill_tool(const SkillSetup& setup,
                                                   const std::filesystem::path& working_dir,
                                                   const qorva_config::LoadedConfig& config,
                                                   const MemoryStep& memory, qorva_runtime::Runtime& runtime,
                                                   std::shared_ptr<const qorva_tools::PathGuard> guard,
                                                   std::shared_ptr<const qorva_agent::agents::SpawnerSlot> fork_spawner) {
    // The general auto-approve list counts here beside the skills' own deny and allow lists, so an
    // edit to tools.auto_approve can also change how skills are permitted.
    auto policy = qs::SkillPermissionPolicy::from_config(config.tools.skills.deny,
                                                         config.tools.skills.allow,
                                                         config.tools.auto_approve);
    auto tool = std::make_unique<qorva_agent::skill_tool::SkillTool>(
        setup.registry, qorva_base::to_utf8_lossy(working_dir.native()), std::move(policy));
    tool->set_path_guard(std::move(guard));
    // `opened` has to be tested as well as the pointer: when memory is off or its store failed to
    // open, the step still holds a NullMemory, and a non-null pointer alone would not show that.
    if (memory.opened && memory.memory)
        tool->set_telemetry(std::make_shared<qs::MemorySkillUseRecorder>(memory.memory, runtime));
    else
        tool->set_telemetry(std::make_shared<qs::NullSkillUseRecorder>());
    // Skills with `context: fork` run as children of the session's spawner.
    if (fork_spawner) tool->set_spawner(std::make_shared<qorva_agent::skill_tool::SpawnerForkRunner>(std::move(fork_spawner)));
    return tool;
}

// Needs the tier databases; without them the engine's skill_drafter is left untouched. The
// engine's environment and clock are dereferenced here, so both must be set before this call.
void install_skill_drafter(qe::EngineState& engine, const MemoryStep& memory) {
    if (!memory.tier_dbs) return;
    engine.skill_drafter = std::make_shared<const qorva_agent::auto_skill::SkillDrafter>(
        qorva_agent::auto_skill::drafter_dir(*engine.environment.env), memory.tier_dbs, *engine.environment.env,
        *engine.environment.clock);
    QLOG_DEBUG(kBootstrapLogTarget, "v0.8.1 U6: SkillDrafter installed; auto-skill loop active");
}

namespace {

/// The skill watcher of one set of directories, shared by every session of the process that
/// watches the same set: its threads and inotify descriptor exist once, and go with the last
/// session holding it.
struct SharedSkillWatch {
    std::unique_ptr<qs::SkillWatcher> watcher;
    qorva_runtime::JoinHandle<void> notices;
    // The body runs before the members are destroyed, so the notice job is asked to stop while the
    // watcher still exists. Members go in reverse order, the handle first and the watcher last,
    // and swapping their declarations would turn that round.
    ~SharedSkillWatch() { notices.request_abort(); }
};

std::mutex g_skill_watch_mutex;
// Weak pointers, so the map itself keeps no watcher running; the sessions' background tasks own
// them. Access needs g_skill_watch_mutex.
std::map<std::vector<std::filesystem::path>, std::weak_ptr<SharedSkillWatch>> g_skill_watches;

/// How often the change notices look at the watcher's generation.
constexpr std::chrono::seconds kSkillNoticePeriod{1};

// Returns the running watcher for these directories or starts one, and null if that fails. The key
// is the list as given, order included: {A, B} and {B, A} would get separate watchers, so callers
// should build the list in a fixed order.
std::shared_ptr<SharedSkillWatch> shared_skill_watch(qorva_runtime::Runtime& runtime,
                                                     const std::vector<std::filesystem::path>& dirs) {
    // Held through creation and start, so two sessions that begin together with the same list
    // cannot both start a watcher.
    std::lock_guard lock(g_skill_watch_mutex);
    // Clears the entries whose last session has ended; without this the map would grow with each
    // new list of directories.
    std::erase_if(g_skill_watches, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = g_skill_watches.find(dirs); it != g_skill_watches.end()) {
        // The last owner can let go without taking this mutex, even after the sweep above, so the
        // pointer is tested again and a new watcher is made if it is gone.
        if (auto live = it->second.lock()) return live;
    }
    auto created = qs::SkillWatcher::create();
    if (!created) {
        QLOG_WARN(kBootstrapLogTarget, "F-039: SkillWatcher::new failed; continuing without skill hot-reload",
                  {{"error", created.error().display()}});
        return nullptr;
    }
    auto shared = std::make_shared<SharedSkillWatch>();
    shared->watcher = std::move(created->first);
    if (auto started = shared->watcher->start(dirs); !started) {
        QLOG_WARN(kBootstrapLogTarget,
                  "F-039: SkillWatcher::start failed; continuing without skill hot-reload",
                  {{"error", started.error().display()}});
        // The watcher is not in the map yet, so it is destroyed on return and the next session
        // with these directories tries afresh.
        return nullptr;
    }
    shared->notices = runtime.spawn_service(
        [generations = std::move(created->second)]() mutable {
            // A wait of zero turns this into a poll, so the service thread is not held up.
            // TimedOut means that nothing has changed and the job goes on; another error ends it,
            // as the loop could learn nothing more.
            auto changed = generations.changed_for(std::chrono::seconds(0), qorva_runtime::CancelToken::never());
            if (!changed) {
                return changed.error().kind() == qorva_runtime::RecvError::Kind::TimedOut
                           ? qorva_runtime::ServiceStep::Again
                           : qorva_runtime::ServiceStep::Done;
            }
            // Taking the value also marks it as seen. With a plain read, the same generation would
            // count as new and be logged again at the next look.
            const std::uint64_t version = *generations.borrow_and_update();
            QLOG_INFO(kBootstrapLogTarget,
                      fmt::format("F-039: skill catalog changed (version={}); reload will apply on "
                                  "next session start (in-session hot-swap: TODO W3-B-follow-on)",
                                  version),
                      {{"version", version}});
            return qorva_runtime::ServiceStep::Again;
        },
        {.period = kSkillNoticePeriod, .first = qorva_runtime::FirstStep::AfterPeriod, .wake = nullptr});
    // Entered only once the watcher and its notice job are running, so a later lookup cannot find
    // a half-started one. The assignment also replaces an expired entry under the same key.
    g_skill_watches[dirs] = shared;
    return shared;
}

} // namespace

// Collects the directories in a fixed order, user, project, extra, which lets sessions with the
// same folders share a watcher. The engine keeps its hold as a background task, so the watcher
// lasts at least until that task is released.
void start_skill_watcher(qe::EngineState& engine, qorva_runtime::Runtime& runtime,
                         const std::filesystem::path& working_dir,
                         const std::vector<std::filesystem::path>& extra_dirs) {
    std::vector<std::filesystem::path> dirs;
    // User and extra folders are checked to be directories and left out otherwise; the project
    // folders are taken as project_data_subdir returns them.
    if (auto user = qs::user_skills_dir(); user && qs::is_directory_followed(*user)) dirs.push_back(*user);
    for (auto& dir : qs::project_data_subdir(working_dir, "skills")) dirs.push_back(std::move(dir));
    for (const auto& dir : extra_dirs) {
        if (qs::is_directory_followed(dir)) dirs.push_back(dir);
    }
    auto shared = shared_skill_watch(runtime, dirs);
    // The cause has been logged by then, and the session simply runs without a watcher.
    if (!shared) return;
    // The session's hold on the watcher: a job that never wakes until the engine's background
    // tasks stop, so it costs the session no thread.
    engine.push_background_task(runtime.spawn_service(
        [shared = std::move(shared)] { return qorva_runtime::ServiceStep::Again; },
        {.period = std::nullopt, .first = qorva_runtime::FirstStep::AfterPeriod, .wake = nullptr}));
    QLOG_DEBUG(kBootstrapLogTarget, "F-039: SkillWatcher armed (skill hot-reload active)");
}

} // namespace qorva_agent::bootstrap
