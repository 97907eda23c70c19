#pragma once
// Loading the configuration of one run: built-in defaults, the user file, the project file, a
// named profile and the command line's overrides, in this order of precedence; then the
// provider with its endpoint, model, API key and compatibility switches.
//
//     qorva_config::ConfigOverrides overrides;
//     overrides.profile = "work";
//     auto loaded = qorva_config::load_config(overrides);
//     if (!loaded) return fail(loaded.error().display());   // "failed to parse …", "No API key found. …"
//     start(loaded->provider_name, loaded->base_url, loaded->api_key, loaded->model);
//
// The project file (`.quorvel-core.toml` or `.quorvel-core/config.toml` in the working
// directory, or `.quorvel-core.toml` in `--project-dir`) comes from whatever repository the
// user runs in, so it is held to two limits:
//   - it never loosens the user's approval mode, `[tools]` `auto_approve` or `allow_list` (it
//     may narrow the list), the skills `allow` list (it may add to `deny`), `[security]`
//     `enabled`, the browser's origin policy (it may add denied origins) or the `[budget]` and
//     `[session_cap]` limits (it may lower them);
//   - its hooks, MCP servers, `[security]` `egress_allow`, the `base_url` and `api_key` of its
//     providers and profiles, its `[bedrock]` and `[vertex]` sections (credentials), its
//     `[debug]` dump paths, its browser `download_dir` and its `[storage]` take effect only
//     when the project root is trusted: its configuration as the user accepted it
//     (`project_trust.hpp`; `quorvel-core trust`). Under an entry of `trusted_projects` of the
//     user file's `[security]` section, a configuration new or changed since then loads as
//     untrusted with one warning line.
// Whatever a project file sets and these rules drop is named in one warning line.
//
// Loading writes no file, creates no directory and changes no environment variable; every call
// reads both files afresh.

#include <qorva_config/override_origin.hpp>
#include <qorva_config/config.hpp>
#include <qorva_config/config_error.hpp>
#include <qorva_config/credentials/store.hpp>
#include <qorva_config/profiles.hpp>
#include <qorva_config/provider_type.hpp>

#include <qorva_base/env.hpp>
#include <qorva_config/project_trust.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_config {

/// The caller's overrides (from the command line); an absent field leaves the configured value.
struct ConfigOverrides {
    std::optional<std::uint64_t> max_turns;
    std::optional<std::string> provider;
    std::optional<std::string> api_key;
    /// `--api-key` itself, or its fallback `API_KEY`: the key's source is named after it.
    OverrideOrigin api_key_origin = OverrideOrigin::Option;
    std::optional<std::string> base_url;
    /// `--base-url` itself, or its fallback `BASE_URL`.
    OverrideOrigin base_url_origin = OverrideOrigin::Option;
    std::optional<std::string> model;
    std::optional<std::string> system_prompt;
    std::optional<std::string> profile;
    /// Only `<project_dir>/.quorvel-core.toml` is looked at when given.
    std::optional<std::filesystem::path> project_dir;
    std::optional<std::uint32_t> max_tokens;
    bool auto_approve = false;
};

/// Whether the project layer may bring in settings that start programs, receive keys or place
/// files (see the top of this file).
enum class ProjectTrust { Trusted, Untrusted };

/// Who serves the run's model: the client of the provider family, or the local Ollama server
/// (the built-in provider "ollama", an alias of it, or a model written "ollama:<name>").
enum class ModelHost : std::uint8_t { ProviderFamily, LocalOllama };

