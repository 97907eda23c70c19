/*
 * Lets the model run a named skill. A call resolves the name to a record, puts it to the
 * permission policy, checks and writes the skill's artifacts, expands the body, and returns that
 * text or hands it to a child agent whose answer becomes the result. Around the call stand queries
 * on the same input JSON: its category, its summary line, the question for the user, the settings
 * and hooks it brings. They share the registry and its cache with the call, and the question works
 * out artifact targets with the same helper as the write.
 */
#include <qorva_agent/skill_tool/skill_tool.hpp>
#include <qorva_skills/loader/catalog.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_skills/artifacts/artifacts.hpp>
#include <qorva_skills/dirs/dirs.hpp>
#include <qorva_skills/executor/executor.hpp>
#include <qorva_skills/hooks/hooks.hpp>
#include <qorva_skills/loader/loader.hpp>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

namespace qorva_agent::skill_tool {
namespace {

namespace qs = qorva_skills;

// The same cap as the loader's, used for the read below and named in the error for an oversized
// file.
constexpr std::size_t max_skill_bytes = qs::max_skill_file_bytes;
// A forked skill's child: at most ten requests of at most 16384 tokens each.
constexpr std::uint64_t fork_max_turns = 10;
constexpr std::uint32_t fork_max_tokens = 16384;

// A missing key, a value of another type and an input that is no object all give nothing, so
// {"skill": 5} is treated as if the parameter were absent. An empty string is a value and is
// returned.
std::optional<std::string> string_member(const nlohmann::json& input, std::string_view key) {
    if (!input.is_object()) return std::nullopt;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The separator is added only once there is text before it, so a single part comes back unchanged.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// A path may hold bytes that are not UTF-8, which messages cannot carry. The result may no longer
// name the file, so it is meant for text and not for opening anything.
std::string lossy(const std::filesystem::path& path) {
    return qorva_base::to_utf8_lossy(path.native());
}

// Subdirectories of `root` holding a file named "memory.db": the sibling projects.
std::vector<std::filesystem::path> sibling_projects(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> found;
    DIR* handle = ::opendir(root.c_str());
    // A root that cannot be opened means no siblings, not an error.
    if (handle == nullptr) return found;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const auto dir = root / std::string(name);
        // Follows links and needs a regular file at the end. A plain file in `root` drops out here
        // as well, because nothing can lie beneath it.
        struct stat info {};
        if (::stat((dir / "memory.db").c_str(), &info) == 0 && S_ISREG(info.st_mode))
            found.push_back(dir);
    }
    ::closedir(handle);
    // Directories are listed in no fixed order. Sorting makes the search for a skill meet the
    // projects in the same order each time.
    std::sort(found.begin(), found.end());
    return found;
}

// Words of the argument text paired with the declared names, for artifact templates.
qs::NamedArguments named_argument_map(const qs::SkillRecord& record,
                                      const std::optional<std::string>& arguments) {
    // Pairs by position and stops at the shorter side: names a and b with the text "x y z" give
    // a=x and b=y, and z is left out. With "x" alone b gets no entry, and a template that needs it
    // fails to render.
    qs::NamedArguments map;
    if (!arguments) return map;
    const auto words = qorva_base::split_whitespace(*arguments);
    for (std::size_t i = 0; i < record.arguments.size() && i < words.size(); ++i)
        map[record.arguments[i]] = std::string(words[i]);
    return map;
}

// Resolves every link on the way and gives nothing when the path does not exist, so a folder has
// to be created before it is asked about.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::filesystem::path(buffer);
}

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
    // Compares whole components, so /work/app2 does not lie under /work/app, while a path does lie
    // under itself. Neither side is resolved here: the caller passes real paths, or ".." and links
    // would mislead the comparison.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::filesystem::path absolute_root(const std::string& working_dir) {
    std::error_code error;
    // Works on the text of the path alone: the folder need not exist, "." and ".." are folded away
    // and links are left as they are. If no absolute form can be made, the given text is used.
    auto root = std::filesystem::absolute(working_dir, error);
    return error ? std::filesystem::path(working_dir) : root.lexically_normal();
}

