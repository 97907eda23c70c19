/*
 * Checks which environment variables reach a git process that the program starts. A shell script
 * named git is placed first on PATH and appends its environment to a file, which the test reads
 * back after running a command. The temporary folder is declared before the variable guard, so the
 * variables are restored before the folder holding the script is removed.
 */
#include <qorva_runtime/server_env.hpp>

#include <qorva_base/secrets.hpp>
#include <qorva_runtime/git_settings.hpp>
#include <qorva_runtime/process.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace qorva_runtime {
namespace {

namespace fs = std::filesystem;

/// Sets variables for the life of the test and puts back what was there.
class ScopedVariables {
public:
    // Records the old value, or its absence, before overwriting it, and returns the object so that
    // calls can be chained.
    ScopedVariables& set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        m_saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        ::setenv(name.c_str(), value.c_str(), 1);
        return *this;
    }
    ~ScopedVariables() {
        // Undoing in reverse matters when a name is set twice: the entry saved first holds the
        // original value and has to be written last.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "qorva-helper-env-XXXXXX").string();
        // mkdtemp replaces the X characters in pattern itself, so pattern holds the real name
        // afterwards. On failure path stays empty, which the test asserts against before using it.
        path = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload reports failure without throwing a filesystem error out of the
        // destructor.
        fs::remove_all(path, ec);
    }
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The host's git and every other helper get the program's environment without the keys it
// registered: a git found first on PATH writes down what it was given.
TEST(HelperEnvironment, TheHostsGitSeesNoRegisteredKey) {
    TempFolder dir;
    ASSERT_FALSE(dir.path.empty());
    const auto seen = dir.path / "seen-env";
    fs::create_directory(dir.path / "shim");
    {
        std::ofstream shim(dir.path / "shim/git");
        // Appending keeps the output of earlier runs, which the count at the end of the test
        // depends on.
        shim << "#!/bin/sh\nenv >> " << seen.string() << "\nexit 0\n";
    }
    fs::permissions(dir.path / "shim/git", fs::perms(0700));
    fs::create_directory(dir.path / "repo");

    const std::string key = "sk-proj-host-git-0123456789abcdef";
    ScopedVariables vars;
    const char* path = std::getenv("PATH");
    // The previous PATH stays behind the shim folder so that the script can still find env.
    vars.set("PATH", (dir.path / "shim").string() + ":" + (path ? path : "/usr/bin:/bin"))
        .set("OPENAI_API_KEY", key)
        .set("QORVA_TEST_WRAPPED", "token=" + key + ";")
        .set("QORVA_TEST_PLAIN", "kept");
    qorva_base::register_secret(key);

    auto git = host_git(dir.path / "repo", {"status", "--porcelain"});
    ASSERT_TRUE(git.has_value()) << git.error();
    auto ran = run(git->stdout_null(), CancelToken::never());
    ASSERT_TRUE(ran.has_value());
    const auto text = read_all(seen);
    // The registry outlives this test, so it is emptied before the checks on the captured text.
    qorva_base::clear_registered_secrets();

    EXPECT_NE(text.find("QORVA_TEST_PLAIN=kept"), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(text.find("OPENAI_API_KEY"), std::string::npos) << text;
    EXPECT_EQ(text.find("QORVA_TEST_WRAPPED"), std::string::npos) << text;
    // Both runs (the configuration listing and the command) went through the shim.
    std::size_t runs = 0;
    // Each run writes the plain variable once, so its occurrences in the file count the runs.
    for (std::size_t at = text.find("QORVA_TEST_PLAIN=kept"); at != std::string::npos;
         at = text.find("QORVA_TEST_PLAIN=kept", at + 1))
        ++runs;
    EXPECT_EQ(runs, 2U);
}

} // namespace
} // namespace qorva_runtime