/// The settings of one run. Default-constructed it is the start-up's stand-in for a failed
/// load: provider "anthropic", no endpoint, key or model, prompt caching off, no compatibility
/// switch, the memory defaults, and the sections of default_config().
struct LoadedConfig {
    std::string provider_name = "anthropic";
    ProviderType provider_type = ProviderType::Kind::Anthropic;
    /// With LocalOllama: `base_url` is the chat URL (ollama_chat_url), `model` is written
    /// "ollama:<name>", the key is empty and `provider_type` means nothing.
    ModelHost model_host = ModelHost::ProviderFamily;
    std::string base_url;
    std::string api_key;
    /// Where the key came from, as a user would look for it: "--api-key", "the variable
    /// ANTHROPIC_API_KEY", "the configuration's providers.anthropic.api_key", "the configuration's
    /// profiles.work.api_key", "the credentials store's providers.anthropic.api_key"; empty when
    /// no key was found (Bedrock, Vertex, the local server).
    std::string api_key_source;
    std::string model;
    std::uint32_t max_tokens = 8192;
    std::optional<std::uint64_t> max_turns;
    std::optional<std::string> system_prompt;
    /// Set by the command line, not read from a file: the tools of the user agent chosen with
    /// `--agent`; the assembled engine offers only these. Absent: every tool.
    std::optional<std::vector<std::string>> agent_tools;
    ApprovalMode approval_mode = ApprovalMode::Default;
    /// `[default] read_only`: no tool changes a file in the session (the write guard refuses
    /// every write in every approval mode, and the sandbox shows commands the workspace
    /// read-only). A project's file can set it, not clear it.
    bool read_only = false;
    bool prompt_caching = false;
    ProviderCompat compat;

    ToolsConfig tools;
    SessionConfig session;
    CompactConfig compact;
    PlanConfig plan;
    HooksConfig hooks;
    McpConfig mcp;
    BrowserConfig browser;
    DebugConfig debug;
    StorageConfig storage;
    std::optional<BedrockConfig> bedrock;
    std::optional<VertexConfig> vertex;
    /// Always present: the `[memory]` defaults when no file has the section.
    MemoryConfig memory;
    ProviderChainConfig provider_chain;
    FileCacheConfig file_cache;
    ObservabilityConfig observability;
    BudgetConfig budget;
    std::optional<BudgetConfig> session_cap;
    SecurityConfig security;
    /// The project whose file was read: `--project-dir` when given, else the working directory
    /// (empty for a default-constructed stand-in), and whether the user trusts it. What a
    /// project brings that starts programs (its skills' hooks among them) waits for the trust.
    std::filesystem::path project_root;
    ProjectTrust project_trust = ProjectTrust::Untrusted;
    /// The project would be trusted (an entry holds it, or the user accepted it before) but its
    /// configuration is new or changed since the user accepted it: it loads as untrusted until
    /// the user accepts it again (`decide_project_trust`).
    bool project_awaits_acceptance = false;
    /// The project folders whose files are new or changed since the user accepted them, nearest
    /// first (`quorvel-core trust DIR` of each accepts it).
    std::vector<std::filesystem::path> projects_awaiting;
    /// Every project folder whose files load into the session (`project_folders`), read once
    /// at the load: the skill catalog takes its project skills from these, on each folder's
    /// own trust. Null for a default-constructed stand-in.
    std::shared_ptr<const std::vector<ProjectFolder>> project_folders;
};

/// A run limit the provider would refuse on every request.
struct RunLimitError {
    std::string text;
    [[nodiscard]] const std::string& display() const { return text; }
    friend bool operator==(const RunLimitError&, const RunLimitError&) = default;
};

/// The refusal of `max_tokens` for `provider`, naming `place`, where the value was set (a file
/// and its line, a profile, `--max-tokens`); nothing when its vendor takes it. Every family but
/// Cohere's needs at least one output token (Cohere's client leaves a 0 out of the request,
/// asking for the vendor's default).
[[nodiscard]] std::optional<RunLimitError> refused_max_tokens(std::uint32_t max_tokens, ProviderType family,
                                                               std::string_view provider, std::string_view place);

/// A setting the run cannot use as given: a base URL that is no http:// or https:// URL with a
/// host, a `--project-dir` that is not a folder. Its text names the setting and the value.
struct SettingError {
    std::string text;
    [[nodiscard]] const std::string& display() const { return text; }
    friend bool operator==(const SettingError&, const SettingError&) = default;
};

/// Whether `url` can be a provider's endpoint: "http://" or "https://" (in any case) followed by
/// a host (a name, an address or a bracketed IPv6 address, with an optional numeric port).
[[nodiscard]] bool usable_base_url(std::string_view url);

/// No model for a provider that cannot answer without one.
struct MissingModelError {
    std::string text;
    [[nodiscard]] const std::string& display() const { return text; }
    friend bool operator==(const MissingModelError&, const MissingModelError&) = default;
};

struct CatalogEntry;