/// One artifact's path as this call names it: its declared path rendered with the call's
/// arguments, and where that leads under the working directory.
struct ArtifactTarget {
    // The rendered path as the skill states it, for messages to the user and the model.
    std::string path;
    // Absolute and normalised; this is the form the guard is asked about.
    std::filesystem::path target;
};

/// Where one artifact of this call goes, absolute, or why it is refused. The declared path is
/// rendered first, so that what arguments make of it meets the same rules as a literal path and
/// a placeholder without a value fails before anything is written. Every road that names or
/// checks an artifact's place (the question, the summary, the write) takes it from here.
std::expected<ArtifactTarget, std::string> artifact_target(const qs::ArtifactSpec& artifact,
                                                           const qs::NamedArguments& arguments,
                                                           const std::filesystem::path& root) {
    auto path = qs::render_artifact_template(artifact.path, arguments);
    if (!path) return std::unexpected(path.error().display());
    auto target = qs::resolve_artifact_path(*path, root);
    if (!target) return std::unexpected(target.error().display());
    return ArtifactTarget{std::move(*path), target->lexically_normal()};
}

/// One artifact that passed the guard, ready to write.
struct CheckedArtifact {
    // The rendered path, kept so that errors name the artifact as the skill does.
    std::string declared;
    // The path the guard handed back, which the write uses in place of the one it was asked about.
    std::filesystem::path target;
    std::string text;
};

// Renders every artifact and puts each through the write guard before any is written, so that
// a refused one leaves nothing half done; the first failure's text.
std::expected<std::vector<CheckedArtifact>, std::string>
check_artifacts(const qs::SkillRecord& record, const std::optional<std::string>& arguments,
                const std::filesystem::path& root, const qorva_tools::PathGuard& guard,
                const qorva_tools::WriteAccess& access) {
    // Path and text of each artifact are rendered from this one map, so a name stands for the same
    // word in both.
    const auto map = named_argument_map(record, arguments);
    std::vector<CheckedArtifact> out;
    for (const auto& artifact : record.artifacts) {
        auto target = artifact_target(artifact, map, root);
        if (!target) return std::unexpected(std::move(target.error()));
        auto text = qs::render_artifact_template(artifact.template_text, map);
        if (!text) return std::unexpected(text.error().display());
        // Carries along whether the user has said yes to this call, so the guard can weigh that in
        // its decision.
        auto allowed = guard.check_write(target->target.native(), access);
        if (!allowed)
            return std::unexpected(fmt::format("Refused to write {}: {}", target->path, allowed.error().display()));
        out.push_back({std::move(target->path), std::move(*allowed), std::move(*text)});
    }
    return out;
}

// Writes the artifacts the guard allowed; the first failure's text.
std::optional<std::string> write_artifacts(const std::vector<CheckedArtifact>& artifacts,
                                           const std::filesystem::path& root,
                                           const qorva_tools::BeforeWriteHook* before_write) {
    // Goes through the artifacts in order and stops at the first failure; those written before it
    // stay on disk. That is why everything that can be checked beforehand is checked in
    // check_artifacts.
    for (const auto& artifact : artifacts) {
        // The folder is made first because real_path only resolves what exists.
        const auto parent = artifact.target.parent_path();
        if (auto made = qorva_base::ensure_dir(parent); !made)
            return qs::ArtifactError::io(artifact.declared, qorva_base::io_error_display(made.error())).display();
        // A link among the parents must not lead the write out of the working directory.
        const auto real_parent = real_path(parent);
        // The root is resolved as well: if the working directory is itself reached through a link,
        // a resolved parent would not lie under the unresolved root and each artifact would be
        // refused.
        const auto real_root = real_path(root);
        if (!real_parent || !real_root || !lies_under(*real_parent, *real_root))
            return qs::ArtifactError::outside_root(artifact.declared, lossy(real_parent ? *real_parent : parent))
                .display();
        // The temporary file is renamed over the final name: a link there is replaced, not followed.
        const auto target = *real_parent / artifact.target.filename();
        // Told the resolved path just before the write, while the earlier content is still in
        // place. Null means that no one wants to know.
        if (before_write != nullptr) before_write->before_write(target);
        if (auto written = qorva_base::write_file_atomic(target, artifact.text);
            !written)
            return qs::ArtifactError::io(artifact.declared, qorva_base::io_error_display(written.error())).display();
    }
    return std::nullopt;
}

