// Declarations of the flat sections: default, security, tools, session, plan, file cache,
// compact, debug, observability, provider chain, budget, bedrock and vertex.

#include <qorva_config/sections/budget.hpp>
#include <qorva_config/sections/cloud.hpp>
#include <qorva_config/sections/compact.hpp>
#include <qorva_config/sections/default.hpp>
#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_config/sections/security.hpp>
#include <qorva_config/sections/session.hpp>
#include <qorva_config/sections/tools.hpp>

#include <qorva_config/toml/codecs.hpp>

namespace qorva_config {

namespace {


const std::vector<std::string>& approval_mode_names() {
    static const std::vector<std::string> names{"default", "auto-edit", "force"};
    return names;
}

/// `max_sessions`: a count of at least one. Zero would make every save delete every session
/// the store keeps, so it is refused where it is written, like any other bad value.
struct SessionCountCodec {
    [[nodiscard]] qorva_json::Status read(qorva_json::Source& source, std::uint64_t& out) const {
        auto status = usize.read(source, out);
        if (!status) return status;
        if (out == 0)
            return std::unexpected(source.data_error(
                "invalid value: integer `0`, expected a number of sessions to keep of at least 1"));
        return {};
    }
    void write(qorva_json::Writer& writer, std::uint64_t value) const { usize.write(writer, value); }
};

const std::vector<std::string>& compaction_mode_names() {
    static const std::vector<std::string> names{"off", "safe", "full"};
    return names;
}

} // namespace

std::string_view spelling(ApprovalMode mode) { return approval_mode_names()[static_cast<std::size_t>(mode)]; }

std::string_view spelling(CompactionMode mode) {
    return compaction_mode_names()[static_cast<std::size_t>(mode)];
}

std::vector<std::string> default_allow_list() {
    return {"Read",       "Grep",       "Glob",  "web",           "WebFetch",
            "vision_analyze", "transcribe_audio", "ToolSearch", "Skill", "quorvel_status",
            "quorvel_telemetry_query"};
}

std::vector<std::string> default_compactable_tools() {
    return {"Read", "Bash", "Grep", "Glob", "Write", "Edit"};
}

const qorva_json::Record<DefaultConfig>& DefaultConfig::record() {
    static const auto r = qorva_json::Record<DefaultConfig>("DefaultConfig")
                              .defaulted("provider", &DefaultConfig::provider)
                              .optional("model", &DefaultConfig::model)
                              .defaulted("max_tokens", &DefaultConfig::max_tokens)
                              .defaulted("max_turns", &DefaultConfig::max_turns, OptionalCodec<UnsignedCodec>{usize})
                              .defaulted("approval_mode", &DefaultConfig::approval_mode)
                              .optional("system_prompt", &DefaultConfig::system_prompt)
                              .defaulted("user", &DefaultConfig::user)
                              .defaulted("read_only", &DefaultConfig::read_only);
    return r;
}

const qorva_json::Record<SecurityConfig>& SecurityConfig::record() {
    static const auto r = qorva_json::Record<SecurityConfig>("SecurityConfig")
                              .defaulted("enabled", &SecurityConfig::enabled)
                              .defaulted("egress_allow", &SecurityConfig::egress_allow);
    return r;
}

const qorva_json::Record<SkillsPermissionConfig>& SkillsPermissionConfig::record() {
    static const auto r = qorva_json::Record<SkillsPermissionConfig>("SkillsPermissionConfig")
                              .defaulted("deny", &SkillsPermissionConfig::deny)
                              .defaulted("allow", &SkillsPermissionConfig::allow);
    return r;
}

const qorva_json::Record<ToolsConfig>& ToolsConfig::record() {
    static const auto r = qorva_json::Record<ToolsConfig>("ToolsConfig")
                              .defaulted("auto_approve", &ToolsConfig::auto_approve)
                              .defaulted("allow_list", &ToolsConfig::allow_list)
                              .defaulted("skills", &ToolsConfig::skills)
                              .defaulted("verify_edits", &ToolsConfig::verify_edits);
    return r;
}

const qorva_json::Record<SessionConfig>& SessionConfig::record() {
    static const auto r = qorva_json::Record<SessionConfig>("SessionConfig")
                              .defaulted("enabled", &SessionConfig::enabled)
                              .defaulted("directory", &SessionConfig::directory)
                              .defaulted("max_sessions", &SessionConfig::max_sessions, SessionCountCodec{});
    return r;
}

const qorva_json::Record<PlanConfig>& PlanConfig::record() {
    static const auto r = qorva_json::Record<PlanConfig>("PlanConfig")
                              .defaulted("enabled", &PlanConfig::enabled)
                              .defaulted("plan_directory", &PlanConfig::plan_directory)
                              .defaulted("plan_first", &PlanConfig::plan_first);
    return r;
}

const qorva_json::Record<FileCacheConfig>& FileCacheConfig::record() {
    static const auto r = qorva_json::Record<FileCacheConfig>("FileCacheConfig")
                              .defaulted("max_entries", &FileCacheConfig::max_entries, usize)
                              .defaulted("max_size_bytes", &FileCacheConfig::max_size_bytes, usize)
                              .defaulted("enabled", &FileCacheConfig::enabled);
    return r;
}

const qorva_json::Record<CompactConfig>& CompactConfig::record() {
    static const auto r = qorva_json::Record<CompactConfig>("CompactConfig")
                              .defaulted("context_window", &CompactConfig::context_window, usize)
                              .defaulted("output_reserve", &CompactConfig::output_reserve, usize)
                              .defaulted("autocompact_buffer", &CompactConfig::autocompact_buffer, usize)
                              .defaulted("emergency_buffer", &CompactConfig::emergency_buffer, usize)
                              .defaulted("max_failures", &CompactConfig::max_failures)
                              .defaulted("micro_keep_recent", &CompactConfig::micro_keep_recent, usize)
                              .defaulted("micro_gap_seconds", &CompactConfig::micro_gap_seconds)
                              .defaulted("compactable_tools", &CompactConfig::compactable_tools)
                              .defaulted("enabled", &CompactConfig::enabled)
                              .defaulted("cache_diagnostics", &CompactConfig::cache_diagnostics)
                              .defaulted("compaction", &CompactConfig::compaction)
                              .defaulted("toon", &CompactConfig::toon);
    return r;
}

const qorva_json::Record<DebugConfig>& DebugConfig::record() {
    static const auto r = qorva_json::Record<DebugConfig>("DebugConfig")
                              .defaulted("dump_request_path", &DebugConfig::dump_request_path)
                              .defaulted("dump_response_path", &DebugConfig::dump_response_path);
    return r;
}

const qorva_json::Record<ObservabilityConfig>& ObservabilityConfig::record() {
    static const auto r =
        qorva_json::Record<ObservabilityConfig>("ObservabilityConfig")
            .defaulted("structured_traces", &ObservabilityConfig::structured_traces)
            .defaulted("skills_lifecycle", &ObservabilityConfig::skills_lifecycle)
            .defaulted("online_evolution", &ObservabilityConfig::online_evolution)
            .defaulted("workflow_detection_enabled", &ObservabilityConfig::workflow_detection_enabled)
            .defaulted("workflow_live_mode", &ObservabilityConfig::workflow_live_mode);
    return r;
}

const qorva_json::Record<ProviderChainConfig>& ProviderChainConfig::record() {
    static const auto r =
        qorva_json::Record<ProviderChainConfig>("ProviderChainConfig")
            .defaulted("enabled", &ProviderChainConfig::enabled)
            .defaulted("failure_threshold", &ProviderChainConfig::failure_threshold)
            .defaulted("recovery_timeout_secs", &ProviderChainConfig::recovery_timeout_secs);
    return r;
}

const qorva_json::Record<BudgetConfig>& BudgetConfig::record() {
    static const auto r = qorva_json::Record<BudgetConfig>("BudgetConfig")
                              .optional("max_wall_time_secs", &BudgetConfig::max_wall_time_secs)
                              .optional("max_tool_runtime_secs", &BudgetConfig::max_tool_runtime_secs)
                              .optional("max_processes", &BudgetConfig::max_processes, usize)
                              .optional("max_agent_depth", &BudgetConfig::max_agent_depth, usize)
                              .optional("max_tokens_in", &BudgetConfig::max_tokens_in)
                              .optional("max_tokens_out", &BudgetConfig::max_tokens_out)
                              .optional("max_cost_usd", &BudgetConfig::max_cost_usd);
    return r;
}

const qorva_json::Record<BedrockConfig>& BedrockConfig::record() {
    static const auto r = qorva_json::Record<BedrockConfig>("BedrockConfig")
                              .optional("region", &BedrockConfig::region)
                              .optional("access_key_id", &BedrockConfig::access_key_id)
                              .optional("secret_access_key", &BedrockConfig::secret_access_key)
                              .optional("session_token", &BedrockConfig::session_token)
                              .optional("profile", &BedrockConfig::profile);
    return r;
}

const qorva_json::Record<VertexConfig>& VertexConfig::record() {
    static const auto r = qorva_json::Record<VertexConfig>("VertexConfig")
                              .optional("project_id", &VertexConfig::project_id)
                              .optional("region", &VertexConfig::region)
                              .optional("credentials_file", &VertexConfig::credentials_file)
                              .optional("service_account_json", &VertexConfig::service_account_json);
    return r;
}

} // namespace qorva_config