/// The model a run sends to `provider` (of `family`; `row` its catalog row, null for a native
/// or aliased provider) when `model` was chosen: `model` itself unless it is blank (empty or
/// only white space). A blank becomes the family's default model (`default_model_for`; a
/// catalog vendor has none), stays blank for Cohere, whose client applies its own default, and
/// is refused for every other provider: the vendor would refuse each request.
[[nodiscard]] std::expected<std::string, MissingModelError>
settle_blank_model(std::string_view model, ProviderType family, const CatalogEntry* row, std::string_view provider);

class LoadError {
public:
    enum class Kind {
        ParseFailed,   ///< a configuration file did not parse: ConfigError's text
        Profile,       ///< the requested profile cannot be resolved
        Provider,      ///< the provider name resolves to nothing usable
        MissingApiKey, ///< no key where one is required: ConfigError's text
        RunLimit,      ///< a run limit the provider refuses (`max_tokens = 0`): its text
        MissingModel,  ///< no model for a provider without a default: its text
        Setting,       ///< a base URL or project folder that cannot be used: its text
    };

    LoadError(ConfigError error) : m_kind(error.kind() == ConfigError::Kind::ParseFailed ? Kind::ParseFailed : Kind::MissingApiKey), m_error(std::move(error)) {} // NOLINT
    LoadError(ProfileError error) : m_kind(Kind::Profile), m_error(std::move(error)) {}   // NOLINT
    LoadError(ProviderNameError error) : m_kind(Kind::Provider), m_error(std::move(error)) {} // NOLINT
    LoadError(RunLimitError error) : m_kind(Kind::RunLimit), m_error(std::move(error)) {} // NOLINT
    LoadError(MissingModelError error) : m_kind(Kind::MissingModel), m_error(std::move(error)) {} // NOLINT
    LoadError(SettingError error) : m_kind(Kind::Setting), m_error(std::move(error)) {} // NOLINT

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const ConfigError* config_error() const { return std::get_if<ConfigError>(&m_error); }
    [[nodiscard]] const ProfileError* profile_error() const { return std::get_if<ProfileError>(&m_error); }
    [[nodiscard]] const ProviderNameError* provider_error() const { return std::get_if<ProviderNameError>(&m_error); }
    [[nodiscard]] std::string display() const;

private:
    Kind m_kind;
    std::variant<ConfigError, ProfileError, ProviderNameError, RunLimitError, MissingModelError, SettingError> m_error;
};

/// Whether a load is for talking to the provider (`Required`: a provider that cannot answer
/// without a model refuses a blank one) or for a caller that sends nothing without a model
/// (`NotNeeded`: reading settings, or a front end that asks for one first); such a blank model
/// loads as the empty text.
enum class ModelNeed { Required, NotNeeded };

/// Whether the run sends requests to the provider (`Sent`, the full-screen UI included) or
/// none (`None`: listing sessions, the cron commands). A load for a run that sends none does
/// not refuse the run limits a provider would refuse.
enum class Requests { Sent, None };

/// Where a load looks and what it may touch; every member may be left empty.
struct LoadContext {
    /// The environment (data home, API-key variables); null: the process environment.
    const qorva_base::Environment* env = nullptr;
    /// The directory whose project file is read; empty: the working directory.
    std::filesystem::path working_dir;
    /// Receives each warning line without its line feed; empty: "Warning: …" lines on standard
    /// error.
    std::function<void(std::string_view)> warn;
    /// How the credentials store is opened for the API-key lookup (its `env` defaults to `env`).
    CredentialsOptions credentials;
    /// Whether the run needs a model it can send (see `settle_blank_model`).
    ModelNeed model_need = ModelNeed::Required;
    /// Whether the run sends requests (see `Requests`).
    Requests requests = Requests::Sent;
};

/// The settings of one run (see the top of this file). Errors: a file that does not parse, a
/// profile that cannot be resolved, a provider name that is neither native, nor a configured
/// alias, nor in the catalog, a missing API key (bedrock and vertex need none), a run limit the
/// provider refuses, and a blank model for a provider without a default (unless the context's
/// `model_need` is `NotNeeded`).
[[nodiscard]] std::expected<LoadedConfig, LoadError> load_config(const ConfigOverrides& overrides,
                                                                 const LoadContext& context = {});

