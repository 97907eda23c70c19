/*
 * GoogleTest cases that pin how a child process's environment is built and which variables may
 * reach it. One group filters a parent list down to pass-through names and checks that
 * secret-looking names drop out. Another follows the sandbox path, where `sandbox_child_env_pairs`
 * appends layers that may repeat a name and `sandbox_env_block` then validates, sorts and
 * collapses them to one entry per name. Expected lists are compared in order, so a change of order
 * fails as surely as a change of content. Most cases pass their input explicitly; two set
 * variables through `EnvScope` and read the real process environment.
 */
#include <qorva_sandbox/env.hpp>

#include <qorva_testkit/env.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qorva_sandbox {
namespace {

// A parent environment with everything the cases below look at, in a fixed order.
const EnvPairs parent{
    {"Path", "/usr/bin:/bin"},
    {"SystemRoot", "C:\\Windows"},
    {"Temp", "/var/tmp"},
    {"USERPROFILE", "C:\\Users\\u"},
    {"COMSPEC", "cmd.exe"},
    {"APPDATA", "C:\\Users\\u\\AppData"},
    {"OPENAI_API_KEY", "sk-1"},
    {"GITHUB_TOKEN", "ghp"},
    {"DB_PASSWORD", "pw"},
    {"quorvel_vault_passphrase", "vault"},
    {"AUTHOR", "me"},
    {"TOKENIZERS_PARALLELISM", "false"},
    {"QUORVEL_HOME", "/home/u/.q"},
    {"AWS_ACCESS_KEY_ID", "AKIA"},
    {"AWS_SECRET_ACCESS_KEY", "secret"},
    {"AWS_SESSION_TOKEN", "session"},
    {"AWS_CONFIG_FILE", "/c"},
    {"AWS_SHARED_CREDENTIALS_FILE", "/s"},
    {"aws_region", "eu-west-1"},
    {"CLOUDSDK_CORE_PROJECT", "p"},
    {"CLOUDSDK_AUTH_ACCESS_TOKEN_FILE", "/t"},
    {"kubeconfig", "/k"},
    {"KUBE_TOKEN", "kt"},
    {"HOME", "/home/u"},
};

// Keeps order, spelling and duplicates but drops the values, so comparisons made through it would
// not notice a changed value.
std::vector<std::string> names_of(const EnvPairs& pairs) {
    std::vector<std::string> names;
    for (const auto& pair : pairs)
        names.push_back(pair.first);
    return names;
}

// Markers match anywhere in the name, not as whole words: AUTHOR counts as secret because it
// contains AUTH, and TOKENIZERS_PARALLELISM because it contains TOKEN. The vault prefix needs no
// separator after it, so QUORVEL_VAULTX is secret while QUORVEL_VAUL, one letter short, is not.
// Case is ignored, as my_apikey shows.
TEST(SecretEnvName, MarkersAndVaultPrefix) {
    struct Case {
        std::string_view name;
        bool secret;
    };
    const Case cases[] = {
        {"OPENAI_API_KEY", true}, {"GITHUB_TOKEN", true},
        {"DB_PASSWORD", true},    {"quorvel_vault_passphrase", true},
        {"QUORVEL_VAULT", true},  {"QUORVEL_VAULTX", true},
        {"AUTHOR", true},         {"TOKENIZERS_PARALLELISM", true},
        {"my_apikey", true},      {"SSH_PRIVATE_KEY", true},
        {"X_SESSION_KEY", true},  {"GOOGLE_CREDENTIALS", true},
        {"QUORVEL_VAUL", false},  {"QUORVEL_HOME", false},
        {"PATH", false},          {"KUBECONFIG", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_secret_env_name(c.name), c.secret) << c.name;
}

// Being harmless is not enough to pass: USERPROFILE, COMSPEC and APPDATA carry no secret marker
// and are still dropped because they are not listed. Path matches regardless of case and keeps the
// parent's spelling in the result.
TEST(ScrubbedEnv, BashKeepsOnlyPassThroughNames) {
    EXPECT_EQ(build_scrubbed_env({}, parent), (EnvPairs{
                                                  {"Path", "/usr/bin:/bin"},
                                                  {"SystemRoot", "C:\\Windows"},
                                                  {"Temp", "/var/tmp"},
                                                  {"HOME", "/home/u"},
                                              }));
}

// The variables that locate an installed toolchain pass for every caller, and no other: a
// token or key variable beside them stays out, and so does a name that only looks like theirs.
TEST(ScrubbedEnv, ToolchainLocationsPassAndNothingBesideThem) {
    const EnvPairs toolchains{{"RUSTUP_HOME", "/usr/local/rustup"}, {"CARGO_HOME", "/usr/local/cargo"},
                              {"GOPATH", "/go"},                     {"GOROOT", "/usr/local/go"},
                              {"JAVA_HOME", "/usr/lib/jvm/java"},    {"VIRTUAL_ENV", "/w/.venv"},
                              {"CONDA_PREFIX", "/opt/conda"},        {"PYENV_ROOT", "/home/u/.pyenv"},
                              {"NVM_DIR", "/home/u/.nvm"},           {"CARGO_REGISTRY_TOKEN", "t"},
                              {"GOPROXY", "https://proxy"},          {"JAVA_TOOL_OPTIONS", "-X"},
                              {"NPM_TOKEN", "n"},                    {"CONDA_DEFAULT_ENV", "base"}};
    EXPECT_EQ(names_of(build_scrubbed_env({}, toolchains)),
              (std::vector<std::string>{"RUSTUP_HOME", "CARGO_HOME", "GOPATH", "GOROOT", "JAVA_HOME", "VIRTUAL_ENV",
                                        "CONDA_PREFIX", "PYENV_ROOT", "NVM_DIR"}));
    const std::string_view prefixes[] = {"CLOUDSDK_"};
    // No toolchain name starts with this prefix, so the result must equal the plain call. That
    // shows the prefix variant starts from the same base names.
    EXPECT_EQ(names_of(build_scrubbed_env_with_prefixes({}, prefixes, toolchains)),
              names_of(build_scrubbed_env({}, toolchains)));
}

TEST(ScrubbedEnv, ExtraNamesNeverLetSecretsThrough) {
    // KUBECONFIG is admitted and finds the parent's lower-case kubeconfig. KUBE_TOKEN and
    // OPENAI_API_KEY are requested as well but stay out, since the secret test overrides the extra
    // list.
    const std::string_view extra[] = {"KUBECONFIG", "KUBE_TOKEN", "OPENAI_API_KEY"};
    // kubeconfig comes before HOME because the result follows the parent's order, not base names
    // first and extras after.
    EXPECT_EQ(names_of(build_scrubbed_env(extra, parent)),
              (std::vector<std::string>{"Path", "SystemRoot", "Temp", "kubeconfig", "HOME"}));
}

TEST(ScrubbedEnv, AwsAlwaysPassedNamesAndPrefix) {
    // Unlike the extra names above, these pass even when they look secret, which is how
    // AWS_SECRET_ACCESS_KEY gets through. AWS_PROFILE and AWS_DEFAULT_REGION are absent from the
    // parent and simply add nothing.
    const std::string_view always[] = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                                       "AWS_SESSION_TOKEN", "AWS_PROFILE",
                                       "AWS_REGION",        "AWS_DEFAULT_REGION"};
    // The prefix admits AWS_CONFIG_FILE, which is not in the always list.
    // AWS_SHARED_CREDENTIALS_FILE has the prefix too but is held back by its secret marker.
    const std::string_view prefixes[] = {"AWS_"};
    EXPECT_EQ(names_of(build_scrubbed_env_with_prefixes(always, prefixes, parent)),
              (std::vector<std::string>{"Path", "SystemRoot", "Temp", "AWS_ACCESS_KEY_ID",
                                        "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                                        "AWS_CONFIG_FILE", "aws_region", "HOME"}));
}

// CLOUDSDK_AUTH_ACCESS_TOKEN_FILE matches the prefix yet is dropped for its marker, so a prefix
// match alone does not exempt a name from the secret test.
TEST(ScrubbedEnv, GoogleCloudPrefixComesAfterTheSecretTest) {
    const std::string_view prefixes[] = {"CLOUDSDK_"};
    EXPECT_EQ(
        names_of(build_scrubbed_env_with_prefixes({}, prefixes, parent)),
        (std::vector<std::string>{"Path", "SystemRoot", "Temp", "CLOUDSDK_CORE_PROJECT", "HOME"}));
}

TEST(ScrubbedEnv, NoListedNameGivesAnEmptyList) {
    EXPECT_EQ(build_scrubbed_env({}, EnvPairs{{"OPENAI_API_KEY", "x"}, {"FOO", "y"}}), EnvPairs{});
}

TEST(ScrubbedEnv, ProcessEnvironmentOverloadReadsNow) {
    qorva_testkit::EnvScope scope;
    scope.set("OPENAI_API_KEY", "sk-live")
        .set("QUORVEL_VAULT_PASSPHRASE", "pp")
        .set("LANG", "C.UTF-8");
    // Must come after the variables are set: this overload takes no parent list, and LANG is
    // expected to hold the value assigned just above.
    const EnvPairs env = build_scrubbed_env({});
    EXPECT_EQ(find_env(env, "OPENAI_API_KEY"), std::nullopt);
    EXPECT_EQ(find_env(env, "QUORVEL_VAULT_PASSPHRASE"), std::nullopt);
    EXPECT_EQ(find_env(env, "LANG"), "C.UTF-8");
}

// The whole value has to match, without trimming: " 1" and "1 " are off, as are an unset variable
// and an empty one. The \xff row covers a byte outside ASCII.
TEST(EnvSwitch, OnlyOneAndTrueInAnyCase) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const Case cases[] = {
        {"1", true},           {"true", true}, {"TRUE", true}, {"True", true},
        {std::nullopt, false}, {"", false},    {"yes", false}, {"0", false},
        {"2", false},          {" 1", false},  {"1 ", false},  {"\xff", false},
    };
    // The fallback text keeps an unset value distinguishable from an empty one in a failure
    // message.
    for (const auto& c : cases)
        EXPECT_EQ(env_switch_on(c.value), c.on) << c.value.value_or("<unset>");
}

// Inherited names come out in a fixed order, PATH before HOME, although the parent lists HOME
// first. Lookup here is by exact case, so Path is ignored, unlike in the scrubbed list. Duplicates
// are kept on purpose: caller entries follow inherited ones and the private temporary directory
// comes last, so a later last-wins pass settles PATH on /usr/bin and TMPDIR on /tmp.
TEST(SandboxChildEnv, InheritedThenCallerThenPrivateTemp) {
    const EnvPairs parent_env{{"OPENAI_API_KEY", "sk"},
                              {"HOME", "/home/u"},
                              {"PATH", "/bin"},
                              {"Path", "/ignored"},
                              {"TERM", "xterm"}};
    const EnvPairs caller{{"PATH", "/usr/bin"}, {"TMPDIR", "/home/u/tmp"}, {"TMP", "/x"}};
    EXPECT_EQ(sandbox_child_env_pairs(caller, parent_env), (EnvPairs{
                                                               {"PATH", "/bin"},
                                                               {"HOME", "/home/u"},
                                                               {"TERM", "xterm"},
                                                               {"PATH", "/usr/bin"},
                                                               {"TMPDIR", "/home/u/tmp"},
                                                               {"TMP", "/x"},
                                                               {"TMPDIR", "/tmp"},
                                                               {"TMP", "/tmp"},
                                                               {"npm_config_cache", "/tmp/.npm"},
                                                           }));
}

TEST(SandboxChildEnv, EmptyParentAndCallerGiveOnlyTheTemporaryDirectory) {
    // TMP is missing here but present in the previous case, where the caller had supplied it.
    // TMPDIR and npm_config_cache are added regardless.
    EXPECT_EQ(sandbox_child_env_pairs({}, {}), (EnvPairs{{"TMPDIR", "/tmp"}, {"npm_config_cache", "/tmp/.npm"}}));
}

// Names are compared by exact case, so PATH and Path stay separate, and upper case sorts first. Of
// the two PATH entries the later /usr/bin wins, and an empty value still yields "A=".
TEST(SandboxEnvBlock, SortedOneEntryPerNameLastWins) {
    const EnvPairs pairs{{"TMPDIR", "/home/u/tmp"}, {"PATH", "/bin"},   {"Path", "x"},
                         {"PATH", "/usr/bin"},      {"TMPDIR", "/tmp"}, {"A", ""}};
    EXPECT_EQ(sandbox_env_block(pairs),
              (std::vector<std::string>{"A=", "PATH=/usr/bin", "Path=x", "TMPDIR=/tmp"}));
}

TEST(SandboxEnvBlock, EmptyListGivesEmptyEnvironment) {
    EXPECT_EQ(sandbox_env_block({}), std::vector<std::string>{});
}

// Key checks reject an empty name, '=', control characters and NUL. Values may not contain NUL,
// and for names such as PATH and SHELL, matched in any case, line breaks and tabs are refused too.
// Messages quote the key as given, with a NUL or tab shown escaped.
TEST(SandboxEnvBlock, RefusesBrokenPairsWithExactTexts) {
    struct Case {
        EnvPairs pairs;
        std::string error;
    };
    // The explicit length 3 keeps the embedded NUL; building the string from the literal alone
    // would stop at "A".
    const Case cases[] = {
        {{{"", "x"}}, "env key is empty"},
        {{{"A=B", "x"}}, "env key \"A=B\" contains '=' or a control character or NUL"},
        {{{std::string("A\0B", 3), "x"}},
         "env key \"A\\0B\" contains '=' or a control character or NUL"},
        {{{"TAB\tNAME", "x"}}, "env key \"TAB\\tNAME\" contains '=' or a control character or NUL"},
        {{{"V", std::string("a\0b", 3)}}, "env value for \"V\" contains NUL"},
        {{{"PATH", "/bin\t"}},
         "env value for security-relevant key \"PATH\" contains a newline or tab"},
        {{{"path", "/bin\n"}},
         "env value for security-relevant key \"path\" contains a newline or tab"},
        {{{"SHELL", "/bin/sh\r"}},
         "env value for security-relevant key \"SHELL\" contains a newline or tab"},
        // The first failing pair decides, even after good ones.
        {{{"OK", "1"}, {"", "x"}, {"A=B", "y"}}, "env key is empty"},
    };
    for (const auto& c : cases) {
        auto block = sandbox_env_block(c.pairs);
        // Stops the test before error() is read from a result that holds a value.
        ASSERT_FALSE(block.has_value()) << c.error;
        EXPECT_EQ(block.error(), c.error);
    }
}

TEST(SandboxEnvBlock, TabAllowedOutsideSecurityRelevantNames) {
    EXPECT_EQ(sandbox_env_block({{"NOTES", "a\tb"}}), (std::vector<std::string>{"NOTES=a\tb"}));
}

// TMPDIR is not loggable even though the sandbox sets it, because the check covers inherited names
// only. Case is ignored here, although inheritance itself matches PATH exactly.
TEST(LoggableEnvKey, InheritedNamesOnly) {
    EXPECT_TRUE(is_loggable_env_key("PATH"));
    EXPECT_TRUE(is_loggable_env_key("path"));
    EXPECT_TRUE(is_loggable_env_key("TERM"));
    EXPECT_FALSE(is_loggable_env_key("GITHUB_TOKEN"));
    EXPECT_FALSE(is_loggable_env_key("TMPDIR"));
}

TEST(ProcessEnvPairs, ListsTheProcessEnvironment) {
    qorva_testkit::EnvScope scope;
    // The value contains '=', so the entry has to be split at the first one: splitting at the last
    // would give a name ending in "=a".
    scope.set("QORVA_SANDBOX_TEST_VAR", "a=b");
    EXPECT_EQ(find_env(process_env_pairs(), "QORVA_SANDBOX_TEST_VAR"), "a=b");
}

} // namespace
} // namespace qorva_sandbox
