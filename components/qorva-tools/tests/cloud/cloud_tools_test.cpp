#include <qorva_tools/cloud/cloud_tools.hpp>

#include <qorva_base/text.hpp>
#include <qorva_sandbox/backends.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using qorva_tools::ToolOutput;
namespace cloud = qorva_tools::cloud;

/// A fake `gcloud`, `aws` and `kubectl` first on the child's PATH: each writes its arguments
/// (one a line) and its environment into the directory, then runs `behaviour.sh` from there
/// (print, sleep, exit as the test wrote it).
class FakeCli {
public:
    FakeCli() {
        home.make_dir("home");
        for (std::string name : {"gcloud", "aws", "kubectl"}) {
            const auto path = dir.write("bin/" + name,
                                        "#!/bin/sh\n"
                                        "out='" + dir.path().string() + "'\n"
                                        "basename \"$0\" > \"$out/argv\"\n"
                                        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out/argv\"; "
                                        "done\n"
                                        "env > \"$out/env\"\n"
                                        "[ -f \"$out/behaviour.sh\" ] && . \"$out/behaviour.sh\"\n"
                                        "exit 0\n");
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
    }

    void behave(const std::string& script) const { dir.write("behaviour.sh", script); }

    [[nodiscard]] std::vector<std::string> argv() const {
        std::vector<std::string> lines;
        const std::string text = dir.read("argv");
        for (auto line : qorva_base::lines(text)) lines.emplace_back(line);
        return lines;
    }

    [[nodiscard]] std::vector<std::string> env_names() const {
        std::vector<std::string> names;
        const std::string text = dir.read("env");
        for (auto line : qorva_base::lines(text)) {
            // The shell sets PWD itself.
            if (line.starts_with("PWD=")) continue;
            names.emplace_back(line.substr(0, line.find('=')));
        }
        std::ranges::sort(names);
        return names;
    }

    [[nodiscard]] std::string env_text() const { return dir.read("env"); }

    /// The parent environment a tool scrubs: the fake's PATH and home, plus `extra`.
    [[nodiscard]] cloud::CloudCliSources sources(qorva_sandbox::EnvPairs extra = {},
                                                 std::optional<std::chrono::milliseconds> limit =
                                                     std::nullopt) const {
        qorva_sandbox::EnvPairs parent{
            {"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"},
            {"HOME", (home.path() / "home").string()},
        };
        parent.insert(parent.end(), extra.begin(), extra.end());
        return cloud::CloudCliSources{
            .select_backend = [] { return std::make_shared<qorva_sandbox::NoSandboxBackend>(); },
            .parent_env = [parent] { return parent; },
            .time_limit = limit,
        };
    }

    qorva_testkit::TempDir dir{"qorva-fake-cli"};
    qorva_testkit::TempDir home{"qorva-fake-home"};
};

// ---- argument vectors ----

TEST(CloudTools, ArgumentVectorsPerTool) {
    FakeCli fake;
    struct Case {
        std::string tool;
        json input;
        std::vector<std::string> argv;
    };
    const std::vector<Case> cases{
        {"gcloud",
         {{"group", {"compute", "instances"}}, {"verb", "list"}, {"project", "p1"}, {"format", "json"}},
         {"gcloud", "compute", "instances", "list", "--project=p1", "--format=json"}},
        {"gcloud", {{"verb", "info"}}, {"gcloud", "info"}},
        {"gcloud",
         {{"group", {"compute", 7, "instances"}}, {"verb", "LIST"}, {"project", " p1 "},
          {"args", {"a b", "--flag"}}},
         {"gcloud", "compute", "instances", "LIST", "a b", "--flag", "--project= p1 "}},
        {"aws",
         {{"service", " ec2 "}, {"operation", " DESCRIBE-INSTANCES "},
          {"args", {"--instance-ids", 5, "i-123"}}, {"region", " eu-west-1 "},
          {"profile", "  "}, {"output", "json"}},
         {"aws", "ec2", "DESCRIBE-INSTANCES", "--instance-ids", "i-123", "--region", "eu-west-1",
          "--output", "json"}},
        {"aws", {{"service", "s3"}, {"operation", "ls"}}, {"aws", "s3", "ls"}},
        {"kubectl",
         {{"verb", "get"}, {"namespace", "dev"}, {"args", {"pods", "-o", "wide"}}},
         {"kubectl", "get", "--namespace", "dev", "pods", "-o", "wide"}},
        {"kubectl",
         {{"verb", " logs "}, {"namespace", "  "}, {"context", 3}, {"args", {"pod-1"}}},
         {"kubectl", "logs", "pod-1"}},
        {"kubectl",
         {{"verb", "get"}, {"context", "prod"}, {"args", {"; rm -rf /", "$(id)"}}},
         {"kubectl", "get", "--context", "prod", "; rm -rf /", "$(id)"}},
    };
    for (const auto& c : cases) {
        ToolOutput out;
        if (c.tool == "gcloud") out = cloud::GcloudTool(fake.sources()).execute(c.input);
        if (c.tool == "aws") out = cloud::AwsCliTool(fake.sources()).execute(c.input);
        if (c.tool == "kubectl") out = cloud::KubectlTool(fake.sources()).execute(c.input);
        EXPECT_EQ(out, ToolOutput::success("Exit code: 0\nSTDOUT:\n\nSTDERR:\n")) << c.input;
        EXPECT_EQ(fake.argv(), c.argv) << c.input;
    }
}

// ---- environments ----

TEST(CloudTools, EnvironmentsAreScrubbedPerTool) {
    FakeCli fake;
    const qorva_sandbox::EnvPairs extra{
        {"AWS_SECRET_ACCESS_KEY", "aws-secret-value"},
        {"aws_access_key_id", "AKIA-lower"},
        {"AWS_DEFAULT_OUTPUT", "json"},
        {"AWS_WEIRD_TOKEN", "t"},
        {"CLOUDSDK_CORE_PROJECT", "p"},
        {"CLOUDSDK_AUTH_ACCESS_TOKEN_FILE", "/x"},
        {"KUBECONFIG", "/kube/config"},
        {"OPENAI_API_KEY", "sk-openai"},
        {"LANG", "C.UTF-8"},
        {"UNRELATED", "u"},
    };
    const auto sources = fake.sources(extra);

    ASSERT_FALSE(cloud::AwsCliTool(sources).execute({{"service", "s3"}, {"operation", "ls"}}).is_error);
    EXPECT_EQ(fake.env_names(), (std::vector<std::string>{"AWS_DEFAULT_OUTPUT",
                                                          "AWS_SECRET_ACCESS_KEY", "HOME", "LANG",
                                                          "PATH", "aws_access_key_id"}));
    EXPECT_EQ(std::ranges::count(fake.argv(), std::string("aws-secret-value")), 0);

    ASSERT_FALSE(cloud::GcloudTool(sources).execute({{"verb", "info"}}).is_error);
    EXPECT_EQ(fake.env_names(),
              (std::vector<std::string>{"CLOUDSDK_CORE_PROJECT", "HOME", "LANG", "PATH"}));

    ASSERT_FALSE(cloud::KubectlTool(sources).execute({{"verb", "version"}}).is_error);
    EXPECT_EQ(fake.env_names(), (std::vector<std::string>{"HOME", "KUBECONFIG", "LANG", "PATH"}));
    EXPECT_EQ(fake.env_text().find("sk-openai"), std::string::npos);
}

// ---- refusals ----

TEST(CloudTools, RefusalsStartNothing) {
    FakeCli fake;
    struct Case {
        std::string tool;
        json input;
        std::string text;
    };
    const std::string kubectl_refusal_tail =
        "` is not a read-only kubectl verb. This tool only permits these verbs: get, describe, "
        "logs, top, version, cluster-info, api-resources, explain. Mutating operations (apply, "
        "delete, create, edit, patch, scale, rollout, exec, cp, drain, cordon, label, annotate, "
        "...) are not allowed.";
    const std::string aws_tail =
        "' is not a read-only AWS operation. This tool only permits read operations: prefixes "
        "[describe-, list-, get-, head-, lookup-, search-, batch-get-] or exact [ls, scan, query]."
        "\"}";
    const std::vector<Case> cases{
        {"gcloud", json("x"), "Missing required parameter: verb"},
        {"gcloud", {{"verb", 3}}, "Missing required parameter: verb"},
        {"gcloud", {{"verb", ""}}, "Missing gcloud verb (the read-only operation, e.g. `list`)."},
        {"gcloud", {{"group", {"compute", ""}}, {"verb", "list"}},
         "Invalid gcloud command-group segment \"\": only alphanumerics and `-` allowed."},
        {"gcloud", {{"group", {"inst ances"}}, {"verb", "list"}},
         "Invalid gcloud command-group segment \"inst ances\": only alphanumerics and `-` "
         "allowed."},
        {"gcloud", {{"verb", " list "}},
         "Invalid gcloud verb \" list \": only alphanumerics and `-` allowed."},
        {"gcloud", {{"verb", "lister"}},
         "Refused: `gcloud ... lister` is not a read-only operation. GcloudTool permits "
         "read-only verbs only (list, describe, info, versions, get-*, describe-*). Mutating "
         "verbs (create, delete, update, set-*, deploy, enable, ...) are rejected."},
        {"aws", {{"service", 3}, {"operation", "ls"}},
         "{\"error\":\"Missing required parameter: 'service'\"}"},
        {"aws", {{"service", "s3"}, {"operation", "  "}},
         "{\"error\":\"Missing required parameter: 'operation'\"}"},
        {"aws", {{"service", "s3"}, {"operation", "put-object"}},
         "{\"error\":\"Refused: operation 'put-object" + aws_tail},
        {"aws", {{"service", "s3"}, {"operation", "rm"}}, "{\"error\":\"Refused: operation 'rm" + aws_tail},
        {"aws", {{"service", "s3"}, {"operation", "list"}},
         "{\"error\":\"Refused: operation 'list" + aws_tail},
        {"aws", {{"service", "dynamodb"}, {"operation", "batch-write-item"}},
         "{\"error\":\"Refused: operation 'batch-write-item" + aws_tail},
        {"kubectl", json::object(), "Missing required parameter: verb"},
        {"kubectl", {{"verb", "  "}}, "kubectl `verb` is required and must be non-empty."},
        {"kubectl", {{"verb", "GET"}}, "Refused: `GET" + kubectl_refusal_tail},
        {"kubectl", {{"verb", " apply "}}, "Refused: `apply" + kubectl_refusal_tail},
        {"kubectl", {{"verb", "exec"}}, "Refused: `exec" + kubectl_refusal_tail},
    };
    for (const auto& c : cases) {
        ToolOutput out;
        if (c.tool == "gcloud") out = cloud::GcloudTool(fake.sources()).execute(c.input);
        if (c.tool == "aws") out = cloud::AwsCliTool(fake.sources()).execute(c.input);
        if (c.tool == "kubectl") out = cloud::KubectlTool(fake.sources()).execute(c.input);
        EXPECT_EQ(out, ToolOutput::error(c.text)) << c.input;
    }
    EXPECT_FALSE(std::filesystem::exists(fake.dir.file("argv")));
}

TEST(CloudTools, ReadOnlyVerbTables) {
    for (std::string verb : {"list", "LIST", "versions", "version", "info", "describe",
                             "get-iam-policy", "list-x", "describe-x"})
        EXPECT_TRUE(cloud::is_read_only_gcloud_verb(verb)) << verb;
    for (std::string verb : {"create", "delete", "update", "deploy", "enable", "lister", "set-x"})
        EXPECT_FALSE(cloud::is_read_only_gcloud_verb(verb)) << verb;
    for (std::string op : {"ls", "scan", "query", "get-", "batch-get-item", "DESCRIBE-INSTANCES"})
        EXPECT_EQ(cloud::check_read_only_aws_operation(op), std::nullopt) << op;
    for (std::string op : {"sync", "rm", "list", "batch-write-item", "put-object"})
        EXPECT_NE(cloud::check_read_only_aws_operation(op), std::nullopt) << op;
    EXPECT_TRUE(cloud::is_read_only_kubectl_verb("cluster-info"));
    EXPECT_TRUE(cloud::is_read_only_kubectl_verb("api-resources"));
    EXPECT_FALSE(cloud::is_read_only_kubectl_verb("delete"));
}

// Reads that hand out credentials ask for approval; every other call counts as read-only.
TEST(CloudTools, CredentialReadsAreNotReadOnly) {
    struct Case {
        std::string tool;
        json input;
        bool read_only;
    };
    const std::vector<Case> cases{
        {"aws", {{"service", "secretsmanager"}, {"operation", "get-secret-value"}}, false},
        {"aws", {{"service", "SecretsManager"}, {"operation", " GET-SECRET-VALUE "}}, false},
        {"aws", {{"service", "secretsmanager"}, {"operation", "list-secrets"}}, true},
        {"aws", {{"service", "ssm"}, {"operation", "get-parameter"}, {"args", {"--name", "x", "--with-decryption"}}}, false},
        {"aws", {{"service", "ssm"}, {"operation", "get-parameters"}, {"args", {"--with-decryption=true"}}}, false},
        {"aws", {{"service", "ssm"}, {"operation", "get-parameters-by-path"}, {"args", {"--with-decryption"}}}, false},
        {"aws", {{"service", "ssm"}, {"operation", "get-parameter"}, {"args", {"--name", "x"}}}, true},
        {"aws", {{"service", "ecr"}, {"operation", "get-login-password"}}, false},
        {"aws", {{"service", "secretsmanager"}, {"operation", "batch-get-secret-value"}}, false},
        {"aws", {{"service", "codeartifact"}, {"operation", "get-authorization-token"}}, false},
        {"aws", {{"service", "sts"}, {"operation", "get-session-token"}}, false},
        {"aws", {{"service", "sts"}, {"operation", "get-caller-identity"}}, true},
        {"aws", {{"service", "s3"}, {"operation", "ls"}}, true},
        {"kubectl", {{"verb", "get"}, {"args", {"secret"}}}, false},
        {"kubectl", {{"verb", "get"}, {"args", {"secrets", "-A"}}}, false},
        {"kubectl", {{"verb", "get"}, {"args", {"secret/db-password", "-o", "yaml"}}}, false},
        {"kubectl", {{"verb", "get"}, {"args", {"pods,Secrets"}}}, false},
        {"kubectl", {{"verb", "get"}, {"args", {"secrets.v1."}}}, false},
        {"kubectl", {{"verb", "get"}, {"args", {"--raw", "/api/v1/namespaces/default/secrets"}}}, false},
        {"kubectl", {{"verb", "get"}, {"args", {"--raw=/api/v1/namespaces/d/secrets/db?x=1"}}}, false},
        {"kubectl", {{"verb", "get"}, {"args", {"--raw", "/api/v1/namespaces/default/pods"}}}, true},
        {"kubectl", {{"verb", "get"}, {"args", {"pods", "-l", "app=secret"}}}, true},
        {"kubectl", {{"verb", "describe"}, {"args", {"secret", "x"}}}, true},
        {"kubectl", {{"verb", "get"}, {"args", {"pods"}}}, true},
        {"kubectl", {{"verb", "apply"}}, true},
        {"gcloud", {{"group", {"container", "clusters"}}, {"verb", "get-credentials"}}, false},
        {"gcloud", {{"group", {"compute", "instances"}}, {"verb", "list"}}, true},
    };
    const cloud::GcloudTool gcloud;
    const cloud::AwsCliTool aws;
    const cloud::KubectlTool kubectl;
    for (const auto& c : cases) {
        const qorva_tools::Tool* tool = &kubectl;
        if (c.tool == "gcloud") tool = &gcloud;
        if (c.tool == "aws") tool = &aws;
        EXPECT_EQ(tool->is_read_only(c.input), c.read_only) << c.tool << " " << c.input;
    }
}

TEST(CloudTools, CallSummaries) {
    EXPECT_EQ(cloud::GcloudTool().tool_call_summary({{"group", {"compute", "instances"}}, {"verb", "list"}}),
              "gcloud compute instances list");
    EXPECT_EQ(cloud::GcloudTool().tool_call_summary({{"verb", "info"}}), "gcloud  info");
    EXPECT_EQ(cloud::GcloudTool().tool_call_summary({{"group", {"projects"}}}), "gcloud projects");
    EXPECT_EQ(cloud::AwsCliTool().tool_call_summary({{"service", "s3"}, {"operation", "ls"}}),
              "aws s3 ls");
    EXPECT_EQ(cloud::AwsCliTool().tool_call_summary({{"operation", "ls"}}), "aws  ls");
    EXPECT_EQ(cloud::KubectlTool().tool_call_summary({{"verb", "get"}, {"args", {"pods", "-A"}}}),
              "kubectl get pods -A");
    EXPECT_EQ(cloud::KubectlTool().tool_call_summary({{"verb", "version"}}), "kubectl version");
    EXPECT_EQ(cloud::KubectlTool().tool_call_summary(json::object()), "kubectl (missing verb)");
}

// ---- outcomes and output limits ----

TEST(CloudTools, ExitCodesAndStreams) {
    FakeCli fake;
    const cloud::KubectlTool kubectl(fake.sources());
    fake.behave("printf 'out\\377x'; printf 'boom' >&2; exit 1\n");
    EXPECT_EQ(kubectl.execute({{"verb", "get"}}),
              ToolOutput::error("Exit code: 1\nSTDOUT:\nout\xEF\xBF\xBDx\nSTDERR:\nboom"));
    fake.behave("kill -9 $$\n");
    EXPECT_EQ(kubectl.execute({{"verb", "get"}}),
              ToolOutput::error("Exit code: 137\nSTDOUT:\n\nSTDERR:\n"));
}

TEST(CloudTools, OutputLimitRules) {
    const std::string head = "Exit code: 0\nSTDOUT:\n";
    const std::string tail = "\nSTDERR:\n";
    const std::size_t frame = head.size() + tail.size();
    using cloud::OutputLimitRule;

    // aws: at most 50000 bytes unchanged, one more is cut and marked.
    const std::string exact(50000 - frame, 'a');
    EXPECT_EQ(cloud::cloud_outcome_text(0, exact, "", OutputLimitRule::CutWithMarker),
              head + exact + tail);
    const std::string over(50001 - frame, 'a');
    const std::string cut_over = cloud::cloud_outcome_text(0, over, "", OutputLimitRule::CutWithMarker);
    EXPECT_EQ(cut_over, (head + over + tail).substr(0, 50000) + "\n... [output truncated]");

    // A character across byte 50000 is left out whole.
    const std::string padding(50000 - head.size() - 1, 'b');
    const std::string spanning = padding + "\xE2\x82\xAC" + "z";
    const std::string marked = cloud::cloud_outcome_text(0, spanning, "", OutputLimitRule::CutWithMarker);
    EXPECT_EQ(marked, head + padding + "\n... [output truncated]");
    const std::string counted = cloud::cloud_outcome_text(0, spanning, "", OutputLimitRule::CutWithCount);
    EXPECT_EQ(counted, head + padding + "\n... [truncated: 49999 of " +
                           std::to_string(head.size() + spanning.size() + tail.size()) +
                           " bytes shown]");

    // kubectl: 60000 ASCII bytes.
    const std::string sixty(60000 - frame, 'k');
    EXPECT_EQ(cloud::cloud_outcome_text(0, sixty, "", OutputLimitRule::CutWithCount),
              (head + sixty + tail).substr(0, 50000) +
                  "\n... [truncated: 50000 of 60000 bytes shown]");

    // gcloud: each stream cut on its own, no marker; the whole may pass 50000.
    const std::string big(70000, 'g');
    EXPECT_EQ(cloud::cloud_outcome_text(0, big, "0123456789", OutputLimitRule::CutEachStream),
              head + std::string(50000, 'g') + tail + "0123456789");
}

TEST(CloudTools, TimeLimitEndsTheRun) {
    FakeCli fake;
    fake.behave("sleep 30\n");
    const auto limit = std::chrono::milliseconds(300);
    EXPECT_EQ(cloud::KubectlTool(fake.sources({}, limit)).execute({{"verb", "get"}}),
              ToolOutput::error("kubectl timed out after 60000ms"));
    EXPECT_EQ(cloud::AwsCliTool(fake.sources({}, limit)).execute({{"service", "s3"}, {"operation", "ls"}}),
              ToolOutput::error("{\"error\":\"aws CLI command timed out after 120000ms\"}"));
    EXPECT_EQ(cloud::GcloudTool(fake.sources({}, limit)).execute({{"verb", "list"}}),
              ToolOutput::error("gcloud command timed out after 120000ms"));
}

TEST(CloudTools, SandboxFailureTexts) {
    const cloud::CloudCliSources refusing{
        .select_backend = [] { return std::make_shared<qorva_sandbox::FailClosedBackend>(); },
        .parent_env = [] { return qorva_sandbox::EnvPairs{}; },
        .time_limit = std::nullopt,
    };
    const std::string refusal = "sandbox child execution failed: " +
                                std::string(qorva_sandbox::FailClosedBackend::refusal);
    EXPECT_EQ(cloud::KubectlTool(refusing).execute({{"verb", "get"}}),
              ToolOutput::error("Failed to execute kubectl: " + refusal));
    EXPECT_EQ(cloud::GcloudTool(refusing).execute({{"verb", "list"}}),
              ToolOutput::error("Failed to execute gcloud: " + refusal));
    const auto aws = cloud::AwsCliTool(refusing).execute({{"service", "s3"}, {"operation", "ls"}});
    EXPECT_TRUE(aws.is_error);
    EXPECT_EQ(json::parse(aws.output), (json{{"error", "Failed to execute aws CLI: " + refusal}}));

    // A program missing from the child's PATH is the backend's failure too.
    qorva_testkit::TempDir empty;
    const cloud::CloudCliSources no_program{
        .select_backend = [] { return std::make_shared<qorva_sandbox::NoSandboxBackend>(); },
        .parent_env = [&] { return qorva_sandbox::EnvPairs{{"PATH", empty.path().string()}}; },
        .time_limit = std::nullopt,
    };
    const auto missing = cloud::KubectlTool(no_program).execute({{"verb", "get"}});
    EXPECT_TRUE(missing.is_error);
    EXPECT_TRUE(missing.output.starts_with("Failed to execute kubectl: ")) << missing.output;
}

TEST(CloudTools, StateDirectoriesPerTool) {
    qorva_testkit::TempDir home;
    EXPECT_TRUE(cloud::kubectl_run({}, {}, home.path()).writable_paths.empty());
    home.make_dir(".kube");
    home.make_dir(".aws");
    home.make_dir(".config");
    EXPECT_TRUE(cloud::gcloud_run({}, {}, home.path()).writable_paths.empty());
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config" / "gcloud"));
    home.make_dir(".config/gcloud");
    EXPECT_EQ(cloud::kubectl_run({}, {}, home.path()).writable_paths,
              (std::vector<std::filesystem::path>{home.path() / ".kube" / "cache"}));
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".kube" / "cache"));
    EXPECT_EQ(cloud::aws_run({}, {}, home.path()).writable_paths,
              (std::vector<std::filesystem::path>{home.path() / ".aws" / "cli" / "cache"}));
    EXPECT_EQ(cloud::gcloud_run({}, {}, home.path()).writable_paths,
              (std::vector<std::filesystem::path>{home.path() / ".config" / "gcloud"}));
    EXPECT_TRUE(cloud::gcloud_run({}, {}, std::nullopt).writable_paths.empty());
}

