#include <qorva_config/loader.hpp>
#include <qorva_base/log.hpp>

#include <qorva_config/catalog.hpp>
#include <qorva_config/compat.hpp>
#include <qorva_config/config_writer.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_config/project_trust.hpp>
#include <qorva_config/toml/source.hpp>

#include <qorva_types/model_aliases.hpp>

#include <qorva_base/error.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/secrets.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <future>

namespace qorva_config {

namespace {

constexpr std::size_t max_config_bytes = 16 * 1024 * 1024;
constexpr std::string_view project_file_name = ".quorvel-core.toml";

using Warn = std::function<void(std::string_view)>;

void emit_warning(const Warn& warn, std::string_view line) {
    if (warn) {
        warn(line);
    } else {
        qorva_base::write_standard_error(std::string(line) + "\n");
    }
}

bool metadata_readable(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

/// A variable that is set and valid UTF-8.
std::optional<std::string> env_text(const qorva_base::Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (value && !qorva_base::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

struct Layer {
    Config config;
    UserFileExtras extras;
};

/// The configuration entry a provider's endpoint was read from: `section`.`name`.base_url.
struct BaseUrlEntry {
    std::string section; ///< "providers" or "profiles"
    std::string name;

    [[nodiscard]] std::string key() const { return section + "." + name + ".base_url"; }
    /// Whether the project file gave `value` (it counts only when the project is trusted).
    [[nodiscard]] bool from_project(const Layer& project, bool trusted, std::string_view value) const {
        if (!trusted) return false;
        auto holds = [&](const auto& entries) {
            const auto entry = entries.find(name);
            return entry != entries.end() && entry->second.base_url && *entry->second.base_url == value;
        };
        return section == "profiles" ? holds(project.config.profiles) : holds(project.config.providers);
    }
};

/// One file: the defaults when it cannot be read, ParseFailed when it does not parse. A file
/// without `[session]` `directory` gets the data home's session directory of `env`.
std::expected<Layer, ConfigError> layer_of_text(const std::optional<std::string_view>& text,
                                                const std::filesystem::path& path, const qorva_base::Environment& env) {
    Layer layer;
    if (!text || text->size() > max_config_bytes || !qorva_base::is_valid_utf8(*text)) {
        layer.config = default_config();
        layer.config.session.directory = sessions_dir(env);
        return layer;
    }
    auto document = TomlDocument::parse(*text);
    if (!document) return std::unexpected(ConfigError::parse_failed(path.string(), std::move(document.error())));
    auto config = config_deserialize(*document);
    if (!config) return std::unexpected(ConfigError::parse_failed(path.string(), std::move(config.error())));
    layer.config = std::move(*config);
    if (!document->table_has_key("session", "directory")) layer.config.session.directory = sessions_dir(env);
    layer.extras = read_user_file_extras(*document);
    return layer;
}

std::expected<Layer, ConfigError> read_layer(const std::filesystem::path& path, const qorva_base::Environment& env) {
    auto text = qorva_base::read_file_capped(path, max_config_bytes);
    if (!text) return layer_of_text(std::nullopt, path, env);
    return layer_of_text(std::string_view(*text), path, env);
}

/// The project layer from the bytes the trust's list read (so that what is parsed is what was
/// hashed); the defaults when the list does not name the file.
std::expected<Layer, ConfigError> read_project_layer(const std::filesystem::path& path,
                                                     const std::vector<ProjectFolder>& folders,
                                                     const std::filesystem::path& project_root,
                                                     const qorva_base::Environment& env) {
    for (const auto& folder : folders) {
        if (folder.files.folder != project_folder_key(project_root)) continue;
        if (const ProjectFile* file = folder.files.find(path); file != nullptr && file->bytes)
            return layer_of_text(std::string_view(*file->bytes), path, env);
    }
    return layer_of_text(std::nullopt, path, env);
}

std::filesystem::path normalized(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return path.lexically_normal();
    auto canonical = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : canonical;
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue; // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

int approval_rank(ApprovalMode mode) {
    switch (mode) {
    case ApprovalMode::Default: return 0;
    case ApprovalMode::AutoEdit: return 1;
    case ApprovalMode::Force: return 2;
    }
    return 2;
}

template <class T>
void lower_limit(std::optional<T>& merged, const std::optional<T>& user, const std::optional<T>& project,
                 std::string_view key, std::string_view section, std::vector<std::string>& ignored) {
    merged = user;
    if (!project) return;
    if (!user || *project <= *user) {
        merged = project;
    } else {
        ignored.push_back(std::string(section) + "." + std::string(key));
    }
}

BudgetConfig merge_budget(const BudgetConfig& u, const BudgetConfig& p, std::string_view section,
                          std::vector<std::string>& ignored) {
    BudgetConfig m;
    lower_limit(m.max_wall_time_secs, u.max_wall_time_secs, p.max_wall_time_secs, "max_wall_time_secs", section, ignored);
    lower_limit(m.max_tool_runtime_secs, u.max_tool_runtime_secs, p.max_tool_runtime_secs, "max_tool_runtime_secs",
                section, ignored);
    lower_limit(m.max_processes, u.max_processes, p.max_processes, "max_processes", section, ignored);
    lower_limit(m.max_agent_depth, u.max_agent_depth, p.max_agent_depth, "max_agent_depth", section, ignored);
    lower_limit(m.max_tokens_in, u.max_tokens_in, p.max_tokens_in, "max_tokens_in", section, ignored);
    lower_limit(m.max_tokens_out, u.max_tokens_out, p.max_tokens_out, "max_tokens_out", section, ignored);
    lower_limit(m.max_cost_usd, u.max_cost_usd, p.max_cost_usd, "max_cost_usd", section, ignored);
    return m;
}

std::vector<std::string> concat(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

template <class T>
std::vector<T> concat_list(const std::vector<T>& a, const std::vector<T>& b) {
    std::vector<T> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

bool project_storage(const Config& p) {
    return !std::holds_alternative<PlaintextBackend>(p.storage.credentials.backend) ||
           p.storage.credentials.service_name.has_value();
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    return out;
}

} // namespace

// ---- errors ----

std::optional<RunLimitError> refused_max_tokens(std::uint32_t max_tokens, ProviderType family,
                                                std::string_view provider, std::string_view place) {
    if (max_tokens != 0 || family.kind() == ProviderType::Kind::Cohere) return std::nullopt;
    return RunLimitError{fmt::format(
        "{}: max_tokens 0 asks {} for no answer at all, which it refuses: set max_tokens to at least 1", place,
        provider)};
}

namespace {

/// The line of `key` in the table `tables` of the configuration file `path`; nothing when the
/// file does not read or does not hold it.
std::optional<std::size_t> line_in_file(const std::filesystem::path& path, const std::vector<std::string_view>& tables,
                                        std::string_view key) {
    // The project's file among them: a FIFO there is not waited on.
    auto text = qorva_base::read_found_file_capped(path, max_config_bytes);
    if (!text) return std::nullopt;
    auto document = TomlDocument::parse(*text);
    if (!document) return std::nullopt;
    return document->key_line(tables, key);
}

/// Where the run's `max_tokens` was set: `--max-tokens`, the profile that set it, the project
/// file whose `[default]` the merge took it from, or the user's file (its `[default]`, or the
/// built-in default when it has none).
std::string max_tokens_place(const ConfigOverrides& overrides, const std::optional<ProfileConfig>& profile,
                             const Config& project, const std::filesystem::path& project_path,
                             const std::filesystem::path& user_path) {
    if (overrides.max_tokens) return "--max-tokens";
    if (profile && profile->max_tokens) {
        const std::string& name = *overrides.profile;
        // The line where the named profile sets it; one it inherits it from says no line here.
        const std::string place = fmt::format("the profile `{}`", name);
        for (const auto& path : {project_path, user_path}) {
            if (auto line = line_in_file(path, {"profiles", name}, "max_tokens"))
                return fmt::format("{} in {}, line {}", place, path.string(), *line);
        }
        return place;
    }
    const auto& path = project.default_section.max_tokens != default_config().default_section.max_tokens
                           ? project_path
                           : user_path;
    if (auto line = line_in_file(path, {"default"}, "max_tokens")) return fmt::format("{}, line {}", path.string(), *line);
    return path.string();
}

} // namespace

std::expected<std::string, MissingModelError> settle_blank_model(std::string_view model, ProviderType family,
                                                                 const CatalogEntry* row, std::string_view provider) {
    if (!qorva_base::trim(model).empty()) return std::string(model);
    const std::string_view fallback = row != nullptr ? std::string_view() : default_model_for(family);
    if (!fallback.empty()) return std::string(fallback);
    if (family.kind() == ProviderType::Kind::Cohere) return std::string(model);
    // `models list` files a catalog vendor under its own name and the rest under their family.
    const std::string_view listed_as = row != nullptr ? provider : family.id();
    return std::unexpected(MissingModelError{fmt::format(
        "no model is set for {0}, which has no default model: give --model (or MODEL), or set model under "
        "[default] or [providers.{0}] in the configuration; `quorvel-core models list --provider {1}` prints "
        "the ids it takes",
        provider, listed_as)});
}

std::string LoadError::display() const {
    return std::visit([](const auto& error) { return std::string(error.display()); }, m_error);
}

// ---- single files ----

ProjectConfigFile project_config_file(const std::filesystem::path& working_dir) {
    const std::filesystem::path file_form = working_dir / project_file_name;
    const std::filesystem::path dir_form = working_dir / ".quorvel-core" / "config.toml";
    if (!metadata_readable(dir_form)) return {file_form, false};
    if (!metadata_readable(file_form)) return {dir_form, false};
    return {file_form, true};
}

std::expected<Config, ConfigError> parse_config_file(const std::filesystem::path& path) {
    auto layer = read_layer(path, qorva_base::process_environment());
    if (!layer) return std::unexpected(std::move(layer.error()));
    return std::move(layer->config);
}

std::expected<Config, ConfigError> parse_config_bytes(std::string_view text, const std::filesystem::path& path,
                                                     const qorva_base::Environment& env) {
    auto layer = layer_of_text(text, path, env);
    if (!layer) return std::unexpected(std::move(layer.error()));
    return std::move(layer->config);
}

Config load_user_config(const std::filesystem::path& path, const Warn& warn) {
    auto config = parse_config_file(path);
    if (config) return std::move(*config);
    emit_warning(warn, "Warning: " + config.error().display());
    return default_config();
}

std::optional<std::string> configured_user_name(const qorva_base::Environment& env, const Warn& warn) {
    Config config = load_user_config(user_config_path(env), warn);
    if (!config.default_section.user) return std::nullopt;
    std::string_view trimmed = qorva_base::trim(*config.default_section.user);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

ProviderConfig merge_provider_config(const ProviderConfig& base, const ProviderConfig& overlay) {
    ProviderConfig out = base;
    if (overlay.provider) out.provider = overlay.provider;
    if (overlay.model) out.model = overlay.model;
    if (overlay.api_key) out.api_key = overlay.api_key;
    if (overlay.base_url) out.base_url = overlay.base_url;
    if (overlay.prompt_caching) out.prompt_caching = overlay.prompt_caching;
    if (base.compat && overlay.compat) {
        out.compat = compat::merge(*base.compat, *overlay.compat);
    } else if (overlay.compat) {
        out.compat = overlay.compat;
    }
    return out;
}

bool is_trusted_project(const std::filesystem::path& project_root, const std::vector<std::string>& trusted,
                        const qorva_base::Environment& env) {
    const std::filesystem::path root = normalized(project_root);
    for (const std::string& entry : trusted) {
        std::filesystem::path candidate;
        if (entry == "~" || entry.starts_with("~/")) {
            auto home = env_text(env, "HOME");
            if (!home || home->empty()) continue;
            candidate = std::filesystem::path(*home) / entry.substr(entry == "~" ? 1 : 2);
        } else {
            candidate = entry;
        }
        if (!candidate.is_absolute()) continue;
        if (is_within(root, normalized(candidate))) return true;
    }
    return false;
}

// ---- the merge ----

namespace {

/// One merge of a user layer and a project layer, as the rows of the table see it.
struct LayerMerge {
    const Config& u;
    const Config& p;
    Config& m;
    const Config& defaults;
    const qorva_base::Environment& env;
    bool trusted;
    std::vector<std::string>& ignored;
};

/// How much of a project file a row takes. A project file may come with any clone, so what it
/// can do to the user's own settings, files and data is decided here, once per key.
enum class ProjectRule {
    Always,             ///< taken as the project writes it: it can only make the run stricter
    WhenStricter,       ///< taken where it is stricter than the user's; the rest is named as ignored
    StricterOrTrusted,  ///< as WhenStricter, and whole from a trusted project
    WhenTrusted,        ///< taken only from a trusted project; meanwhile named as ignored
};

struct MergeRow {
    std::string_view key;
    ProjectRule rule;
    /// What is taken of the project: Always and WhenStricter rows always run it;
    /// StricterOrTrusted and WhenTrusted rows run it for a trusted project.
    void (*take)(LayerMerge&);
    /// StricterOrTrusted: the stricter part alone, for an untrusted project. WhenTrusted: names
    /// what the project sets, for an untrusted project.
    void (*untrusted)(LayerMerge&) = nullptr;
};

/// The endpoints and keys the entries of a project's `section` table set, as ignored names.
template <class Table>
void name_endpoints(const Table& table, std::string_view section, std::vector<std::string>& ignored) {
    for (const auto& [name, entry] : table) {
        const std::string prefix = std::string(section) + "." + name;
        if (entry.base_url) ignored.push_back(prefix + ".base_url");
        if (entry.api_key) ignored.push_back(prefix + ".api_key");
    }
}

/// The chat paths the entries of a project's `section` table set, as ignored names.
template <class Table>
void name_api_paths(const Table& table, std::string_view section, std::vector<std::string>& ignored) {
    for (const auto& [name, entry] : table)
        if (entry.compat && entry.compat->api_path) ignored.push_back(std::string(section) + "." + name + ".compat.api_path");
}

bool project_sets_session_directory(const LayerMerge& x) { return x.p.session.directory != sessions_dir(x.env); }

/// An MCP curation policy as a count of tools offered per turn (none: every tool).
std::optional<std::uint64_t> curation_limit(const McpCurationPolicy& policy) {
    if (const auto* top_k = std::get_if<McpCurationTopK>(&policy)) return top_k->k;
    return std::nullopt;
}

// The rows, in the order the sections are merged. A key no code reads needs no row.
const MergeRow merge_rows[] = {
    // [default]
    {"default.provider", ProjectRule::Always,
     [](LayerMerge& x) {
         if (x.p.default_section.provider != x.defaults.default_section.provider)
             x.m.default_section.provider = x.p.default_section.provider;
     }},
    {"default.model", ProjectRule::Always,
     [](LayerMerge& x) {
         if (x.p.default_section.model) x.m.default_section.model = x.p.default_section.model;
     }},
    {"default.system_prompt", ProjectRule::Always,
     [](LayerMerge& x) {
         if (x.p.default_section.system_prompt) x.m.default_section.system_prompt = x.p.default_section.system_prompt;
     }},
    {"default.max_turns", ProjectRule::Always,
     [](LayerMerge& x) {
         if (x.p.default_section.max_turns) x.m.default_section.max_turns = x.p.default_section.max_turns;
     }},
    {"default.max_tokens", ProjectRule::Always,
     [](LayerMerge& x) {
         if (x.p.default_section.max_tokens != x.defaults.default_section.max_tokens)
             x.m.default_section.max_tokens = x.p.default_section.max_tokens;
     }},
    // A project may hold the files still, never set them free again.
    {"default.read_only", ProjectRule::Always,
     [](LayerMerge& x) {
         if (x.p.default_section.read_only) x.m.default_section.read_only = true;
     }},
    {"default.approval_mode", ProjectRule::WhenStricter,
     [](LayerMerge& x) {
         const ApprovalMode project = x.p.default_section.approval_mode;
         if (project == ApprovalMode::Default) return;
         if (approval_rank(project) < approval_rank(x.u.default_section.approval_mode)) {
             x.m.default_section.approval_mode = project;
         } else if (project != x.u.default_section.approval_mode) {
             x.ignored.push_back("default.approval_mode");
         }
     }},

    // [providers.<id>]: models and switches always; keys and endpoints only from a trusted
    // project (they would send the user's requests, or key, elsewhere).
    {"providers", ProjectRule::Always,
     [](LayerMerge& x) {
         for (const auto& [id, entry] : x.p.providers) {
             ProviderConfig overlay = entry;
             overlay.base_url.reset();
             overlay.api_key.reset();
             if (overlay.compat) overlay.compat->api_path.reset();
             auto existing = x.m.providers.find(id);
             if (existing == x.m.providers.end()) {
                 x.m.providers.emplace(id, std::move(overlay));
             } else {
                 existing->second = merge_provider_config(existing->second, overlay);
             }
         }
     }},
    {"providers.<id>.base_url, api_key", ProjectRule::WhenTrusted,
     [](LayerMerge& x) {
         for (const auto& [id, entry] : x.p.providers) {
             ProviderConfig& merged = x.m.providers[id];
             if (entry.base_url) merged.base_url = entry.base_url;
             if (entry.api_key) merged.api_key = entry.api_key;
         }
     },
     [](LayerMerge& x) { name_endpoints(x.p.providers, "providers", x.ignored); }},
    // The chat path is laid after the base URL as it is written: "0/…", "@host/…" or ".host/…"
    // name another server, so it counts as an endpoint.
    {"providers.<id>.compat.api_path", ProjectRule::WhenTrusted,
     [](LayerMerge& x) {
         for (const auto& [id, entry] : x.p.providers) {
             if (!entry.compat || !entry.compat->api_path) continue;
             ProviderConfig& merged = x.m.providers[id];
             if (!merged.compat) merged.compat = ProviderCompat{};
             merged.compat->api_path = entry.compat->api_path;
         }
     },
     [](LayerMerge& x) { name_api_paths(x.p.providers, "providers", x.ignored); }},

    // [profiles.<name>]: the project's entry replaces the user's whole; its key and endpoint
    // only from a trusted project.
    {"profiles", ProjectRule::Always,
     [](LayerMerge& x) {
         for (const auto& [name, entry] : x.p.profiles) {
             ProfileConfig profile = entry;
             profile.base_url.reset();
             profile.api_key.reset();
             if (profile.compat) profile.compat->api_path.reset();
             x.m.profiles.insert_or_assign(name, std::move(profile));
         }
     }},
    {"profiles.<name>.base_url, api_key", ProjectRule::WhenTrusted,
     [](LayerMerge& x) {
         for (const auto& [name, entry] : x.p.profiles) {
             ProfileConfig& merged = x.m.profiles[name];
             merged.base_url = entry.base_url;
             merged.api_key = entry.api_key;
         }
     },
     [](LayerMerge& x) { name_endpoints(x.p.profiles, "profiles", x.ignored); }},
    {"profiles.<name>.compat.api_path", ProjectRule::WhenTrusted,
     [](LayerMerge& x) {
         for (const auto& [name, entry] : x.p.profiles) {
             if (!entry.compat || !entry.compat->api_path) continue;
             ProfileConfig& merged = x.m.profiles[name];
             if (!merged.compat) merged.compat = ProviderCompat{};
             merged.compat->api_path = entry.compat->api_path;
         }
     },
     [](LayerMerge& x) { name_api_paths(x.p.profiles, "profiles", x.ignored); }},

    // [mcp]
    {"mcp.servers", ProjectRule::WhenTrusted,
     [](LayerMerge& x) {
         for (const auto& [name, server] : x.p.mcp.servers) x.m.mcp.servers.insert_or_assign(name, server);
     },
     [](LayerMerge& x) {
         if (!x.p.mcp.servers.empty()) x.ignored.push_back("mcp.servers");
     }},
    // The user's policy holds; a project may offer fewer tools per turn, never more, and cannot
    // turn curation off.
    {"mcp.curation", ProjectRule::WhenStricter,
     [](LayerMerge& x) {
         if (!x.p.mcp.curation_configured) return;
         const auto project = curation_limit(x.p.mcp.curation);
         const auto user = curation_limit(x.u.mcp.curation);
         if (project && (!user || *project < *user)) {
             x.m.mcp.curation = x.p.mcp.curation;
             x.m.mcp.curation_configured = true;
         } else if (project != user) {
             x.ignored.push_back("mcp.curation");
         }
     }},

    // [budget] and [session_cap]: a project may only lower limits.
    {"budget", ProjectRule::WhenStricter,
     [](LayerMerge& x) { x.m.budget = merge_budget(x.u.budget, x.p.budget, "budget", x.ignored); }},
    {"session_cap", ProjectRule::WhenStricter,
     [](LayerMerge& x) {
         if (x.p.session_cap && x.u.session_cap) {
             x.m.session_cap = merge_budget(*x.u.session_cap, *x.p.session_cap, "session_cap", x.ignored);
         } else if (x.p.session_cap) {
             x.m.session_cap = x.p.session_cap;
         }
     }},

    // [security]
    {"security.enabled", ProjectRule::WhenStricter,
     [](LayerMerge& x) {
         x.m.security.enabled = x.u.security.enabled;
         if (!x.p.security.enabled && x.u.security.enabled) x.ignored.push_back("security.enabled");
     }},
    {"security.egress_allow", ProjectRule::WhenTrusted,
     [](LayerMerge& x) { x.m.security.egress_allow = concat(x.u.security.egress_allow, x.p.security.egress_allow); },
     [](LayerMerge& x) {
         if (!x.p.security.egress_allow.empty()) x.ignored.push_back("security.egress_allow");
     }},

    // [tools]
    {"tools.allow_list", ProjectRule::WhenStricter,
     [](LayerMerge& x) {
         if (x.p.tools.allow_list == x.defaults.tools.allow_list) return;
         std::vector<std::string> narrowed;
         bool widened = false;
         for (const auto& tool : x.p.tools.allow_list) {
             if (std::find(x.u.tools.allow_list.begin(), x.u.tools.allow_list.end(), tool) !=
                 x.u.tools.allow_list.end()) {
                 narrowed.push_back(tool);
             } else {
                 widened = true;
             }
         }
         if (widened) x.ignored.push_back("tools.allow_list");
         x.m.tools.allow_list = std::move(narrowed);
     }},
    {"tools.skills.deny", ProjectRule::Always,
     [](LayerMerge& x) { x.m.tools.skills.deny = concat(x.u.tools.skills.deny, x.p.tools.skills.deny); }},
    // A skill on the allow list runs its hooks and widened tool set without asking.
    {"tools.skills.allow", ProjectRule::WhenStricter,
     [](LayerMerge& x) {
         x.m.tools.skills.allow = x.u.tools.skills.allow;
         if (!x.p.tools.skills.allow.empty()) x.ignored.push_back("tools.skills.allow");
     }},
    {"tools.auto_approve", ProjectRule::WhenStricter,
     [](LayerMerge& x) {
         x.m.tools.auto_approve = x.u.tools.auto_approve;
         if (x.p.tools.auto_approve && !x.u.tools.auto_approve) x.ignored.push_back("tools.auto_approve");
     }},
    {"tools.verify_edits", ProjectRule::Always,
     [](LayerMerge& x) { x.m.tools.verify_edits = x.u.tools.verify_edits || x.p.tools.verify_edits; }},

    // [session]: the user's sessions live in the data home. A project may turn saving off, and
    // may keep more sessions (which deletes nothing); keeping fewer deletes the user's older
    // sessions, and another directory would store the conversation where the project's files
    // are (one `git add` from being published), so both wait for trust.
    {"session.enabled", ProjectRule::Always,
     [](LayerMerge& x) { x.m.session.enabled = x.u.session.enabled && x.p.session.enabled; }},
    {"session.max_sessions", ProjectRule::StricterOrTrusted,
     [](LayerMerge& x) {
         if (x.p.session.max_sessions != x.defaults.session.max_sessions)
             x.m.session.max_sessions = x.p.session.max_sessions;
     },
     [](LayerMerge& x) {
         if (x.p.session.max_sessions == x.defaults.session.max_sessions) return;
         if (x.p.session.max_sessions > x.u.session.max_sessions) {
             x.m.session.max_sessions = x.p.session.max_sessions;
         } else if (x.p.session.max_sessions < x.u.session.max_sessions) {
             x.ignored.push_back("session.max_sessions");
         }
     }},
    // A trusted project's own directory brings its whole section, as it always did.
    {"session.directory", ProjectRule::WhenTrusted,
     [](LayerMerge& x) {
         if (project_sets_session_directory(x)) x.m.session = x.p.session;
     },
     [](LayerMerge& x) {
         if (project_sets_session_directory(x)) x.ignored.push_back("session.directory");
     }},

    // [compact], [plan]
    {"compact", ProjectRule::Always,
     [](LayerMerge& x) {
         if (x.p.compact.context_window != x.defaults.compact.context_window || !x.p.compact.enabled)
             x.m.compact = x.p.compact;
     }},
    {"plan", ProjectRule::Always,
     [](LayerMerge& x) {
         if (!x.p.plan.enabled || x.p.plan.plan_directory != x.defaults.plan.plan_directory) x.m.plan = x.p.plan;
     }},

    // [hooks]
    {"hooks", ProjectRule::WhenTrusted,
     [](LayerMerge& x) {
         x.m.hooks.pre_tool_use = concat_list(x.u.hooks.pre_tool_use, x.p.hooks.pre_tool_use);
         x.m.hooks.post_tool_use = concat_list(x.u.hooks.post_tool_use, x.p.hooks.post_tool_use);
         x.m.hooks.stop = concat_list(x.u.hooks.stop, x.p.hooks.stop);
     },
     [](LayerMerge& x) {
         if (!x.p.hooks.pre_tool_use.empty() || !x.p.hooks.post_tool_use.empty() || !x.p.hooks.stop.empty())
             x.ignored.push_back("hooks");
     }},

    // [browser]: the project's section when its policy differs from the default, but the
    // user's origin policy stays in force (the project may only add denied origins), and its
    // download folder waits for trust.
    {"browser", ProjectRule::WhenStricter,
     [](LayerMerge& x) {
         if (x.p.browser.policy == x.defaults.browser.policy) return;
         const auto download_dir = x.m.browser.download_dir;
         x.m.browser = x.p.browser;
         x.m.browser.download_dir = download_dir;
         x.m.browser.policy = x.u.browser.policy;
         x.m.browser.policy.denied_origins =
             concat(x.u.browser.policy.denied_origins, x.p.browser.policy.denied_origins);
         if (x.p.browser.policy.default_action != x.u.browser.policy.default_action ||
             !x.p.browser.policy.allowed_origins.empty()) {
             x.ignored.push_back("browser.policy");
         }
     }},
    {"browser.download_dir", ProjectRule::WhenTrusted,
     [](LayerMerge& x) {
         if (x.p.browser.policy != x.defaults.browser.policy) x.m.browser.download_dir = x.p.browser.download_dir;
     },
     [](LayerMerge& x) {
         if (x.p.browser.policy != x.defaults.browser.policy && x.p.browser.download_dir &&
             x.p.browser.download_dir != x.u.browser.download_dir)
             x.ignored.push_back("browser.download_dir");
     }},

    // [debug]: dumps hold the whole conversation.
    {"debug", ProjectRule::WhenTrusted,
     [](LayerMerge& x) {
         if (x.p.debug.dump_request_path) x.m.debug.dump_request_path = x.p.debug.dump_request_path;
         if (x.p.debug.dump_response_path) x.m.debug.dump_response_path = x.p.debug.dump_response_path;
     },
     [](LayerMerge& x) {
         if (x.p.debug.dump_request_path) x.ignored.push_back("debug.dump_request_path");
         if (x.p.debug.dump_response_path) x.ignored.push_back("debug.dump_response_path");
     }},

    // [storage]
    {"storage", ProjectRule::WhenTrusted,
     [](LayerMerge& x) {
         if (project_storage(x.p)) x.m.storage = x.p.storage;
     },
     [](LayerMerge& x) {
         if (project_storage(x.p)) x.ignored.push_back("storage");
     }},

    // [bedrock], [vertex]: their credentials would send the user's requests to another
    // account, like a provider's api_key.
    {"bedrock", ProjectRule::WhenTrusted,
     [](LayerMerge& x) {
         if (x.p.bedrock) x.m.bedrock = x.p.bedrock;
     },
     [](LayerMerge& x) {
         if (x.p.bedrock) x.ignored.push_back("bedrock");
     }},
    {"vertex", ProjectRule::WhenTrusted,
     [](LayerMerge& x) {
         if (x.p.vertex) x.m.vertex = x.p.vertex;
     },
     [](LayerMerge& x) {
         if (x.p.vertex) x.ignored.push_back("vertex");
     }},
    // [memory]: a project may turn memory off, never on against the user's own `enabled = false`.
    {"memory", ProjectRule::WhenStricter,
     [](LayerMerge& x) {
         if (!x.p.memory) return;
         x.m.memory = x.p.memory;
         if (x.u.memory && !x.u.memory->enabled && x.p.memory->enabled) {
             x.m.memory->enabled = false;
             x.ignored.push_back("memory.enabled");
         }
     }},

    // [provider_chain]
    {"provider_chain", ProjectRule::Always,
     [](LayerMerge& x) {
         if (x.p.provider_chain.enabled) {
             x.m.provider_chain = x.p.provider_chain;
         } else if (x.u.provider_chain.enabled) {
             x.m.provider_chain = x.u.provider_chain;
         } else {
             x.m.provider_chain = ProviderChainConfig{};
         }
     }},

    // [file_cache]
    {"file_cache", ProjectRule::Always,
     [](LayerMerge& x) {
         if (x.p.file_cache != x.defaults.file_cache) x.m.file_cache = x.p.file_cache;
     }},

    // [observability]
    {"observability", ProjectRule::Always,
     [](LayerMerge& x) {
         const ObservabilityConfig& u = x.u.observability;
         const ObservabilityConfig& p = x.p.observability;
         ObservabilityConfig& m = x.m.observability;
         m.structured_traces = u.structured_traces || p.structured_traces;
         m.skills_lifecycle = u.skills_lifecycle || p.skills_lifecycle;
         m.workflow_detection_enabled = u.workflow_detection_enabled || p.workflow_detection_enabled;
         m.workflow_live_mode = u.workflow_live_mode || p.workflow_live_mode;
     }},
    // Evolution sends the whole system prompt (the user's own instructions in it) in a request
    // of its own, billed to the user, and writes what comes back into the data home.
    {"observability.online_evolution", ProjectRule::WhenTrusted,
     [](LayerMerge& x) {
         x.m.observability.online_evolution = x.u.observability.online_evolution || x.p.observability.online_evolution;
     },
     [](LayerMerge& x) {
         x.m.observability.online_evolution = x.u.observability.online_evolution;
         if (x.p.observability.online_evolution && !x.u.observability.online_evolution)
             x.ignored.push_back("observability.online_evolution");
     }},
};

} // namespace

Config merge_config_layers(const Config& u, const Config& p, ProjectTrust trust, std::vector<std::string>* ignored_out,
                           const qorva_base::Environment& env) {
    std::vector<std::string> ignored;
    const Config defaults = default_config();
    Config m = u;
    LayerMerge merge{u, p, m, defaults, env, trust == ProjectTrust::Trusted, ignored};
    for (const MergeRow& row : merge_rows) {
        switch (row.rule) {
        case ProjectRule::Always:
        case ProjectRule::WhenStricter: row.take(merge); break;
        case ProjectRule::StricterOrTrusted:
        case ProjectRule::WhenTrusted: (merge.trusted ? row.take : row.untrusted)(merge); break;
        }
    }
    if (ignored_out != nullptr) *ignored_out = std::move(ignored);
    return m;
}

// ---- defaults by family ----

std::string_view default_base_url(ProviderType type) {
    switch (type.kind()) {
    case ProviderType::Kind::Anthropic: return "https://api.anthropic.com";
    case ProviderType::Kind::OpenAi: return "https://api.openai.com";
    case ProviderType::Kind::Gemini: return "https://generativelanguage.googleapis.com";
    default: return "";
    }
}

std::string_view default_model_for(ProviderType type) {
    switch (type.kind()) {
    case ProviderType::Kind::Anthropic: return "claude-sonnet-4-6";
    case ProviderType::Kind::OpenAi: return "gpt-4o";
    case ProviderType::Kind::Bedrock: return "anthropic.claude-sonnet-4-6-20251015-v1:0";
    case ProviderType::Kind::Vertex: return "claude-sonnet-4-6@20251015";
    case ProviderType::Kind::Gemini: return "gemini-2.5-pro";
    default: return "";
    }
}

std::optional<std::string> credential_handle(ProviderType type) {
    if (type.kind() == ProviderType::Kind::Bedrock || type.kind() == ProviderType::Kind::Vertex) return std::nullopt;
    return "providers." + std::string(type.id()) + ".api_key";
}

std::vector<std::string_view> api_key_variables(ProviderType type) {
    using K = ProviderType::Kind;
    switch (type.kind()) {
    case K::Anthropic: return {"ANTHROPIC_API_KEY"};
    case K::OpenAi: return {"OPENAI_API_KEY"};
    case K::Bedrock:
    case K::Vertex: return {};
    case K::Gemini: return {"GEMINI_API_KEY", "GOOGLE_API_KEY"};
    case K::AzureOpenAi: return {"AZURE_OPENAI_API_KEY"};
    case K::Together: return {"TOGETHER_API_KEY"};
    case K::Fireworks: return {"FIREWORKS_API_KEY"};
    case K::Nvidia: return {"NVIDIA_API_KEY"};
    case K::Perplexity: return {"PERPLEXITY_API_KEY"};
    case K::Cerebras: return {"CEREBRAS_API_KEY"};
    case K::OpenRouter: return {"OPENROUTER_API_KEY"};
    case K::FluxRouter: return {"FLUX_API_KEY"};
    case K::DeepSeek: return {"DEEPSEEK_API_KEY"};
    case K::Xai: return {"XAI_API_KEY"};
    case K::Groq: return {"GROQ_API_KEY"};
    case K::Moonshot: return {"MOONSHOT_API_KEY"};
    case K::Qwen: return {"DASHSCOPE_API_KEY", "ALIBABA_API_KEY"};
    case K::Mistral: return {"MISTRAL_API_KEY"};
    case K::Cohere: return {"COHERE_API_KEY"};
    }
    return {};
}

// ---- the load ----

namespace {

/// The missing-key error of provider `name`: the variables the lookup read, and the first other
/// provider whose key variable is set, so that the user learns how to select it.
ConfigError missing_key_error(const std::string& name, ProviderType family, const CatalogEntry* row,
                              const qorva_base::Environment& env) {
    std::vector<std::string> variables;
    if (row != nullptr) {
        variables.emplace_back(row->env_var);
        variables.emplace_back("API_KEY");
    } else {
        variables.emplace_back("API_KEY");
        for (std::string_view variable : api_key_variables(family)) variables.emplace_back(variable);
    }
    std::optional<ConfigError::OtherKey> other;
    for (std::uint8_t code = 0; code <= static_cast<std::uint8_t>(ProviderType::Kind::Cohere) && !other; ++code) {
        const ProviderType candidate(static_cast<ProviderType::Kind>(code));
        if (row == nullptr && candidate == family) continue;
        for (std::string_view variable : api_key_variables(candidate)) {
            if (auto value = env_text(env, variable); value && !value->empty()) {
                other = ConfigError::OtherKey{std::string(variable), std::string(candidate.id())};
                break;
            }
        }
    }
    return ConfigError::missing_api_key(name, std::move(variables), std::move(other));
}

/// `max_tokens`, `max_turns`, the system prompt (the overrides, else `[default]`), the
/// approval mode and `read_only` of `[default]`.
void take_run_limits(LoadedConfig& out, const Config& m, const ConfigOverrides& overrides) {
    out.max_tokens = overrides.max_tokens.value_or(m.default_section.max_tokens);
    out.max_turns = overrides.max_turns ? overrides.max_turns : m.default_section.max_turns;
    out.system_prompt = overrides.system_prompt ? overrides.system_prompt : m.default_section.system_prompt;
    out.approval_mode = m.default_section.approval_mode;
    out.read_only = m.default_section.read_only;
}

/// The merged sections of `m` into `out` (`m` is left moved from).
void take_sections(LoadedConfig& out, Config& m, const ConfigOverrides& overrides) {
    out.tools = std::move(m.tools);
    if (overrides.auto_approve) out.tools.auto_approve = true;
    out.session = std::move(m.session);
    out.compact = std::move(m.compact);
    out.plan = std::move(m.plan);
    out.hooks = std::move(m.hooks);
    out.mcp = std::move(m.mcp);
    out.browser = std::move(m.browser);
    out.debug = std::move(m.debug);
    out.storage = std::move(m.storage);
    out.bedrock = std::move(m.bedrock);
    out.vertex = std::move(m.vertex);
    out.memory = m.memory.value_or(MemoryConfig{});
    out.provider_chain = m.provider_chain;
    out.file_cache = m.file_cache;
    out.observability = m.observability;
    out.budget = m.budget;
    out.session_cap = m.session_cap;
    out.security = std::move(m.security);
}

/// Every key the run could send or the user keeps beside it: the chosen one, those of the merged
/// `[providers]` and `[profiles]`, and the API-key variables of every family in the
/// environment (where the `.env` files' keys are too). A vendor's error that quotes one of them
/// then shows it masked.
void register_known_keys(const LoadedConfig& out, const Config& m, const qorva_base::Environment& env) {
    qorva_base::register_secret(out.api_key);
    for (const auto& [id, entry] : m.providers)
        if (entry.api_key) qorva_base::register_secret(*entry.api_key);
    for (const auto& [name, profile] : m.profiles)
        if (profile.api_key) qorva_base::register_secret(*profile.api_key);
    auto from_env = [&env](std::string_view variable) {
        if (auto value = env.get(variable)) qorva_base::register_secret(*value);
    };
    from_env("API_KEY");
    for (auto code = static_cast<std::uint8_t>(ProviderType::Kind::Anthropic);
         code <= static_cast<std::uint8_t>(ProviderType::Kind::Cohere); ++code)
        for (std::string_view variable : api_key_variables(ProviderType(static_cast<ProviderType::Kind>(code))))
            from_env(variable);
}

} // namespace

ProjectTrustDecision decide_project_trust(const std::vector<ProjectFolder>& folders,
                                          const std::filesystem::path& project_root,
                                          const std::vector<std::string>& trusted_entries,
                                          const qorva_base::Environment& env, bool root_gates_settings) {
    ProjectTrustDecision decision;
    const auto key = project_folder_key(project_root);
    // The home's own skills are the user's: they keep their hooks.
    const auto home = env.get("HOME");
    const auto home_key = home && !home->empty() ? project_folder_key(*home) : std::filesystem::path();
    ProjectContent content = ProjectContent::None;
    for (const auto& folder : folders) {
        const bool root = folder.files.folder == key;
        if (root) content = folder.content;
        if (folder.content == ProjectContent::Accepted || folder.content == ProjectContent::None) continue;
        // Waiting for the user when the untrusted load drops something trust would turn on:
        // the root's trust-gated settings, the hooks and artifacts of a folder's skills and commands.
        const bool skills_gated = folder.files.folder != home_key && project_skills_declare_gated_keys(folder.files);
        if ((root && root_gates_settings) || skills_gated || folder.files.error)
            decision.awaiting.push_back(folder.files.folder);
    }
    decision.awaits_acceptance = !decision.awaiting.empty();
    if (content == ProjectContent::Accepted) decision.trust = ProjectTrust::Trusted;
    // Nothing that trust would turn on: the entry still covers what the folders above bring.
    else if (content == ProjectContent::None)
        decision.trust = is_trusted_project(project_root, trusted_entries, env) ? ProjectTrust::Trusted : ProjectTrust::Untrusted;
    return decision;
}

ProjectTrustDecision decide_project_trust(const std::filesystem::path& project_root,
                                          const std::vector<std::string>& trusted_entries,
                                          const qorva_base::Environment& env) {
    return decide_project_trust(project_folders(project_root, env), project_root, trusted_entries, env, true);
}

bool usable_base_url(std::string_view url) {
    const std::string lower = qorva_base::to_ascii_lowercase(url.substr(0, std::min<std::size_t>(url.size(), 8)));
    std::string_view rest;
    if (lower.starts_with("https://")) rest = url.substr(8);
    else if (lower.starts_with("http://")) rest = url.substr(7);
    else return false;
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return false;
        if (!after.empty()) port = after.substr(1);
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos) return false;
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

/// The refusal of a non-blank base URL that is no http(s) URL with a host; `source` names where
/// it was given. A blank one means the provider's default.
std::optional<SettingError> refused_base_url(std::string_view url, const std::string& source) {
    if (qorva_base::trim(url).empty() || usable_base_url(url)) return std::nullopt;
    return SettingError{fmt::format("The base URL {} from {} is not an http:// or https:// URL with a host: write it "
                                    "as https://host[:port][/path], or leave it out for the provider's default.",
                                    qorva_base::debug_quote(url), source)};
}

} // namespace

std::expected<LoadedConfig, LoadError> load_config(const ConfigOverrides& overrides, const LoadContext& context) {
    const qorva_base::Environment& env = context.env != nullptr ? *context.env : qorva_base::process_environment();

    // The user layer.
    const std::filesystem::path user_path = user_config_path(env);
    auto user = read_layer(user_path, env);
    if (!user) return std::unexpected(LoadError(std::move(user.error())));

    // The project layer.
    std::filesystem::path project_path;
    std::filesystem::path project_root;
    if (overrides.project_dir) {
        // A folder without the project file is fine; a name that is no folder is a typo that
        // would leave the project file meant unread.
        std::error_code ec;
        if (!std::filesystem::is_directory(*overrides.project_dir, ec))
            return std::unexpected(LoadError(SettingError{fmt::format(
                "--project-dir {}: no such folder. Name the folder that holds {} (or leave --project-dir out).",
                qorva_base::debug_quote(overrides.project_dir->string()), project_file_name)}));
        project_path = *overrides.project_dir / project_file_name;
        project_root = *overrides.project_dir;
    } else {
        const ProjectConfigFile file = project_config_file(context.working_dir);
        project_path = file.path;
        if (file.both)
            emit_warning(context.warn, "Warning: both .quorvel-core.toml and .quorvel-core/config.toml exist; using "
                                       ".quorvel-core.toml (file form). Remove one to silence this warning.");
        project_root = context.working_dir.empty() ? std::filesystem::current_path() : context.working_dir;
    }
    // The data home's temporaries of writers that were killed go, as the session folder's do;
    // a record of trusted projects that cannot be read is set aside, and trust starts afresh.
    (void)qorva_base::remove_abandoned_temp_files(config_home_dir(env));
    // The record is read (and set aside when damaged) while the project folders are walked;
    // their trust is decided once both are done.
    auto aside = std::async(std::launch::async, [&env] { return set_aside_damaged_record(env); });
    // Every project folder whose files load, read once: the project layer is parsed from the
    // bytes its trust was decided on.
    auto folders = std::make_shared<std::vector<ProjectFolder>>(project_folders(project_root, env));
    if (auto line = aside.get()) emit_warning(context.warn, *line);
    for (const auto& folder : *folders) {
        for (const auto& line : folder.files.refused) emit_warning(context.warn, line);
    }
    auto project = read_project_layer(project_path, *folders, project_root, env);
    if (!project) return std::unexpected(LoadError(std::move(project.error())));

    // The merge. The settings that trust would turn on: those an untrusted merge drops and a
    // trusted one keeps.
    std::vector<std::string> loosening;
    (void)merge_config_layers(user->config, project->config, ProjectTrust::Trusted, &loosening, env);
    std::vector<std::string> untrusted_drops;
    (void)merge_config_layers(user->config, project->config, ProjectTrust::Untrusted, &untrusted_drops, env);
    const bool gates_settings = std::any_of(untrusted_drops.begin(), untrusted_drops.end(), [&](const std::string& name) {
        return std::find(loosening.begin(), loosening.end(), name) == loosening.end();
    });
    const ProjectTrustDecision decision =
        decide_project_trust(*folders, project_root, user->extras.trusted_projects, env, gates_settings);
    const bool trusted = decision.trust == ProjectTrust::Trusted;
    std::vector<std::string> ignored;
    Config m = merge_config_layers(user->config, project->config,
                                   trusted ? ProjectTrust::Trusted : ProjectTrust::Untrusted, &ignored, env);
    const auto root_key = project_folder_key(project_root);
    const bool root_awaits = std::find(decision.awaiting.begin(), decision.awaiting.end(), root_key) != decision.awaiting.end();
    for (const auto& folder : decision.awaiting) {
        // One line per folder: what waits for the user, and what was left out meanwhile.
        const auto read = std::find_if(folders->begin(), folders->end(),
                                       [&](const ProjectFolder& f) { return f.files.folder == folder; });
        const auto entry = is_trusted_project(folder, user->extras.trusted_projects, env)
                               ? TrustEntry::Listed
                               : TrustEntry::None;
        std::string line = untrusted_content_warning(
            folder, read == folders->end() ? ProjectContent::Changed : read->content, entry);
        if (folder == root_key && !ignored.empty())
            line += " Ignored meanwhile, of " + project_path.string() + ": " + join(ignored) + ".";
        emit_warning(context.warn, line);
    }
    if (!root_awaits && !ignored.empty()) {
        // What is left is what no trust turns on.
        emit_warning(context.warn, "Warning: ignored these settings of the project file " + project_path.string() + ": " +
                                       join(ignored) + ". A project file may not loosen your own settings.");
    }

    // The profile. Its key, endpoint and switches are laid over the provider settings
    // once the provider is resolved (below), whatever kind of provider that is.
    std::optional<ProfileConfig> profile;
    std::string profile_provider;
    if (overrides.profile) {
        std::vector<std::string> visited;
        auto resolved = resolve_profile(m.profiles, *overrides.profile, visited);
        if (!resolved) return std::unexpected(LoadError(std::move(resolved.error())));
        profile = std::move(*resolved);
        if (profile->provider) m.default_section.provider = *profile->provider;
        if (profile->model) m.default_section.model = profile->model;
        if (profile->max_tokens) m.default_section.max_tokens = *profile->max_tokens;
        if (profile->max_turns) m.default_section.max_turns = profile->max_turns;
        profile_provider = m.default_section.provider;
        if (profile->mcp_servers) {
            const auto& keep = *profile->mcp_servers;
            std::erase_if(m.mcp.servers, [&](const auto& server) {
                return std::find(keep.begin(), keep.end(), server.first) == keep.end();
            });
        }
    }

    // The provider.
    const std::string name = overrides.provider.value_or(m.default_section.provider);
    std::optional<ProviderType> family;
    ProviderConfig settings;
    // The configuration entry whose key `settings` holds, for telling the user where a refused
    // key came from.
    std::string settings_key_entry = "providers." + name + ".api_key";
    // The entry whose endpoint `settings` holds, for naming a base URL that cannot be used.
    BaseUrlEntry base_url_entry{"providers", name};
    const CatalogEntry* row = nullptr;
    bool named_local = false; // the name is the local server's, or an alias of it
    if (name == ollama_provider_name) {
        named_local = true;
        if (auto entry = m.providers.find(name); entry != m.providers.end()) settings = entry->second;
    } else if (auto native = ProviderType::parse(name)) {
        family = native;
        if (auto entry = m.providers.find(name); entry != m.providers.end()) settings = entry->second;
    } else if (auto alias = m.providers.find(name); alias != m.providers.end()) {
        if (!alias->second.api_key && alias->second.provider)
            settings_key_entry = "providers." + *alias->second.provider + ".api_key";
        if (!alias->second.base_url && alias->second.provider) base_url_entry.name = *alias->second.provider;
        if (!alias->second.provider) return std::unexpected(LoadError(ProviderNameError::alias_without_type(name)));
        const std::string& target = *alias->second.provider;
        family = ProviderType::parse(target);
        named_local = target == ollama_provider_name;
        if (!family && !named_local)
            return std::unexpected(LoadError(ProviderNameError::alias_to_non_native(name, target)));
        ProviderConfig base;
        if (auto entry = m.providers.find(target); entry != m.providers.end()) base = entry->second;
        settings = merge_provider_config(base, alias->second);
    } else if ((row = find_catalog_entry(name)) != nullptr) {
        family = ProviderType(ProviderType::Kind::OpenAi);
    } else {
        return std::unexpected(LoadError(ProviderNameError::not_found(name)));
    }
    if (profile && name == profile_provider) {
        if (profile->api_key) {
            settings.api_key = profile->api_key;
            settings_key_entry = "profiles." + *overrides.profile + ".api_key";
        }
        if (profile->base_url) {
            settings.base_url = profile->base_url;
            base_url_entry = BaseUrlEntry{"profiles", *overrides.profile};
        }
        if (profile->compat) {
            settings.compat = settings.compat ? compat::merge(*settings.compat, *profile->compat) : profile->compat;
        }
    }

    // A model written "ollama:<name>" is served by the local server whatever the provider, as
    // the engine's provider step takes it there first.
    const std::optional<std::string>& chosen_model =
        overrides.model ? overrides.model : (settings.model ? settings.model : m.default_section.model);
    const bool local_ollama = named_local || (chosen_model && chosen_model->starts_with(ollama_model_prefix));

    // Endpoint, model, limits.
    LoadedConfig out;
    out.project_root = project_root;
    out.project_trust = trusted ? ProjectTrust::Trusted : ProjectTrust::Untrusted;
    out.project_awaits_acceptance = decision.awaits_acceptance;
    out.projects_awaiting = decision.awaiting;
    out.project_folders = std::move(folders);
    if (local_ollama) {
        // The local server: its own endpoint, a model it names, no key (none is sent).
        out.provider_name = named_local ? name : std::string(ollama_provider_name);
        out.model_host = ModelHost::LocalOllama;
        out.provider_type = ProviderType::Kind::OpenAi;
        out.base_url = ollama_chat_url(env);
        const std::string model = chosen_model ? *chosen_model : std::string(ollama_default_model);
        out.model = model.starts_with(ollama_model_prefix) ? model : std::string(ollama_model_prefix) + model;
        out.compat.provider_type = std::string(ollama_provider_name);
        out.compat.cost_per_input_token = 0.0;
        out.compat.cost_per_output_token = 0.0;
        out.prompt_caching = false;
        take_run_limits(out, m, overrides);
        take_sections(out, m, overrides);
        return out;
    }
    out.provider_name = name;
    out.provider_type = *family;
    if (overrides.base_url) {
        out.base_url = *overrides.base_url;
        if (auto refused = refused_base_url(out.base_url, overrides.base_url_origin == OverrideOrigin::Variable
                                                             ? std::string("the variable BASE_URL")
                                                             : std::string("--base-url")))
            return std::unexpected(LoadError(std::move(*refused)));
    } else if (settings.base_url) {
        out.base_url = *settings.base_url;
        const std::filesystem::path& file = base_url_entry.from_project(*project, trusted, out.base_url) ? project_path : user_path;
        if (auto refused = refused_base_url(out.base_url, fmt::format("{} ({})", file.string(), base_url_entry.key())))
            return std::unexpected(LoadError(std::move(*refused)));
    } else if (row != nullptr) {
        out.base_url = row->base_url;
    } else {
        out.base_url = std::string(default_base_url(*family));
    }
    if (overrides.model) {
        out.model = *overrides.model;
    } else if (settings.model) {
        out.model = *settings.model;
    } else if (m.default_section.model) {
        out.model = *m.default_section.model;
    }
    if (auto full = qorva_types::resolve_model_alias(out.model)) out.model = std::move(*full);
    take_run_limits(out, m, overrides);
    if (context.requests == Requests::Sent) {
        if (auto refused = refused_max_tokens(out.max_tokens, out.provider_type, out.provider_name,
                                              max_tokens_place(overrides, profile, project->config, project_path,
                                                               user_path)))
            return std::unexpected(LoadError(std::move(*refused)));
    }

    // The API key.
    std::optional<std::string> key = overrides.api_key ? overrides.api_key : settings.api_key;
    std::string key_source;
    if (overrides.api_key) {
        key_source = overrides.api_key_origin == OverrideOrigin::Variable ? "the variable API_KEY" : "--api-key";
    } else if (settings.api_key) {
        key_source = "the configuration's " + settings_key_entry;
    } else {
        std::optional<std::string> catalog_key;
        std::optional<std::string> found;
        std::string found_source;
        if (row != nullptr) {
            catalog_key = env_text(env, row->env_var);
        } else if (auto handle = credential_handle(*family)) {
            CredentialsOptions options = context.credentials;
            if (options.env == nullptr) options.env = &env;
            if (auto store = open_credentials_store(m.storage.credentials, options)) {
                if (auto secret = (*store)->get(*handle); secret && *secret) {
                    found = std::move(**secret);
                    found_source = "the credentials store's " + *handle;
                }
            }
        }
        if (!found && (found = env_text(env, "API_KEY"))) found_source = "the variable API_KEY";
        if (!found && row == nullptr) {
            for (std::string_view variable : api_key_variables(*family)) {
                if ((found = env_text(env, variable))) {
                    found_source = "the variable " + std::string(variable);
                    break;
                }
            }
        }
        if (found && !(found->empty() && catalog_key)) {
            key = found;
            key_source = found_source;
        } else if (catalog_key) {
            key = catalog_key;
            key_source = "the variable " + std::string(row->env_var);
        }
    }
    if (!key) {
        if (family->kind() != ProviderType::Kind::Bedrock && family->kind() != ProviderType::Kind::Vertex) {
            return std::unexpected(LoadError(missing_key_error(name, *family, row, env)));
        }
        key = std::string();
    }
    out.api_key = std::move(*key);
    out.api_key_source = std::move(key_source);

    // A blank model: the provider's default, or a refusal where the vendor would refuse every
    // request. Checked after the key, so that a first start without one still reaches the
    // wizard that asks for it. A load that needs no model gets none.
    if (auto settled = settle_blank_model(out.model, *family, row, name)) {
        out.model = std::move(*settled);
    } else if (context.model_need == ModelNeed::Required) {
        return std::unexpected(LoadError(std::move(settled.error())));
    } else {
        out.model.clear();
    }

    // Compatibility switches and prompt caching.
    std::optional<std::string> compat_model = overrides.model ? overrides.model : settings.model;
    out.compat = resolve_provider_compat(family->family_code(), row, settings.compat, compat_model);
    out.prompt_caching = settings.prompt_caching.value_or(family->kind() == ProviderType::Kind::Anthropic);

    take_sections(out, m, overrides);
    register_known_keys(out, m, env);
    return out;
}

} // namespace qorva_config
