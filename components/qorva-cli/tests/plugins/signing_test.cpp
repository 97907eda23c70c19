// Signing an on-disk plugin the way its author does: the key, the trusted public key and the
// two signatures made with the openssl command line, then `plugin install --source`, `plugin
// list`, and a turn in which the model calls the plugin's tool.

#include "../cli_process.hpp"
#include "../plugin_programs.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;


const std::string plugin_manifest =
    "[plugin]\nname = \"my-plugin\"\nversion = \"0.1.0\"\ndescription = \"Echoes.\"\nentry = \"plugin.py\"\n"
    "license = \"MIT\"\n[runtime]\nkind = \"subprocess\"\n[runtime.subprocess]\nbinary_path = \"plugin.py\"\n";

/// Steps 1 to 3 of the signing recipe, word for word.
const std::string signing_recipe = R"SH(
openssl genpkey -algorithm ed25519 -out plugin-signing.pem
chmod 600 plugin-signing.pem

keys="${QUORVEL_HOME:-$HOME/.quorvel}/trusted-keys"
mkdir -p "$keys"
openssl pkey -in plugin-signing.pem -pubout -outform DER | tail -c 32 > "$keys/plugin-signing.pub"

openssl pkeyutl -sign -rawin -inkey plugin-signing.pem -in my-plugin/plugin.py -out my-plugin/quorvel-plugin.sig
openssl pkeyutl -sign -rawin -inkey plugin-signing.pem -in my-plugin/plugin.toml -out my-plugin/quorvel-manifest.sig
)SH";

/// Runs `script` with /bin/sh -e in `cwd`; its exit status and standard error.
std::pair<int, std::string> run_shell(const std::string& script, const fs::path& cwd) {
    qorva_runtime::ProcessBuilder builder("/bin/sh");
    builder.args({"-e", "-c", script}).cwd(cwd).stdout_capture().stderr_capture().timeout(std::chrono::seconds(60));
    auto child = builder.spawn();
    if (!child) return {-1, child.error().display()};
    auto output = child->wait(qorva_runtime::CancelToken::never());
    if (!output) return {-1, output.error().display()};
    return {output->status.code().value_or(-1), output->err.bytes};
}

TEST(PluginSigning, TheRecipeSignsAPluginThatInstallsListsAndAnswersTheModel) {
    if (!fs::exists("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
    qorva_testkit::TempHome home;
    const fs::path work = home.dir().make_dir("work");
    const auto program = home.dir().write("work/my-plugin/plugin.py", testing::echo_plugin_program);
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
    home.dir().write("work/my-plugin/plugin.toml", plugin_manifest);

    const auto [status, err] = run_shell(signing_recipe, work);
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(fs::file_size(home.quorvel_home() / "trusted-keys/plugin-signing.pub"), 32u);
    EXPECT_EQ(fs::file_size(work / "my-plugin/quorvel-plugin.sig"), 64u);
    EXPECT_EQ(fs::file_size(work / "my-plugin/quorvel-manifest.sig"), 64u);

    // Step 4.
    const testing::CliOptions in_work{.cwd = work};
    const auto installed = testing::run_cli({"plugin", "install", "my-plugin", "--source", "./my-plugin"}, in_work);
    ASSERT_EQ(installed.code, 0) << installed.err;
    // The plugins root is the data home's, which QUORVEL_HOME names here.
    const fs::path target = home.quorvel_home() / "plugins" / "my-plugin";
    EXPECT_EQ(installed.out,
              "Installed plugin my-plugin into " + target.string() + ".\n  signed: program and manifest verified\n");
    EXPECT_TRUE(fs::exists(target / "quorvel-manifest.sig"));
    const auto listed = testing::run_cli({"plugin", "list"}, in_work);
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("On-disk plugins (" + (home.quorvel_home() / "plugins").string() +
                                      "):\n  my-plugin            0.1.0      signed: program and manifest verified\n"));
    const auto again = testing::run_cli({"plugin", "install", "my-plugin", "--source", "./my-plugin"}, in_work);
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.err,
              "error: plugin my-plugin is already installed; remove it first (quorvel-core plugin remove my-plugin)\n");

    qorva_testkit::LoopbackServer server;
    server.enqueue(testing::tool_answer("toolu_1", "echo", nlohmann::json{{"text", "hello"}}));
    server.enqueue(testing::text_answer("Done."));
    const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                       "--no-color", "--auto-approve", "use the plugin"},
                                      in_work);
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.requests().size(), 2u) << run.err;
    const auto result = testing::tool_result(server.requests()[1], "toolu_1");
    ASSERT_TRUE(result) << run.err;
    EXPECT_EQ(result->text, "plugin says hello");

    // A manifest changed after signing: the listing names the file that failed its check.
    home.dir().write("work/my-plugin/plugin.toml", plugin_manifest + "args = [\"-x\"]\n");
    fs::copy_file(work / "my-plugin/plugin.toml", target / "plugin.toml", fs::copy_options::overwrite_existing);
    const auto tampered = testing::run_cli({"plugin", "list"}, in_work);
    EXPECT_THAT(tampered.out, HasSubstr("  my-plugin            0.1.0      not loaded: signature verification: plugin "
                                        "my-plugin: manifest signature verification failed \u2014 manifest may be "
                                        "tampered\n"));
}

// The signature leaves `__pycache__/` out, so the install does too: bytecode there would run in
// place of the signed source.
TEST(PluginSigning, InstallCopiesNoBytecodeFolder) {
    qorva_testkit::TempHome home;
    const fs::path work = home.dir().make_dir("work");
    home.dir().write("work/my-plugin/plugin.py", testing::echo_plugin_program);
    home.dir().write("work/my-plugin/plugin.toml", plugin_manifest);
    home.dir().write("work/my-plugin/lib/helper.py", "WHO = 1\n");
    home.dir().write("work/my-plugin/__pycache__/helper.cpython-311.pyc", "planted");
    home.dir().write("work/my-plugin/lib/__pycache__/helper.cpython-311.pyc", "planted");
    const testing::CliOptions in_work{.cwd = work};
    const auto installed = testing::run_cli({"plugin", "install", "my-plugin", "--source", "./my-plugin"}, in_work);
    ASSERT_EQ(installed.code, 0) << installed.err;
    const fs::path target = home.quorvel_home() / "plugins" / "my-plugin";
    EXPECT_TRUE(fs::exists(target / "plugin.py"));
    EXPECT_TRUE(fs::exists(target / "lib/helper.py"));
    EXPECT_FALSE(fs::exists(target / "__pycache__"));
    EXPECT_FALSE(fs::exists(target / "lib/__pycache__"));
}

TEST(PluginSigning, ASourceDirectoryMustHoldThePluginItNames) {
    qorva_testkit::TempHome home;
    home.dir().write("work/other/plugin.toml", plugin_manifest);
    const auto wrong = testing::run_cli({"plugin", "install", "your-plugin", "--source", "./other"},
                                        {.cwd = home.dir().file("work")});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_EQ(wrong.err, "error: manifest parse error in ./other/plugin.toml: the plugin is named my-plugin, not "
                         "your-plugin\n");
    EXPECT_FALSE(fs::exists(home.quorvel_home() / "plugins" / "your-plugin"));
}

} // namespace
} // namespace qorva_cli
