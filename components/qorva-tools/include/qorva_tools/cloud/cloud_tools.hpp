#pragma once
// `gcloud`, `aws_cli` and `kubectl`: one read-only command of the Google Cloud, AWS or Kubernetes
// command line, checked against the tool's read-only list, built as an argument vector and run
// through `run_cloud_cli`.
//
//     qorva_tools::cloud::KubectlTool kubectl;
//     kubectl.execute({{"verb", "get"}, {"namespace", "dev"}, {"args", {"pods", "-o", "wide"}}});
//     // runs kubectl get --namespace dev pods -o wide; "Exit code: 0\nSTDOUT:\n…"
//
// Every call counts as read-only for approval, except the few read operations that hand out
// credentials (secret values, decrypted parameters, registry passwords, session tokens, cluster
// credentials): those ask for approval like a writing call.

#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/cloud/cloud_cli.hpp>
#include <qorva_tools/framework/tool_sets.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools::cloud {

/// What the three tools share: where runs get their backend and environment, and `execute` as
/// `execute_with_context` with a detached context.
class CloudCliTool : public CatalogTool {
public:
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const final;

protected:
    CloudCliTool(ToolKind kind, CloudCliSources sources);
    CloudCliTool(ToolKind kind, std::string description, CloudCliSources sources);
    [[nodiscard]] const CloudCliSources& sources() const { return m_sources; }

private:
    CloudCliSources m_sources;
};

// ---- gcloud ----

/// "list", "info", "describe", "version", "versions", or a verb beginning with "get-",
/// "describe-" or "list-"; compared trimmed and ASCII-lower-cased.
[[nodiscard]] bool is_read_only_gcloud_verb(std::string_view verb);
/// Nothing when the command may run; else the refusal text (empty verb, bad segment, bad verb,
/// not read-only, in that order).
[[nodiscard]] std::optional<std::string> check_gcloud_command(std::span<const std::string> group,
                                                              std::string_view verb);
/// gcloud, the segments, the verb as sent, `args`, then "--project=P" and "--format=F" when those
/// texts are not empty.
[[nodiscard]] std::vector<std::string> build_gcloud_argv(std::span<const std::string> group,
                                                         std::string_view verb,
                                                         std::span<const std::string> args,
                                                         const std::optional<std::string>& project,
                                                         const std::optional<std::string>& format);
/// False for a call that writes credentials out (`… get-credentials`).
[[nodiscard]] bool gcloud_call_is_read_only(const nlohmann::json& input);

class GcloudTool final : public CloudCliTool {
public:
    explicit GcloudTool(CloudCliSources sources = {});
    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] bool is_read_only(const nlohmann::json& input) const override;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    /// "gcloud", the group segments and the verb, trimmed.
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
};

// ---- aws ----

inline constexpr std::array<std::string_view, 7> aws_read_only_prefixes{
    "describe-", "list-", "get-", "head-", "lookup-", "search-", "batch-get-"};
inline constexpr std::array<std::string_view, 3> aws_read_only_operations{"ls", "scan", "query"};

/// Nothing when the operation (ASCII-lower-cased) is read-only; else the refusal message without
/// its "Refused: " prefix.
[[nodiscard]] std::optional<std::string> check_read_only_aws_operation(std::string_view operation);
/// aws, service, operation, `args`, then the "--region", "--profile" and "--output" pairs that are
/// given.
[[nodiscard]] std::vector<std::string> build_aws_argv(std::string_view service,
                                                      std::string_view operation,
                                                      std::span<const std::string> args,
                                                      const std::optional<std::string>& region,
                                                      const std::optional<std::string>& profile,
                                                      const std::optional<std::string>& output);
/// False for the read operations that return credentials: secretsmanager get-secret-value and
/// batch-get-secret-value, ssm get-parameter… with --with-decryption, ecr/ecr-public
/// get-login-password and get-authorization-token, codeartifact get-authorization-token, sts
/// get-session-token and get-federation-token.
[[nodiscard]] bool aws_call_is_read_only(const nlohmann::json& input);

class AwsCliTool final : public CloudCliTool {
public:
    explicit AwsCliTool(CloudCliSources sources = {});
    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] bool is_read_only(const nlohmann::json& input) const override;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    /// "aws " + service + " " + operation, as sent.
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
};

/// The description `aws_cli` is shown.
[[nodiscard]] std::string_view aws_cli_description();

// ---- kubectl ----

inline constexpr std::array<std::string_view, 8> kubectl_read_only_verbs{
    "get", "describe", "logs", "top", "version", "cluster-info", "api-resources", "explain"};

[[nodiscard]] bool is_read_only_kubectl_verb(std::string_view verb);
/// The trimmed verb when it may run; else the refusal text.
[[nodiscard]] std::expected<std::string, std::string> check_kubectl_verb(std::string_view verb);
/// kubectl, the verb, "--namespace" N and "--context" C when given, then `args`.
[[nodiscard]] std::vector<std::string> build_kubectl_argv(std::string_view verb,
                                                          std::span<const std::string> args,
                                                          const std::optional<std::string>& ns,
                                                          const std::optional<std::string>& context);
/// False for `get` of secrets ("secret", "secrets", "secret/NAME", a list naming secrets, a
/// `--raw` API path through secrets).
[[nodiscard]] bool kubectl_call_is_read_only(const nlohmann::json& input);

class KubectlTool final : public CloudCliTool {
public:
    explicit KubectlTool(CloudCliSources sources = {});
    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] bool is_read_only(const nlohmann::json& input) const override;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    /// "kubectl", the verb as sent (or "(missing verb)") and the string `args`.
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
};

/// Sets the factories of `gcloud`, `aws_cli` and `kubectl` (the process's sandbox and
/// environment).
void set_cloud_tool_factories(ToolFactories& factories);

} // namespace qorva_tools::cloud
