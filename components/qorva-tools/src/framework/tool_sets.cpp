/*
 * Fills the tool registries for the main session, for sub-agents, for the MCP server and for the
 * steps of the script tool. Nearly all registration passes through one helper class, which builds
 * a tool only when its kind has a factory and the environment meets the kind's requirement. The
 * environment is a set of variables plus probes for programs and audio input, so the same rules
 * run on the real process or on whatever a caller supplies. The main registry is filled in a fixed
 * order: builtins, agent tools, the script tool, then tool search, with the builtin names recorded
 * right after the first step.
 */
#include <qorva_tools/framework/tool_sets.hpp>
#include <qorva_tools/speech/backends.hpp>

#include <qorva_base/log.hpp>
#include <qorva_base/search_path.hpp>
#include <qorva_base/text.hpp>
#include <qorva_tools/framework/tool_search.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <system_error>
#include <unistd.h>

namespace qorva_tools {
namespace {

constexpr std::string_view postgres_log_target = "qorva_agent::tool_backends::postgres_schema";
constexpr std::string_view video_log_target = "qorva_agent::tool_backends::video_analyze";
constexpr std::string_view image_gen_log_target = "qorva_agent::tool_backends::image_gen";

// Counts a name only when has_value() does, so a key set to blanks is the same as no key.
bool any_key(const ToolEnvironment& env, std::initializer_list<std::string_view> names) {
    return std::ranges::any_of(names, [&](std::string_view name) { return env.has_value(name); });
}

bool all_keys(const ToolEnvironment& env, std::initializer_list<std::string_view> names) {
    return std::ranges::all_of(names, [&](std::string_view name) { return env.has_value(name); });
}

// One rule for both image and video analysis: a key of any one of these providers is enough.
bool vision_requirement_met(const ToolEnvironment& env) {
    return any_key(env, {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY"});
}

/// Registers what the kind's factory builds, when it has one and the tool is offered at all.
class Offerer {
public:
    // The registry and the factories are held by reference and must outlive the offerer; the
    // context is its own and can be changed between offers.
    Offerer(ToolRegistry& registry, const ToolFactories& factories, ToolBuildContext context)
        : m_registry(registry), m_factories(factories), m_context(std::move(context)) {}

    // The factory is asked for first, so a kind this host cannot build is dropped silently and the
    // log lines below appear only for tools that a missing backend hides.
    void offer(ToolKind kind) {
        if (!m_factories.has(kind) || !requirement_met(kind)) {
            return;
        }
        m_registry.register_tool(m_factories.build(kind, m_context));
    }

    // The order of the list is the order of registration.
    void offer_all(std::initializer_list<ToolKind> kinds) {
        for (auto kind : kinds) {
            offer(kind);
        }
    }

    // A change made through this reference reaches only the kinds offered after it, since a tool
    // is built at the moment it is offered.
    ToolBuildContext& context() { return m_context; }

private:
    // The backend checks, with the log lines the two bootstrap-level checks report.
    bool requirement_met(ToolKind kind) const {
        const auto& env = m_context.environment;
        // The kinds listed here say in the log why they are hidden. Those under default follow
        // backend_requirement_met() as well, but are left out without a word.
        switch (kind) {
        case ToolKind::PostgresSchema:
            if (!postgres_connection_setting(env)) {
                QLOG_INFO(postgres_log_target,
                          "postgres_schema: no DATABASE_URL / POSTGRES_URL / PG_CONN_STRING set — "
                          "tool hidden",
                          {});
                return false;
            }
            return true;
        case ToolKind::VideoAnalyze:
            // The program is checked before the keys, so the warning is about ffmpeg alone; with
            // ffmpeg present and no vision key the tool is hidden without a log line.
            if (!env.has_program("ffmpeg")) {
                QLOG_WARN(video_log_target,
                          "video_analyze: ffmpeg not found on PATH — tool hidden (install ffmpeg "
                          "to enable)",
                          {});
                return false;
            }
            // The factory probes ffmpeg for real and reports the outcome.
            return vision_requirement_met(env);
        case ToolKind::TranscribeAudio:
            if (!backend_requirement_met(kind, env)) {
                QLOG_WARN(speech_selection_log_target, std::string(transcription_missing_text), {});
                return false;
            }
            return true;
        case ToolKind::ImageGenerate:
            // The bootstrap never allows the keyless fallback, so no key hides the tool.
            if (!backend_requirement_met(kind, env)) {
                QLOG_WARN(image_gen_log_target,
                          "image_gen: no API key found (OPENAI_API_KEY / FAL_API_KEY / "
                          "GEMINI_API_KEY / HF_API_KEY) and Pollinations fallback disabled — tool "
                          "hidden",
                          {});
                return false;
            }
            return true;
        case ToolKind::TextToSpeech:
            if (!backend_requirement_met(kind, env)) {
                QLOG_WARN(tts_selection_log_target, std::string(tts_missing_text), {});
                return false;
            }
            return true;
        default:
            return backend_requirement_met(kind, env);
        }
    }

    ToolRegistry& m_registry;
    const ToolFactories& m_factories;
    ToolBuildContext m_context;
};

// The dispatcher and the plan mode flag start out null. register_script_tool() and
// register_agent_tools() fill them in for the tools that need them.
ToolBuildContext main_context(const ToolEnvironment& env, const MainRegistryOptions& options) {
    return ToolBuildContext{
        .environment = env,
        .file_state = options.file_state,
        .project_root = options.project_root,
        .dispatcher = nullptr,
        .plan_mode = nullptr,
    };
}

// The static lives for the rest of the run, so contexts can be given a reference to it without
// anyone owning it.
const ToolEnvironment& empty_environment() {
    static const ToolEnvironment env;
    return env;
}

/// The context of a registry whose tools need nothing from the bootstrap.
ToolBuildContext bare_context() {
    return ToolBuildContext{
        .environment = empty_environment(),
        .file_state = nullptr,
        .project_root = {},
        .dispatcher = nullptr,
        .plan_mode = nullptr,
    };
}

// Must name the same tools as the kinds build_mcp_serve_registry() offers; a change to one needs
// the same change to the other.
constexpr std::array<std::string_view, 3> mcp_serve_names{"Read", "Grep", "Glob"};

} // namespace

// ---- ToolEnvironment ----

std::optional<std::string> ToolEnvironment::get(std::string_view name) const {
    // Without a source of variables every name reads as unset, so key checks fail rather than
    // dereference null.
    if (variables == nullptr) {
        return std::nullopt;
    }
    return variables->get(name);
}

// A value of blanks alone does not count: "  " trims to nothing and gives false, although get()
// would still return it.
bool ToolEnvironment::has_value(std::string_view name) const {
    auto value = get(name);
    return value && !qorva_base::trim(*value).empty();
}

// With no probe installed the answer is no, so tools that need a program stay hidden.
bool ToolEnvironment::has_program(std::string_view program) const {
    return program_on_path && program_on_path(program);
}

bool ToolEnvironment::has_audio_input() const {
    return audio_input_available && audio_input_available();
}

// Connects the variables and the program lookup to the running process. The audio probe is not set
// here; a caller that wants has_audio_input() to answer yes has to install one.
ToolEnvironment ToolEnvironment::from_process() {
    ToolEnvironment env;
    env.variables = &qorva_base::process_environment();
    env.program_on_path = [](std::string_view program) {
        // PATH is asked for at each lookup instead of being captured once, and a missing PATH is
        // searched as an empty one.
        const auto path = qorva_base::get_env("PATH");
        return find_on_search_path(program, path.value_or(std::string()));
    };
    return env;
}

bool find_on_search_path(std::string_view program, std::string_view search_path) {
    return qorva_base::find_program(program, search_path).has_value();
}

// ---- ToolFactories ----

ToolFactories& ToolFactories::set(ToolKind kind, ToolFactory factory) {
    // An empty factory withdraws the kind, and setting a kind twice keeps the later factory.
    // Because no empty factory is stored here, has() also means that build() has something to
    // call.
    if (factory) {
        m_factories.insert_or_assign(kind, std::move(factory));
    } else {
        m_factories.erase(kind);
    }
    return *this;
}

bool ToolFactories::has(ToolKind kind) const {
    return m_factories.contains(kind);
}

// Gives null for a kind without a factory, so callers ask has() first. The context is passed on to
// the factory as it is.
std::unique_ptr<Tool> ToolFactories::build(ToolKind kind, const ToolBuildContext& context) const {
    auto found = m_factories.find(kind);
    if (found == m_factories.end()) {
        return nullptr;
    }
    return found->second(context);
}

// ---- requirements ----

std::optional<EnvSetting> postgres_connection_setting(const ToolEnvironment& env) {
    // The order of the names is the order of preference: when both DATABASE_URL and PG_CONN_STRING
    // are set, the first is used. The name is returned with the value so that a caller can tell
    // which variable it came from.
    for (std::string_view name : {"DATABASE_URL", "POSTGRES_URL", "PG_CONN_STRING"}) {
        if (auto value = env.get(name)) {
            return EnvSetting{std::string(name), std::move(*value)};
        }
    }
    return std::nullopt;
}

// The plain rule, without logging, for whether a kind's backend is configured. A kind that is not
// listed needs nothing and passes, so a new tool with a backend must be added here or it will be
// offered without one.
bool backend_requirement_met(ToolKind kind, const ToolEnvironment& env) {
    switch (kind) {
    case ToolKind::PostgresSchema:
        return postgres_connection_setting(env).has_value();
    case ToolKind::VisionAnalyze:
        return vision_requirement_met(env);
    case ToolKind::TranscribeAudio:
        return any_key(env, {"GROQ_API_KEY", "OPENAI_API_KEY"});
    case ToolKind::TextToSpeech:
        return any_key(env, {"OPENAI_API_KEY", "ELEVENLABS_API_KEY"});
    case ToolKind::ImageGenerate:
        return any_key(env, {"OPENAI_API_KEY", "FAL_API_KEY", "GEMINI_API_KEY", "HF_API_KEY"});
    // All the Meet tools share one condition, so they appear or disappear together; an ID without
    // its secret hides the whole group.
    case ToolKind::MeetJoin:
    case ToolKind::MeetStatus:
    case ToolKind::MeetTranscript:
    case ToolKind::MeetLeave:
    case ToolKind::MeetSay:
        return all_keys(env, {"GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET"});
    case ToolKind::Homeassistant:
        return all_keys(env, {"HASS_URL", "HASS_TOKEN"});
    case ToolKind::DiscordServer:
        return env.has_value("DISCORD_BOT_TOKEN");
    case ToolKind::VoiceMode:
        return env.has_audio_input();
    // requirement_met() spells out this same pair of conditions to log the ffmpeg part, so the two
    // must be changed together.
    case ToolKind::VideoAnalyze:
        return env.has_program("ffmpeg") && vision_requirement_met(env);
    default:
        return true;
    }
}

// ---- the fixed sets ----

std::shared_ptr<ToolRegistry> register_core_tools(const ToolFactories& factories,
                                                  FileStateHandle file_state,
                                                  const std::filesystem::path& project_root,
                                                  RepoMapSwitch repo_map,
                                                  const qorva_base::Clock& clock) {
    // An empty environment is enough here: none of the kinds offered below has a backend
    // requirement, so each one with a factory is registered.
    auto registry = std::make_shared<ToolRegistry>(clock);
    Offerer offerer(*registry, factories,
                    ToolBuildContext{.environment = empty_environment(),
                                     .file_state = std::move(file_state),
                                     .project_root = project_root,
                                     .dispatcher = nullptr,
                                     .plan_mode = nullptr});
    offerer.offer_all({ToolKind::Read, ToolKind::Write, ToolKind::Edit, ToolKind::Bash,
                       ToolKind::Grep, ToolKind::Glob});
    if (repo_map == RepoMapSwitch::On) {
        offerer.offer(ToolKind::RepoMap);
    }
    return registry;
}

namespace {

/// What a sub-agent's registry can hold, in its order, and what it holds when asked for nothing.
constexpr std::array<ToolKind, 6> sub_agent_kinds{ToolKind::Read, ToolKind::Write, ToolKind::Edit,
                                                  ToolKind::Bash, ToolKind::Grep, ToolKind::Glob};
// Writing, editing and the shell are not in the default; a sub-agent gets them only when they are
// asked for by name.
constexpr std::array<ToolKind, 3> sub_agent_default_kinds{ToolKind::Read, ToolKind::Grep, ToolKind::Glob};

// An empty list means the default set, not an empty one. Otherwise the walk goes over
// sub_agent_kinds, which fixes the order and drops repeats: asking for Grep, Read and Grep again
// gives Read, Grep. Names that match no kind here are ignored, so a list made only of such names
// gives no tools at all. The comparison is exact, case included.
std::vector<ToolKind> sub_agent_kinds_for(std::span<const std::string> allowed_tools) {
    if (allowed_tools.empty()) return {sub_agent_default_kinds.begin(), sub_agent_default_kinds.end()};
    std::vector<ToolKind> kinds;
    for (const auto kind : sub_agent_kinds)
        if (std::ranges::find(allowed_tools, catalog_entry(kind).name) != allowed_tools.end()) kinds.push_back(kind);
    return kinds;
}

} // namespace

// Uses the same selection as build_sub_agent_registry(), so the order agrees. No factories are
// consulted, so a kind without one is still named here though the registry will lack it.
std::vector<std::string> sub_agent_tool_names(std::span<const std::string> allowed_tools) {
    std::vector<std::string> names;
    for (const auto kind : sub_agent_kinds_for(allowed_tools)) names.emplace_back(catalog_entry(kind).name);
    return names;
}

// Builds a registry that the caller alone owns. Its tools get the bare context: no file state, an
// empty project root, no dispatcher and no plan mode flag.
std::unique_ptr<ToolRegistry> build_sub_agent_registry(const ToolFactories& factories,
                                                       std::span<const std::string> allowed_tools,
                                                       const qorva_base::Clock& clock) {
    auto registry = std::make_unique<ToolRegistry>(clock);
    Offerer offerer(*registry, factories, bare_context());
    for (const auto kind : sub_agent_kinds_for(allowed_tools)) offerer.offer(kind);
    return registry;
}

std::unique_ptr<ToolRegistry> build_mcp_serve_registry(const ToolFactories& factories,
                                                       const qorva_base::Clock& clock) {
    auto registry = std::make_unique<ToolRegistry>(clock);
    Offerer offerer(*registry, factories, bare_context());
    offerer.offer_all({ToolKind::Read, ToolKind::Grep, ToolKind::Glob});
    return registry;
}

// The span points at a constant with static storage, so it stays valid for as long as the program
// runs.
std::span<const std::string_view> mcp_serve_tool_names() {
    return mcp_serve_names;
}

void register_builtin_tools(ToolRegistry& registry, const ToolFactories& factories,
                            const ToolEnvironment& env, const MainRegistryOptions& options) {
    // What is registered in this function counts as builtin for fill_main_registry(), which
    // records the names as soon as it returns. A tool added to register_agent_tools() instead is
    // not in that record.
    Offerer offerer(registry, factories, main_context(env, options));
    // Files, shell and conversation.
    offerer.offer_all({ToolKind::Read, ToolKind::Write, ToolKind::Edit, ToolKind::Bash,
                       ToolKind::Grep, ToolKind::Glob, ToolKind::Jsonl, ToolKind::Clarify,
                       ToolKind::AskUserQuestion, ToolKind::Todo, ToolKind::SendMessage,
                       ToolKind::Git, ToolKind::PdfExtract, ToolKind::SqlQuery});
    // Code, data and cloud command lines.
    offerer.offer_all({ToolKind::PostgresSchema, ToolKind::Archive, ToolKind::MarkdownTable,
                       ToolKind::ImageInspect, ToolKind::EmailParse, ToolKind::Kubectl,
                       ToolKind::Gcloud, ToolKind::AwsCli});
    // Integrations and media, each with its backend.
    offerer.offer_all({ToolKind::GithubApi,        ToolKind::GitlabApi,
                       ToolKind::LinearApi,        ToolKind::NotionApi,
                       ToolKind::WebFetch,         ToolKind::DiscordServer,
                       ToolKind::SpotifyPlayback,  ToolKind::SpotifyDevices,
                       ToolKind::SpotifyQueue,     ToolKind::SpotifySearch,
                       ToolKind::SpotifyPlaylists, ToolKind::SpotifyAlbums,
                       ToolKind::SpotifyLibrary,   ToolKind::Homeassistant,
                       ToolKind::MeetJoin,         ToolKind::MeetStatus,
                       ToolKind::MeetTranscript,   ToolKind::MeetLeave,
                       ToolKind::MeetSay,          ToolKind::Yuanbao,
                       ToolKind::ImageGenerate,    ToolKind::Web,
                       ToolKind::VisionAnalyze,    ToolKind::TranscribeAudio,
                       ToolKind::TextToSpeech,     ToolKind::VoiceMode});
    // Video, status, scheduling and the repository map.
    offerer.offer_all({ToolKind::VideoAnalyze, ToolKind::QuorvelStatus,
                       ToolKind::QuorvelTelemetryQuery, ToolKind::Cronjob});
    if (options.switches.repo_map) {
        offerer.offer(ToolKind::RepoMap);
    }
}

void register_agent_tools(ToolRegistry& registry, const ToolFactories& factories,
                          const ToolEnvironment& env, const MainRegistryOptions& options) {
    Offerer offerer(registry, factories, main_context(env, options));
    offerer.offer_all({ToolKind::Skill, ToolKind::SessionSearch});
    if (options.switches.memory_tools) {
        offerer.offer_all({ToolKind::RecordEpisode, ToolKind::AssertFact});
    }
    offerer.offer_all({ToolKind::Spawn, ToolKind::Workflow, ToolKind::Delegate});
    if (options.switches.plan_mode) {
        // The caller's flag is shared when there is one, so that the session and both plan tools
        // see the same state; otherwise a new one starts as false. It has to be set before the
        // offer below, because the tools receive it when they are built. Those offered earlier in
        // this function were built with a null flag.
        offerer.context().plan_mode =
            options.plan_mode_flag ? options.plan_mode_flag : std::make_shared<std::atomic<bool>>(false);
        offerer.offer_all({ToolKind::EnterPlanMode, ToolKind::ExitPlanMode});
    }
}

// Returns the registry the script's steps run against, but only when an available script tool was
// registered; in the other cases the result is null.
std::shared_ptr<ToolRegistry> register_script_tool(ToolRegistry& registry,
                                                   const ToolFactories& factories,
                                                   const ToolEnvironment& env,
                                                   const MainRegistryOptions& options) {
    // Only the caller can build a dispatcher that takes every step through its executor: a
    // dispatcher made here would run the core tools directly, past approval, hooks, breakers,
    // time limits and the result cap.
    if (!options.switches.script || !factories.has(ToolKind::Script) ||
        !options.script_dispatcher) {
        return nullptr;
    }
    // A registry of its own, separate from the main one, so a script can reach only the core
    // tools. It is given the same file state and project root options as the main tools.
    auto core =
        register_core_tools(factories, options.file_state, options.project_root,
                            options.switches.repo_map ? RepoMapSwitch::On : RepoMapSwitch::Off);
    auto context = main_context(env, options);
    context.dispatcher = options.script_dispatcher(core);
    // Without a dispatcher the tool could not run its steps, so it is not registered at all.
    if (!context.dispatcher) {
        return nullptr;
    }
    auto script = factories.build(ToolKind::Script, context);
    // A script tool that reports itself unavailable is still registered, but its core registry is
    // not handed back. The question must come before the move, which leaves the pointer empty.
    if (!script || !script->is_available()) {
        registry.register_tool(std::move(script));
        return nullptr;
    }
    registry.register_tool(std::move(script));
    return core;
}

// The search tool points back at the registry that holds it, so the registry must stay at the same
// address for as long as the tool can be called.
void register_tool_search(ToolRegistry& registry) {
    // It reads the registry at each search: tools registered later (MCP servers added during a
    // session, a server's changed list) are found too, and no schema is built before a search
    // asks for it.
    registry.register_tool(std::make_unique<ToolSearch>(registry));
}

// Adds a single kind with a context the caller has prepared, under the same factory and
// requirement checks as the fixed sets. Nothing is returned, so a caller that must know whether
// the tool was added has to look in the registry.
void offer_tool(ToolRegistry& registry, const ToolFactories& factories, ToolKind kind,
                const ToolBuildContext& context) {
    Offerer(registry, factories, context).offer(kind);
}

MainRegistryBuild fill_main_registry(ToolRegistry& registry, const ToolFactories& factories,
                                     const ToolEnvironment& env,
                                     const MainRegistryOptions& options) {
    MainRegistryBuild build;
    register_builtin_tools(registry, factories, env, options);
    // Must be taken before the agent tools are added. It lists everything the registry holds at
    // this point, including tools that were there before the call.
    build.builtin_tool_names = registry.tool_names();
    register_agent_tools(registry, factories, env, options);
    // Stays null when the script tool is switched off, has no factory or dispatcher, or is
    // unavailable.
    build.core_registry = register_script_tool(registry, factories, env, options);
    register_tool_search(registry);
    return build;
}

} // namespace qorva_tools