// The mode is also read in the spelling of the host protocol and the settings panel,
// "auto_edit"; it is always written as "auto-edit".
qorva_json::Status qorva_json::Codec<qorva_config::ApprovalMode>::read(qorva_json::Source& source,
                                                                       qorva_config::ApprovalMode& out) {
    static const std::vector<std::string> accepted{"default", "auto-edit", "force", "auto_edit"};
    auto index = ::qorva_config::read_toml_enum(source, accepted);
    if (!index) return std::unexpected(std::move(index.error()));
    out = *index == 3 ? qorva_config::ApprovalMode::AutoEdit : static_cast<qorva_config::ApprovalMode>(*index);
    return {};
}
void qorva_json::Codec<qorva_config::ApprovalMode>::write(qorva_json::Writer& writer,
                                                          const qorva_config::ApprovalMode& value) {
    writer.write_string(std::string(qorva_config::spelling(value)));
}
QORVA_CONFIG_ENUM_CODEC_DEFINE(qorva_config::CompactionMode, qorva_config::compaction_mode_names());
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::DefaultConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::SecurityConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::SkillsPermissionConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::ToolsConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::SessionConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::PlanConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::FileCacheConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::CompactConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::DebugConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::ObservabilityConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::ProviderChainConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::BudgetConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::BedrockConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::VertexConfig);