TEST(CloudTools, StringArrayParam) {
    EXPECT_EQ(cloud::string_array_param({{"args", {" a ", 1, "b", nullptr}}}, "args"),
              (std::vector<std::string>{" a ", "b"}));
    EXPECT_TRUE(cloud::string_array_param({{"args", "a"}}, "args").empty());
    EXPECT_TRUE(cloud::string_array_param(json::array({"a"}), "args").empty());
}

} // namespace

// The real AWS command line, through the tool, against a loopback S3 endpoint.
namespace {

TEST(CloudTools, RealAwsListsBucketsFromALoopbackS3) {
    const std::filesystem::path aws = "/usr/bin/aws";
    if (!std::filesystem::exists(aws)) GTEST_SKIP() << "Debian's awscli is not installed";
    qorva_testkit::LoopbackServer s3([](const qorva_testkit::Request&) {
        return qorva_testkit::Response::text(
            200,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Owner><ID>abc</ID><DisplayName>me</DisplayName></Owner><Buckets>"
            "<Bucket><Name>qorva-logs</Name><CreationDate>2026-01-02T03:04:05.000Z</CreationDate>"
            "</Bucket></Buckets></ListAllMyBucketsResult>",
            "application/xml");
    });
    qorva_testkit::TempDir home;
    const qorva_sandbox::EnvPairs parent{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home.path().string()},
        {"TZ", "UTC"},
        {"AWS_ACCESS_KEY_ID", "AKIDQORVATEST"},
        {"AWS_SECRET_ACCESS_KEY", "qorva-secret-key"},
        {"AWS_DEFAULT_REGION", "us-east-1"},
        {"AWS_EC2_METADATA_DISABLED", "true"},
    };
    const cloud::CloudCliSources sources{
        .select_backend =
            []() -> std::shared_ptr<const qorva_sandbox::SandboxBackend> {
            auto bwrap = std::make_shared<qorva_sandbox::BubblewrapBackend>();
            if (bwrap->is_available()) return bwrap;
            return std::make_shared<qorva_sandbox::NoSandboxBackend>();
        },
        .parent_env = [parent] { return parent; },
        .time_limit = std::nullopt,
    };
    const auto out = cloud::AwsCliTool(sources).execute(
        {{"service", "s3"}, {"operation", "ls"}, {"args", {"--endpoint-url", s3.url()}}});
    EXPECT_FALSE(out.is_error) << out.output;
    EXPECT_TRUE(out.output.starts_with("Exit code: 0\nSTDOUT:\n2026-01-02 03:04:05 qorva-logs\n"))
        << out.output;
    ASSERT_GE(s3.request_count(), 1u);
    const auto request = s3.requests().front();
    EXPECT_EQ(request.method, "GET");
    // Signed with the key from the environment; the secret itself never travels.
    EXPECT_NE(request.header("Authorization").value_or("").find("Credential=AKIDQORVATEST/"),
              std::string::npos);
    EXPECT_EQ(out.output.find("qorva-secret-key"), std::string::npos);
}

} // namespace