/// The project file a load in `working_dir` reads: `.quorvel-core.toml`, or
/// `.quorvel-core/config.toml` when only that one exists. `both` is set when both exist (the
/// file form wins).
struct ProjectConfigFile {
    std::filesystem::path path;
    bool both = false;
};
[[nodiscard]] ProjectConfigFile project_config_file(const std::filesystem::path& working_dir);

/// One configuration file: the built-in defaults when it cannot be read (missing, unreadable,
/// not UTF-8, over 16 MiB); ParseFailed with the path as text when it does not parse.
[[nodiscard]] std::expected<Config, ConfigError> parse_config_file(const std::filesystem::path& path);
/// The same of `text`, the content of the file at `path` as read already; a file without
/// `[session]` `directory` gets the data home's session directory of `env`.
[[nodiscard]] std::expected<Config, ConfigError>
parse_config_bytes(std::string_view text, const std::filesystem::path& path,
                   const qorva_base::Environment& env = qorva_base::process_environment());

/// The user file alone; never fails: a parse error becomes the line "Warning: <error>" through
/// `warn` (standard error when empty) and the built-in defaults.
[[nodiscard]] Config load_user_config(const std::filesystem::path& path,
                                      const std::function<void(std::string_view)>& warn = {});

/// `[default]` `user` of the user file, trimmed; nothing when absent or blank.
[[nodiscard]] std::optional<std::string>
configured_user_name(const qorva_base::Environment& env = qorva_base::process_environment(),
                     const std::function<void(std::string_view)>& warn = {});

/// `overlay`'s provider, model, api_key, base_url and prompt_caching where it sets them, else
/// `base`'s; `compat` merged field by field when both have one, else whichever has one.
[[nodiscard]] ProviderConfig merge_provider_config(const ProviderConfig& base, const ProviderConfig& overlay);

/// The user layer and the project layer merged section by section (a project value equal to its
/// built-in default does not override). `ignored` receives the names of the project settings
/// that were dropped.
/// `env` gives the default session directory that a project value is compared with.
[[nodiscard]] Config merge_config_layers(const Config& user, const Config& project, ProjectTrust trust,
                                         std::vector<std::string>* ignored = nullptr,
                                         const qorva_base::Environment& env = qorva_base::process_environment());

/// Whether `project_root` is one of `trusted` or lies below one (paths compared after making
/// them absolute and resolving "." and ".." and symbolic links; "~/" is the home directory;
/// relative entries are ignored).
[[nodiscard]] bool is_trusted_project(const std::filesystem::path& project_root,
                                      const std::vector<std::string>& trusted,
                                      const qorva_base::Environment& env = qorva_base::process_environment());

/// How the project at `project_root` is trusted: as the user accepted its files
/// (`project_content_state`). Accepted: trusted. None of the files the trust covers: trusted when
/// an entry of `trusted_entries` holds it (`is_trusted_project`). New or changed: untrusted.
/// `awaiting` names every folder of `folders` (the root's and those above it) that is new or
/// changed, entry or not, and whose untrusted load drops something trust would turn on (the
/// root's trust-gated settings, when `root_gates_settings`; hooks its skills or commands declare);
/// `awaits_acceptance` is set when there is one.
struct ProjectTrustDecision {
    ProjectTrust trust = ProjectTrust::Untrusted;
    bool awaits_acceptance = false;
    std::vector<std::filesystem::path> awaiting;
};
[[nodiscard]] ProjectTrustDecision
decide_project_trust(const std::vector<ProjectFolder>& folders, const std::filesystem::path& project_root,
                     const std::vector<std::string>& trusted_entries, const qorva_base::Environment& env,
                     bool root_gates_settings);
/// The same over `project_folders(project_root)`, the root's settings counted as gated.
[[nodiscard]] ProjectTrustDecision
decide_project_trust(const std::filesystem::path& project_root, const std::vector<std::string>& trusted_entries,
                     const qorva_base::Environment& env = qorva_base::process_environment());

/// The default base URL of a family ("" for those without one), and the default model.
[[nodiscard]] std::string_view default_base_url(ProviderType type);
[[nodiscard]] std::string_view default_model_for(ProviderType type);

/// The credential handle ("providers.<family>.api_key") and the API-key variables of a family,
/// in lookup order; bedrock and vertex have neither.
[[nodiscard]] std::optional<std::string> credential_handle(ProviderType type);
[[nodiscard]] std::vector<std::string_view> api_key_variables(ProviderType type);

} // namespace qorva_config
