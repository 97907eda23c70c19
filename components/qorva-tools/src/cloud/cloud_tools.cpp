/*
 * Exposes gcloud, aws and kubectl as tools that accept JSON input and allow only listed kinds of
 * operation. Each execute_with_context reads its parameters, checks the operation, builds an
 * argument vector and passes it to run_with, which adds the environment, home directory and
 * backend before starting the program. A refused call returns before any of that happens. The
 * separate *_call_is_read_only functions classify a call without running it, and are stricter in
 * places: an operation may pass the execution check and still be classified as not read-only
 * because it reveals secrets or writes credentials.
 */
#include <qorva_tools/cloud/cloud_tools.hpp>

#include <qorva_base/error.hpp>
#include <qorva_base/text.hpp>
#include <qorva_sandbox/select.hpp>
#include <qorva_tools/services/service_tool.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace qorva_tools::cloud {
namespace {

using nlohmann::json;

// Shared by the tool's constructor and aws_cli_description, so both give the same wording.
constexpr std::string_view aws_description_text =
    "Run a read-only AWS CLI command. Form: aws <service> <operation> [args]. Only read "
    "operations are permitted: describe-*, list-*, get-*, head-*, lookup-*, search-*, "
    "batch-get-*, plus ls/scan/query. Mutating operations (create-*, delete-*, put-*, "
    "update-*, terminate-*, s3 rm, s3 sync, ...) are rejected. Examples: {service:'ec2', "
    "operation:'describe-instances'}, {service:'s3', operation:'ls'}, {service:'iam', "
    "operation:'get-user'}.";

json string_property(std::string_view description) {
    return json{{"type", "string"}, {"description", description}};
}

json string_array_property(std::string_view description) {
    return json{{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

json object_schema(json properties, std::initializer_list<std::string_view> required) {
    // Starting from an explicit array keeps "required" an array even when no name is given; a
    // default json value would be null.
    json names = json::array();
    for (auto name : required) names.push_back(name);
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", names}};
}

/// The member `key` when it is a string; null otherwise.
const std::string* string_member(const json& input, std::string_view key) {
    if (!input.is_object()) return nullptr;
    const auto found = input.find(key);
    if (found == input.end() || !found->is_string()) return nullptr;
    // The pointer refers to the string inside `input`, so it is valid only while that object lives
    // and the member is unchanged.
    return &found->get_ref<const std::string&>();
}

// Explicit ASCII ranges do not depend on the locale, and bytes of multi-byte characters fail them.
bool is_cli_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Empty text passes, because all_of holds for an empty range; callers test for emptiness
// themselves.
bool is_cli_word(std::string_view text) {
    return std::ranges::all_of(text, is_cli_word_char);
}

// A source that is set takes precedence; otherwise the backend is selected anew on each call.
// parent_env_of follows the same rule for the environment.
std::shared_ptr<const qorva_sandbox::SandboxBackend> backend_of(const CloudCliSources& sources) {
    if (sources.select_backend) return sources.select_backend();
    return qorva_sandbox::select_sandbox_backend();
}

qorva_sandbox::EnvPairs parent_env_of(const CloudCliSources& sources) {
    if (sources.parent_env) return sources.parent_env();
    return qorva_sandbox::process_env_pairs();
}

// Requires an absolute path because the state directories are built from it, and a relative one
// would depend on the working directory. With no usable HOME, the builders add no directory under
// home.
std::optional<std::filesystem::path> home_of(const qorva_sandbox::EnvPairs& env) {
    auto home = qorva_sandbox::find_env(env, "HOME");
    if (!home || home->empty() || !std::filesystem::path(*home).is_absolute()) return std::nullopt;
    return std::filesystem::path(*home);
}

/// Builds the run for `argv` from the parent environment and hands it to a fresh backend.
template <typename MakeRun>
ToolOutput run_with(const CloudCliSources& sources, std::vector<std::string> argv,
                    MakeRun make_run, const qorva_runtime::CancelToken& cancel) {
    // The environment is read once, so the variables for the program and the home directory come
    // from the same snapshot.
    const qorva_sandbox::EnvPairs parent = parent_env_of(sources);
    CloudCliRun run = make_run(std::move(argv), parent, home_of(parent));
    // Comes after make_run so that the override wins. It changes only the limit; the time-out text
    // keeps the builder's number.
    if (sources.time_limit) run.time_limit = *sources.time_limit;
    // Holding the shared pointer here keeps the backend alive until the run has ended.
    const auto backend = backend_of(sources);
    return run_cloud_cli(std::move(run), *backend, cancel);
}

std::string lower_trimmed(std::string_view text) {
    return qorva_base::to_ascii_lowercase(qorva_base::trim(text));
}

} // namespace

CloudCliTool::CloudCliTool(ToolKind kind, CloudCliSources sources)
    : CatalogTool(kind), m_sources(std::move(sources)) {}

CloudCliTool::CloudCliTool(ToolKind kind, std::string description, CloudCliSources sources)
    : CatalogTool(kind, std::move(description)), m_sources(std::move(sources)) {}

// Entry point for callers without a context; the derived tools do their work in
// execute_with_context.
ToolOutput CloudCliTool::execute(json input) const {
    return execute_with_context(std::move(input), ToolContext::detached());
}

// ---- gcloud ----

bool is_read_only_gcloud_verb(std::string_view verb) {
    // Case and surrounding blanks do not matter here: "List" counts as "list". The prefixes
    // include the hyphen, so "get-iam-policy" matches while "getter" does not.
    const std::string v = lower_trimmed(verb);
    static constexpr std::array<std::string_view, 5> exact{"list", "info", "describe", "version",
                                                           "versions"};
    if (std::ranges::find(exact, v) != exact.end()) return true;
    return v.starts_with("get-") || v.starts_with("describe-") || v.starts_with("list-");
}

std::optional<std::string> check_gcloud_command(std::span<const std::string> group,
                                                std::string_view verb) {
    // Must come before the character check, which accepts empty text. An empty group is allowed,
    // as for `gcloud version`; an empty segment inside the group is not.
    if (qorva_base::trim(verb).empty())
        return std::string("Missing gcloud verb (the read-only operation, e.g. `list`).");
    // Each segment becomes one command word, so blanks, `/`, `=` and other punctuation are
    // refused. debug_quote makes the offending text visible in the message.
    for (const std::string& segment : group) {
        if (segment.empty() || !is_cli_word(segment))
            return fmt::format("Invalid gcloud command-group segment {}: only alphanumerics and "
                               "`-` allowed.",
                               qorva_base::debug_quote(segment));
    }
    // Tests the verb as given, before the next check trims its own copy. " list" is therefore
    // refused here, and the verb that reaches the argument vector has no surrounding blanks.
    if (!is_cli_word(verb))
        return fmt::format("Invalid gcloud verb {}: only alphanumerics and `-` allowed.",
                           qorva_base::debug_quote(verb));
    if (!is_read_only_gcloud_verb(verb))
        return fmt::format("Refused: `gcloud ... {}` is not a read-only operation. GcloudTool "
                           "permits read-only verbs only (list, describe, info, versions, get-*, "
                           "describe-*). Mutating verbs (create, delete, update, set-*, deploy, "
                           "enable, ...) are rejected.",
                           verb);
    return std::nullopt;
}

std::vector<std::string> build_gcloud_argv(std::span<const std::string> group,
                                           std::string_view verb,
                                           std::span<const std::string> args,
                                           const std::optional<std::string>& project,
                                           const std::optional<std::string>& format) {
    // Group ["compute", "instances"], verb "list", args ["--limit=5"] and project "demo" give:
    // gcloud compute instances list --limit=5 --project=demo.
    std::vector<std::string> argv{"gcloud"};
    argv.insert(argv.end(), group.begin(), group.end());
    argv.emplace_back(verb);
    argv.insert(argv.end(), args.begin(), args.end());
    // Flag and value share one element, so a value that begins with a hyphen cannot be taken for a
    // flag of its own. Empty values are left out.
    if (project && !project->empty()) argv.push_back("--project=" + *project);
    if (format && !format->empty()) argv.push_back("--format=" + *format);
    return argv;
}

bool gcloud_call_is_read_only(const json& input) {
    const std::string* verb = string_member(input, "verb");
    // "get-credentials" passes the `get-` prefix in the execution check, but it writes cluster
    // credentials into the kubeconfig, so it is classified as a change. A missing verb counts as
    // read-only; execution rejects such a call before running anything.
    return verb == nullptr || lower_trimmed(*verb) != "get-credentials";
}

GcloudTool::GcloudTool(CloudCliSources sources)
    : CloudCliTool(ToolKind::Gcloud, std::move(sources)) {}

json GcloudTool::input_schema() const {
    return object_schema(
        json{{"group", string_array_property("Command group segments before the verb, e.g. "
                                             "[\"compute\", \"instances\"] or [\"projects\"].")},
             {"verb", string_property("The read-only operation (last word of the command "
                                      "group): list, describe, info, versions, or a "
                                      "get-*/describe-* verb.")},
             {"args", string_array_property("Optional positional arguments passed after the "
                                            "verb.")},
             {"project", string_property("Optional GCP project id; emitted as --project=<id>.")},
             {"format", string_property("Optional gcloud --format value (e.g. json, yaml, "
                                        "table).")}},
        {"group", "verb"});
}

bool GcloudTool::is_read_only(const json& input) const {
    return gcloud_call_is_read_only(input);
}

ToolOutput GcloudTool::execute_with_context(json input, const ToolContext& context) const {
    // A group that is absent or not an array becomes an empty list, and the call goes on; only the
    // verb is required here.
    const std::vector<std::string> group = string_array_param(input, "group");
    const std::string* verb = string_member(input, "verb");
    if (verb == nullptr) return ToolOutput::error("Missing required parameter: verb");
    const std::vector<std::string> args = string_array_param(input, "args");
    std::optional<std::string> project;
    if (const std::string* p = string_member(input, "project")) project = *p;
    std::optional<std::string> format;
    if (const std::string* f = string_member(input, "format")) format = *f;
    // The refusal has to come before run_with, which is where the environment is read and the
    // program started.
    if (auto refusal = check_gcloud_command(group, *verb)) return ToolOutput::error(*refusal);
    return run_with(sources(), build_gcloud_argv(group, *verb, args, project, format), gcloud_run,
                    context.cancel);
}

std::string GcloudTool::tool_call_summary(const json& input) const {
    const std::string* verb = string_member(input, "verb");
    const std::string summary =
        fmt::format("gcloud {} {}", fmt::join(string_array_param(input, "group"), " "),
                    verb != nullptr ? *verb : std::string());
    // Removes the blanks left by missing parts: with neither group nor verb, "gcloud" followed by
    // two spaces becomes "gcloud".
    return std::string(qorva_base::trim(summary));
}

// ---- aws ----

std::optional<std::string> check_read_only_aws_operation(std::string_view operation) {
    // Only the case is normalised, and only for the comparison: "Describe-Instances" matches
    // `describe-` but is passed on as written. Blanks are not trimmed, so " describe-instances"
    // matches no prefix.
    const std::string lowered = qorva_base::to_ascii_lowercase(operation);
    if (std::ranges::find(aws_read_only_operations, lowered) != aws_read_only_operations.end())
        return std::nullopt;
    // A match at the start is enough. Adding a prefix to the list therefore admits every operation
    // that begins with it, for every service.
    for (auto prefix : aws_read_only_prefixes) {
        if (lowered.starts_with(prefix)) return std::nullopt;
    }
    return fmt::format("operation '{}' is not a read-only AWS operation. This tool only permits "
                       "read operations: prefixes [{}] or exact [{}].",
                       operation, fmt::join(aws_read_only_prefixes, ", "),
                       fmt::join(aws_read_only_operations, ", "));
}

std::vector<std::string> build_aws_argv(std::string_view service, std::string_view operation,
                                        std::span<const std::string> args,
                                        const std::optional<std::string>& region,
                                        const std::optional<std::string>& profile,
                                        const std::optional<std::string>& output) {
    std::vector<std::string> argv{"aws", std::string(service), std::string(operation)};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pairs hold pointers to the optionals, which avoids copying them: `*value` asks whether a
    // value is present and `**value` reads the string. Flag and value are separate elements, so
    // region "eu-west-1" adds "--region", "eu-west-1". A present but empty string is still passed
    // on, unlike in build_gcloud_argv.
    for (const auto& [flag, value] : {std::pair{"--region", &region}, std::pair{"--profile", &profile},
                                      std::pair{"--output", &output}}) {
        if (*value) {
            argv.emplace_back(flag);
            argv.push_back(**value);
        }
    }
    return argv;
}

bool aws_call_is_read_only(const json& input) {
    const std::string* service_text = string_member(input, "service");
    const std::string* operation_text = string_member(input, "operation");
    // Without both strings there is no operation to classify, and the call counts as read-only.
    if (service_text == nullptr || operation_text == nullptr) return true;
    // Trimming and lowercasing make " STS " equal to "sts", so spelling variants get the same
    // answer.
    const std::string service = lower_trimmed(*service_text);
    const std::string operation = lower_trimmed(*operation_text);
    const auto is = [&](std::string_view s, std::string_view op) {
        return service == s && operation == op;
    };
    // These operations start with `get-` or `batch-get-` and change nothing in the usual sense,
    // but their output contains secrets, tokens or passwords. A new operation of that kind has to
    // be added here, since its prefix alone says nothing about it.
    if (is("secretsmanager", "get-secret-value") ||
        is("secretsmanager", "batch-get-secret-value") || is("ecr", "get-login-password") ||
        is("codeartifact", "get-authorization-token") ||
        is("ecr", "get-authorization-token") || is("ecr-public", "get-login-password") ||
        is("ecr-public", "get-authorization-token") || is("sts", "get-session-token") ||
        is("sts", "get-federation-token"))
        return false;
    // The prefix also covers get-parameters, get-parameters-by-path and get-parameter-history. SSM
    // returns SecureString values in encrypted form unless decryption is requested, so the answer
    // depends on the arguments: ["--name", "db"] stays read-only, and adding "--with-decryption"
    // makes it false.
    if (service == "ssm" && operation.starts_with("get-parameter")) {
        for (const std::string& arg : string_array_param(input, "args")) {
            const std::string a = qorva_base::to_ascii_lowercase(qorva_base::trim(arg));
            // The form with `=` counts whatever its value is, so "--with-decryption=false" is
            // classified as not read-only as well.
            if (a == "--with-decryption" || a.starts_with("--with-decryption=")) return false;
        }
    }
    return true;
}

std::string_view aws_cli_description() {
    return aws_description_text;
}

// Passes its own description to the base class; the other two tools use the constructor that takes
// only the kind.
AwsCliTool::AwsCliTool(CloudCliSources sources)
    : CloudCliTool(ToolKind::AwsCli, std::string(aws_description_text), std::move(sources)) {}

json AwsCliTool::input_schema() const {
    return object_schema(
        json{{"service", string_property("AWS service, e.g. 'ec2', 's3', 'iam', 'dynamodb'.")},
             {"operation", string_property("Read-only operation, e.g. 'describe-instances', "
                                           "'list-buckets', 'get-user', 'ls', 'scan'. Mutating "
                                           "operations are rejected.")},
             {"args", string_array_property("Optional extra CLI arguments (e.g. "
                                            "'--instance-ids', 'i-123', or an S3 URI for 's3 "
                                            "ls').")},
             {"region", string_property("Optional AWS region (--region).")},
             {"profile", string_property("Optional AWS named profile (--profile).")},
             {"output", string_property("Optional output format (--output): json, text, table, "
                                        "yaml.")}},
        {"service", "operation"});
}

bool AwsCliTool::is_read_only(const json& input) const {
    return aws_call_is_read_only(input);
}

ToolOutput AwsCliTool::execute_with_context(json input, const ToolContext& context) const {
    // Parameter errors and refusals use the error-only JSON form, the same one aws_run selects for
    // failures to run, so callers see one shape for calls that never produced an exit code.
    const auto service = optional_string_param(input, "service");
    if (!service) return error_only_result_json("Missing required parameter: 'service'");
    const auto operation = optional_string_param(input, "operation");
    if (!operation) return error_only_result_json("Missing required parameter: 'operation'");
    // Checked before the argument vector is built. The refusal lists the permitted prefixes and
    // names, so a caller can choose another operation.
    if (auto refusal = check_read_only_aws_operation(*operation))
        return error_only_result_json("Refused: " + *refusal);
    const std::vector<std::string> args = string_array_param(input, "args");
    auto argv = build_aws_argv(*service, *operation, args, optional_string_param(input, "region"),
                               optional_string_param(input, "profile"),
                               optional_string_param(input, "output"));
    return run_with(sources(), std::move(argv), aws_run, context.cancel);
}

std::string AwsCliTool::tool_call_summary(const json& input) const {
    const std::string* service = string_member(input, "service");
    const std::string* operation = string_member(input, "operation");
    // Missing or non-string values become empty text, so a summary can be made for a call that
    // execution would reject.
    return fmt::format("aws {} {}", service != nullptr ? *service : std::string(),
                       operation != nullptr ? *operation : std::string());
}

// ---- kubectl ----

bool is_read_only_kubectl_verb(std::string_view verb) {
    // Compares exactly, without trimming or lowercasing; check_kubectl_verb trims before calling
    // it. "Get" and "get" are different verbs here, unlike in the gcloud check.
    return std::ranges::find(kubectl_read_only_verbs, verb) != kubectl_read_only_verbs.end();
}

std::expected<std::string, std::string> check_kubectl_verb(std::string_view verb) {
    // Success returns the trimmed verb, and callers must use that value rather than their input: "
    // get " is accepted and becomes "get" in the argument vector.
    const std::string_view trimmed = qorva_base::trim(verb);
    if (trimmed.empty())
        return std::unexpected(std::string("kubectl `verb` is required and must be non-empty."));
    if (!is_read_only_kubectl_verb(trimmed))
        return std::unexpected(fmt::format(
            "Refused: `{}` is not a read-only kubectl verb. This tool only permits these verbs: "
            "{}. Mutating operations (apply, delete, create, edit, patch, scale, rollout, exec, "
            "cp, drain, cordon, label, annotate, ...) are not allowed.",
            trimmed, fmt::join(kubectl_read_only_verbs, ", ")));
    return std::string(trimmed);
}

std::vector<std::string> build_kubectl_argv(std::string_view verb,
                                            std::span<const std::string> args,
                                            const std::optional<std::string>& ns,
                                            const std::optional<std::string>& context) {
    // Verb "get", args ["pods"] and namespace "dev" give: kubectl get --namespace dev pods.
    std::vector<std::string> argv{"kubectl", std::string(verb)};
    if (ns) {
        argv.emplace_back("--namespace");
        argv.push_back(*ns);
    }
    if (context) {
        argv.emplace_back("--context");
        argv.push_back(*context);
    }
    // The arguments go last because kubectl treats everything after a bare `--` as positional; a
    // `--` in `args` would otherwise swallow the namespace and context flags.
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool kubectl_call_is_read_only(const json& input) {
    const std::string* verb = string_member(input, "verb");
    // Only `get` is examined further, with blanks trimmed as in check_kubectl_verb. Every other
    // verb, or none, returns true, so this function does not replace the verb check.
    if (verb == nullptr || qorva_base::trim(*verb) != "get") return true;
    // A resource argument is "TYPE", "TYPE/NAME" or a comma list of them; a type may carry its
    // group ("secrets.v1.", "secret.core").
    const auto names_secrets = [](std::string_view argument) {
        for (auto piece : qorva_base::split(argument, ",")) {
            // When '/' or '.' is absent, find gives npos and substr keeps the whole text.
            // "pods,Secrets.v1./db" splits into "pods" and "Secrets.v1./db"; the second is reduced
            // to "secrets.v1." and then to "secrets", which matches. "secretstores" does not,
            // because the whole type is compared.
            std::string type = qorva_base::to_ascii_lowercase(piece.substr(0, piece.find('/')));
            type = type.substr(0, type.find('.'));
            if (type == "secret" || type == "secrets") return true;
        }
        return false;
    };
    // `--raw` reads an API path ("/api/v1/namespaces/x/secrets/db").
    const auto api_path_names_secrets = [](std::string_view path) {
        // The query is dropped first so that a slash inside a parameter cannot form a segment:
        // "/api/v1/pods?continue=a/secrets" does not count. Whole segments are compared, so
        // "/api/v1/namespaces/secrets-dev/pods" does not count either.
        path = path.substr(0, path.find('?'));
        for (auto segment : qorva_base::split(path, "/")) {
            if (qorva_base::eq_ignore_ascii_case(segment, "secrets")) return true;
        }
        return false;
    };
    // One matching argument is enough for false. The order of the branches matters: `--raw=` has
    // to be recognised before the test that skips other flags.
    for (const std::string& arg : string_array_param(input, "args")) {
        const std::string_view a = qorva_base::trim(arg);
        if (a.starts_with("--raw=")) {
            // Skips the six characters of "--raw=" to leave the path.
            if (api_path_names_secrets(a.substr(6))) return false;
        } else if (a.starts_with('/')) {
            // Handles the form with a separate value: in ["--raw", "/api/v1/secrets"] the first
            // element is skipped as a flag, and the path is caught here.
            if (api_path_names_secrets(a)) return false;
        } else if (!a.starts_with('-') && names_secrets(a)) {
            return false;
        }
    }
    return true;
}

KubectlTool::KubectlTool(CloudCliSources sources)
    : CloudCliTool(ToolKind::Kubectl, std::move(sources)) {}

json KubectlTool::input_schema() const {
    // The enum comes from the same list that check_kubectl_verb consults, so the schema and the
    // check stay in step when a verb is added.
    json verbs = json::array();
    for (auto verb : kubectl_read_only_verbs) verbs.push_back(verb);
    return object_schema(
        json{{"verb",
              {{"type", "string"}, {"enum", verbs},
               {"description", "Read-only kubectl subcommand to run."}}},
             {"args", string_array_property("Extra arguments (resource type/name, -o flags, "
                                            "selectors).")},
             {"namespace", string_property("Optional namespace (passed as --namespace).")},
             {"context", string_property("Optional kubeconfig context (passed as --context).")}},
        {"verb"});
}

bool KubectlTool::is_read_only(const json& input) const {
    return kubectl_call_is_read_only(input);
}

ToolOutput KubectlTool::execute_with_context(json input, const ToolContext& context) const {
    const std::string* verb_text = string_member(input, "verb");
    if (verb_text == nullptr) return ToolOutput::error("Missing required parameter: verb");
    // Holds either the trimmed verb or the refusal text; from here on, `*verb` is used and not the
    // raw input.
    auto verb = check_kubectl_verb(*verb_text);
    if (!verb) return ToolOutput::error(verb.error());
    const std::vector<std::string> args = string_array_param(input, "args");
    auto argv = build_kubectl_argv(*verb, args, optional_string_param(input, "namespace"),
                                   optional_string_param(input, "context"));
    return run_with(sources(), std::move(argv), kubectl_run, context.cancel);
}

std::string KubectlTool::tool_call_summary(const json& input) const {
    const std::string* verb = string_member(input, "verb");
    // Uses a visible placeholder for a missing verb, so the summary never ends in a bare "kubectl
    // ".
    std::string summary = "kubectl " + (verb != nullptr ? *verb : std::string("(missing verb)"));
    const auto args = string_array_param(input, "args");
    if (!args.empty()) summary += fmt::format(" {}", fmt::join(args, " "));
    return summary;
}

// The build context is ignored and the tools are created without explicit sources. A later
// registration of a new tool in this group belongs in the same chain.
void set_cloud_tool_factories(ToolFactories& factories) {
    factories
        .set(ToolKind::Gcloud,
             [](const ToolBuildContext&) { return std::make_unique<GcloudTool>(); })
        .set(ToolKind::AwsCli,
             [](const ToolBuildContext&) { return std::make_unique<AwsCliTool>(); })
        .set(ToolKind::Kubectl,
             [](const ToolBuildContext&) { return std::make_unique<KubectlTool>(); });
}

} // namespace qorva_tools::cloud