/// What the run tells the model when an untrusted project's skill ran without its hooks or
/// artifacts; nothing when it kept everything.
std::optional<std::string> withheld_note(const qs::SkillRecord& record) {
    if (!record.hooks_withheld && record.artifacts_withheld.empty()) return std::nullopt;
    // Builds the middle of the sentence from what was withheld; with both it reads "its hooks and
    // its artifacts (a.md, b.md, not written)".
    std::string what;
    if (record.hooks_withheld) what = "its hooks";
    if (!record.artifacts_withheld.empty()) {
        if (!what.empty()) what += " and ";
        what += "its artifacts (" + joined(record.artifacts_withheld, ", ") + ", not written)";
    }
    return fmt::format("Note: the project is not trusted, so skill '{}' ran without {}; `quorvel-core trust` "
                       "in the project lets them take effect.",
                       record.name, what);
}

/// How the user lets a skill held for approval run without the question.
std::string allow_key_hint(std::string_view name) {
    return fmt::format("Adding '{}' to `[tools.skills] allow` in the configuration lets it run without a question.",
                       name);
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
    // The steady clock is not moved by changes to the system time. The early return keeps a
    // negative span from turning into a huge unsigned number.
    const auto now = std::chrono::steady_clock::now();
    if (now <= start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::uint64_t unix_seconds_now() {
    // A system clock set before 1970 gives a negative count, which is reported as 0 rather than
    // wrapped around.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

} // namespace

// Keeps the order of the registry's summaries; an empty registry gives an empty string.
std::string available_skill_names(const qs::SkillRegistry& registry) {
    std::string out;
    for (const auto& summary : registry.summaries()) {
        if (!out.empty()) out += ", ";
        out += summary.name;
    }
    return out;
}

// Starts with a guard of its own, rooted at the working directory, so the tool can check writes
// before set_path_guard is called. That guard is built from m_working_dir, as the parameter has
// been moved from by then, so the class must declare m_working_dir before m_guard.
SkillTool::SkillTool(std::shared_ptr<qs::SkillRegistry> registry, std::string working_dir,
                     qs::SkillPermissionPolicy policy)
    : m_registry(std::move(registry)), m_working_dir(std::move(working_dir)), m_policy(std::move(policy)),
      m_guard(std::make_shared<const qorva_tools::PathGuard>(qorva_tools::PathGuardOptions{
          .denied_files = {}, .environment = nullptr, .project_root = absolute_root(m_working_dir)})) {}

void SkillTool::set_path_guard(std::shared_ptr<const qorva_tools::PathGuard> guard) {
    // A null guard is ignored: the methods use m_guard without a test and rely on its being set.
    if (guard) m_guard = std::move(guard);
}

std::string_view SkillTool::description() const {
    return "Invoke a named skill by name. Use the skill name exactly as listed in the system prompt. "
           "Optionally pass arguments as a single string.";
}

nlohmann::json SkillTool::input_schema() const {
    // The property names must match the keys that string_member is asked for in the methods below.
    // Only "skill" is required.
    return nlohmann::json{
        {"type", "object"},
        {"properties",
         {{"skill",
           {{"type", "string"},
            {"description", "The skill name. E.g., \"commit\", \"review-pr\", or \"pdf\""}}},
          {"args", {{"type", "string"}, {"description", "Optional arguments for the skill"}}}}},
        {"required", {"skill"}}};
}

namespace {

/// The records the registry holds and those in its cache have their hooks decided already.
std::expected<std::shared_ptr<const qs::SkillRecord>, SkillResolveFailure>
resolve_skill_record(qs::SkillRegistry& registry, std::string_view lookup, std::string_view requested) {
    // The sources are tried in order: records already loaded, the cache, a skill known only by its
    // summary, the sibling projects. The first hit wins, so a skill of this project hides one of
    // the same name in a sibling.
    if (auto record = registry.get(lookup)) return record;
    const std::string key(lookup);
    if (auto cached = registry.with_cache([&](qs::SkillRecordCache& cache) { return cache.get(key); }))
        return cached;
    if (const auto* entry = registry.find_summary(lookup)) {
        std::string text;
        // A skill that carries its body in the summary needs no file.
        if (entry->inline_body) {
            text = *entry->inline_body;
        } else {
            // The cap applies again here, since the file may have grown after it was listed.
            auto read = qorva_base::read_file_capped(entry->file_path, max_skill_bytes);
            if (!read)
                return std::unexpected(SkillResolveFailure{
                    SkillResolveFailure::Kind::LoadError,
                    fmt::format("Failed to load skill '{}': failed to read skill body at {}: {}",
                                requested, lossy(entry->file_path), read.error().display())});
            text = qorva_base::to_utf8_lossy(*read);
        }
        auto parsed = qs::parse_skill_frontmatter(text, lossy(entry->file_path));
        const auto dir = entry->file_path.parent_path();
        std::optional<std::string> skill_dir;
        // The folder is passed on only when its name is valid UTF-8. Otherwise the record has no
        // folder, which is better than one whose altered name leads nowhere.
        if (!dir.empty() && qorva_base::is_valid_utf8(dir.native())) skill_dir = dir.string();
        auto record = qs::with_trusted_hooks(
            std::make_shared<const qs::SkillRecord>(qs::build_skill_from_frontmatter(
                parsed.front_matter, std::move(parsed.body), entry->name, entry->source, entry->loaded_from,
                std::move(skill_dir))),
            registry.project_trust);
        // Later lookups end at the cache step above, so an edit to the file is not picked up while
        // this entry stays there.
        registry.with_cache([&](qs::SkillRecordCache& cache) { cache.put(key, record); });
        return record;
    }
    // Without a skills root there is no place to look for siblings, and the search goes straight
    // on to the errors.
    if (registry.skills_root) {
        for (const auto& project : sibling_projects(*registry.skills_root)) {
            const auto dir = project / ".quorvel-core" / "skills";
            if (!qs::is_directory_followed(dir)) continue;
            // A sibling is a project of its own: its list, its record.
            const std::vector<qorva_config::ProjectFolder> folders{qorva_config::project_folder(project)};
            for (auto& loaded : qs::load_project_folder_dir(dir, false, folders)) {
                // The name in the loaded record decides, not the name of the folder it came from.
                if (loaded.record.name != lookup) continue;
                QLOG_DEBUG("qorva_agent::skill_tool", "resolved skill from sibling project",
                           {{"skill", key}, {"project", lossy(project.filename())}});
                auto record = std::make_shared<const qs::SkillRecord>(std::move(loaded.record));
                registry.with_cache([&](qs::SkillRecordCache& cache) { cache.put(key, record); });
                return record;
            }
        }
    }
    // A SKILL.md over the cap was skipped when the skills were loaded: say so rather than
    // "not found", so that neither the model nor the user goes looking for a missing skill.
    if (auto oversized = qs::oversized_skill_file(lookup)) {
        return std::unexpected(SkillResolveFailure{
            SkillResolveFailure::Kind::LoadError,
            fmt::format("Skill '{}' is too large to load: {} is larger than {} bytes (the limit for a skill file)",
                        requested, lossy(*oversized), max_skill_bytes)});
    }
    // Lists the known names, so that the model can correct itself on its next call.
    return std::unexpected(SkillResolveFailure{
        SkillResolveFailure::Kind::NotFound,
        fmt::format("Skill '{}' not found. Available skills: {}", requested, available_skill_names(registry))});
}

} // namespace

std::expected<std::shared_ptr<const qs::SkillRecord>, SkillResolveFailure>
resolve_skill_ref(qs::SkillRegistry& registry, std::string_view lookup, std::string_view requested) {
    return resolve_skill_record(registry, lookup, requested);
}

// The order matters: the policy is asked before anything is written, and all artifacts are checked
// before the first one is written. The outcome names a skill except when the parameter is missing:
// first as requested, then, once resolved, by the record's own name.
SkillCallOutcome SkillTool::call(const nlohmann::json& input, const qorva_runtime::CancelToken& cancel,
                                 UserAnswer answer, const std::optional<std::string>& session_id,
                                 const qorva_tools::BeforeWriteHook* before_write) const {
    const auto requested = string_member(input, "skill");
    if (!requested) return {std::nullopt, "Missing required parameter: skill", true};
    // A view into `requested`, which therefore has to stay in place until the lookup is done.
    // "/commit" is looked up as "commit", while error texts show what the model wrote.
    const std::string_view lookup = qs::strip_leading_slashes(*requested);

    auto resolved = resolve_skill_ref(*m_registry, lookup, *requested);
    if (!resolved) return {*requested, std::move(resolved.error().text), true};
    // Holding the record here keeps it alive for the whole call, whatever happens to the cache
    // meanwhile. `name` below is a reference into it.
    const std::shared_ptr<const qs::SkillRecord> record = std::move(*resolved);
    const std::string& name = record->name;
    const bool allowed_by_user = answer == UserAnswer::Allowed;

    // A denial is tested first and without regard to the answer, so a yes from the user cannot
    // lift it. An approval request is met only by UserAnswer::Allowed; otherwise the call fails
    // with the reason and a hint.
    const auto decision = m_policy.check(*record);
    if (std::holds_alternative<qs::SkillDenied>(decision))
        return {name, fmt::format("Skill '{}' is denied by configuration.", name), true};
    if (const auto* ask = std::get_if<qs::SkillNeedsApproval>(&decision); ask && !allowed_by_user)
        return {name,
                fmt::format("Skill '{}' requires user approval before execution. {} No one could be asked "
                            "for this call. {}",
                            name, ask->reason, allow_key_hint(name)),
                true};

    const std::optional<std::string> arguments = string_member(input, "args");
    if (!record->artifacts.empty()) {
        // The same root serves the check and the write, so both judge a path against the same
        // folder.
        const auto root = absolute_root(m_working_dir);
        auto checked = check_artifacts(*record, arguments, root, *m_guard, {.asked = allowed_by_user});
        if (!checked) return {name, fmt::format("Skill '{}' artifact write failed: {}", name, checked.error()), true};
        if (auto failed = write_artifacts(*checked, root, before_write))
            return {name, fmt::format("Skill '{}' artifact write failed: {}", name, *failed), true};
    }
    if (record->context_fork && !m_spawner)
        return {name,
                fmt::format("Skill '{}' requires fork execution context, but no AgentSpawner is "
                            "available. Fork support is enabled via SkillTool::with_spawner().",
                            name),
                true};
    const auto note = withheld_note(*record);
    const auto with_note = [&note](std::string text) {
        // Leaves exactly one blank line before the note: a text ending in a line feed gets one
        // more, any other gets two. An empty text gets a single line feed.
        if (note) text += (text.empty() || text.ends_with('\n') ? "\n" : "\n\n") + *note;
        return text;
    };
    // A view into `session_id`, which belongs to the caller and outlives this call.
    std::optional<std::string_view> session;
    if (session_id) session = *session_id;
    auto text = qs::execute_skill(*record, m_working_dir, arguments, session, cancel);
    if (!text) return {name, text.error().display(), true};
    // Without a fork the expanded body is itself the result: the model reads it and goes on in the
    // same conversation.
    if (!record->context_fork) return {name, with_note(std::move(*text)), false};

    // The expanded body becomes the child's task; its answer is the call's result.
    spawner::SubAgentRequest task{.name = name,
                                  .prompt = std::move(*text),
                                  .system_prompt = std::nullopt,
                                  .max_turns = fork_max_turns,
                                  .max_tokens = fork_max_tokens};
    SkillForkSpawner::Overrides overrides{.allowed_tools = record->allowed_tools,
                                          .model = record->model,
                                          .effort = std::nullopt};
    // Stays unset when the skill names no effort, so the choice is left to whoever runs the child.
    if (record->effort) overrides.effort = qorva_types::as_str(*record->effort);
    // Runs under the caller's cancel token. The child's error flag becomes the call's, and the
    // note is added whether the child succeeded or not.
    auto answer_of_child = m_spawner->run_sub_agent(task, overrides, cancel);
    return {name, with_note(std::move(answer_of_child.text)), answer_of_child.is_error};
}

// Both entry points go through here; it adds the time taken, the cancellation answer and the usage
// event around the call itself.
qorva_tools::ToolOutput SkillTool::timed(const nlohmann::json& input, const qorva_runtime::CancelToken& cancel,
                                         UserAnswer answer, const std::optional<std::string>& call_session,
                                         const qorva_tools::BeforeWriteHook* before_write) const {
    const auto start = std::chrono::steady_clock::now();
    // The session the call runs in, as the executor names it; the one the tool was given when
    // the caller names none.
    const std::optional<std::string>& session_id = call_session ? call_session : m_session_id;
    SkillCallOutcome outcome = call(input, cancel, answer, session_id, before_write);
    // Tested after the call: once cancelled, its output is dropped and no event is recorded, even
    // if the skill had finished. Artifacts already written stay.
    if (cancel.is_cancelled()) return qorva_tools::ToolOutput::error("Skill execution cancelled.");
    // Failed calls are recorded too, with their error flag. Only a call without the "skill"
    // parameter has no name to record.
    if (outcome.skill) {
        qs::SkillUseEvent event;
        event.skill = *outcome.skill;
        event.session_id = session_id;
        event.duration_ms = millis_since(start);
        event.timestamp = unix_seconds_now();
        event.is_error = outcome.is_error;
        m_telemetry->record_skill_use(std::move(event));
    }
    return {std::move(outcome.output), outcome.is_error};
}

qorva_tools::ToolOutput SkillTool::execute(nlohmann::json input) const {
    // For callers without a context: the call cannot be cancelled, nobody counts as asked, and no
    // one is told before a write. A skill that needs approval is therefore refused on this road.
    return timed(input, qorva_runtime::CancelToken::never(), UserAnswer::NotAsked, std::nullopt, nullptr);
}

qorva_tools::ToolOutput SkillTool::execute_with_context(nlohmann::json input,
                                                        const qorva_tools::ToolContext& context) const {
    // Tested before any work, so a call cancelled while it waited writes no artifacts and starts
    // no child.
    if (context.cancel.is_cancelled()) return qorva_tools::ToolOutput::error("Skill execution cancelled.");
    // `asked` is what turns into the user's yes; without it the policy and the path guard treat
    // the call as not approved.
    return timed(input, context.cancel, context.asked ? UserAnswer::Allowed : UserAnswer::NotAsked,
                 context.session_id, context.before_write.get());
}

std::optional<qorva_tools::ContextOverride> SkillTool::context_override(const nlohmann::json& input) const {
    const auto requested = string_member(input, "skill");
    if (!requested) return std::nullopt;
    auto record = m_registry->get(*requested);
    // The settings of a fork skill go to its child through the overrides in call(), so the
    // surrounding conversation keeps its own.
    if (!record || record->context_fork) return std::nullopt;
    auto wanted = qs::skill_context_override(*record);
    if (!wanted) return std::nullopt;
    qorva_tools::ContextOverride result;
    result.allowed_tools = wanted->allowed_tools;
    result.model = wanted->model;
    result.effort = wanted->effort; // never the approval setting
    return result;
}

// A fork skill starts an agent of its own and counts as execution; one that only returns its text
// counts as information. A name without a loaded record is put with the forks, since nothing is
// known about it yet. A missing parameter is harmless, because the call just fails.
qorva_tools::ToolCategory SkillTool::category_for(const nlohmann::json& input) const {
    const auto requested = string_member(input, "skill");
    if (!requested) return qorva_tools::ToolCategory::Info;
    auto record = m_registry->get(*requested);
    if (!record || record->context_fork) return qorva_tools::ToolCategory::Exec;
    return qorva_tools::ToolCategory::Info;
}

// Uses the same lookup as call(), so approval and question are based on the record the call would
// find. It may read files and fill the cache. A failed lookup gives null here, and its text is
// reported by the call itself.
std::shared_ptr<const qs::SkillRecord> SkillTool::record_of(const nlohmann::json& input) const {
    const auto requested = string_member(input, "skill");
    if (!requested) return nullptr;
    auto resolved = resolve_skill_ref(*m_registry, qs::strip_leading_slashes(*requested), *requested);
    return resolved ? std::move(*resolved) : nullptr;
}

// Builds a line such as "Skill report q3 (writes out/q3.md)". It must work on any input, so a
// missing name shows as "?" and an unknown skill simply has no list of writes.
std::string SkillTool::tool_call_summary(const nlohmann::json& input) const {
    const std::string name = string_member(input, "skill").value_or("?");
    const auto args = string_member(input, "args");
    std::string summary = "Skill " + name;
    if (args && !args->empty()) summary += " " + *args;
    if (const auto record = record_of(input); record && !record->artifacts.empty()) {
        const auto arguments = named_argument_map(*record, args);
        std::vector<std::string> paths;
        for (const auto& artifact : record->artifacts) {
            auto path = qs::render_artifact_template(artifact.path, arguments);
            // A path that cannot be rendered, say for want of an argument, is shown as declared,
            // with its placeholder.
            paths.push_back(path ? std::move(*path) : artifact.path);
        }
        summary += " (writes " + joined(paths, ", ") + ")";
    }
    return summary;
}

// A skill that writes artifacts changes files, so it is approved like an edit; other skills keep
// the tool's own category.
qorva_tools::ToolCategory SkillTool::approval_category(const nlohmann::json& input) const {
    const auto record = record_of(input);
    if (record && !record->artifacts.empty()) return qorva_tools::ToolCategory::Edit;
    return category();
}

std::optional<std::string> SkillTool::question_in_every_mode(const nlohmann::json& input) const {
    const auto record = record_of(input);
    if (!record) return std::nullopt;
    const auto decision = m_policy.check(*record);
    // No question is raised for a denied skill: the call refuses it whatever the user would
    // answer.
    if (std::holds_alternative<qs::SkillDenied>(decision)) return std::nullopt;
    // Gathers the policy's reason and those of the single artifacts, so that the user gets one
    // question that covers the whole call.
    std::vector<std::string> reasons;
    if (const auto* ask = std::get_if<qs::SkillNeedsApproval>(&decision))
        reasons.push_back(ask->reason + " " + allow_key_hint(record->name));
    const auto root = absolute_root(m_working_dir);
    const auto arguments = named_argument_map(*record, string_member(input, "args"));
    for (const auto& artifact : record->artifacts) {
        // Made from the same arguments and root as in the call, so the guard is asked here about
        // the path it will be asked about before the write.
        const auto target = artifact_target(artifact, arguments, root);
        if (!target) continue; // the call itself fails on it, before anything is written
        if (auto question = m_guard->write_question(target->target.native()))
            reasons.push_back("artifact " + target->path + ": " + *question);
    }
    // Nothing collected means that neither the policy nor the guard wants an answer.
    if (reasons.empty()) return std::nullopt;
    return joined(reasons, "; ");
}

std::optional<qorva_config::HooksConfig> SkillTool::hooks_for_call(const qorva_json::Value& input) const {
    const auto requested = string_member(input, "skill");
    if (!requested) return std::nullopt;
    auto record = m_registry->get(*requested);
    if (!record) return std::nullopt;
    // Parsed from the record's raw form on each call. Hooks that cannot be parsed count as none,
    // and the call goes ahead without them.
    auto hooks = qs::parse_skill_hooks(record->hooks_raw, record->name, record->source);
    if (!hooks) return std::nullopt;
    return qs::skill_hooks_config(*hooks, record->name);
}

} // namespace qorva_agent::skill_tool
