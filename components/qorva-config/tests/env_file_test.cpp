#include <qorva_config/env_file.hpp>

#include <qorva_base/log.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {
namespace env_file_test {

const std::string header = "# Quorvel credentials store — managed by the Config TUI.\n"
                           "# Do not edit values that contain newlines; one entry per line only.\n";

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<unsigned>(info.st_mode) & 07777u;
}

TEST(EnvFile, HeaderIsFixed) {
    EXPECT_EQ(header.size(), 128u);
    EXPECT_EQ(qorva_config::render_env_file({}), header);
}

TEST(EnvFile, SavesKeepKeyOrderAndReplaceEntries) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file("home/.quorvel/.env");
    qorva_base::LogCapture logs;

    ASSERT_TRUE(qorva_config::write_env_key(path, "OPENAI_API_KEY", "sk-1").has_value());
    EXPECT_EQ(dir.read("home/.quorvel/.env"), header + "OPENAI_API_KEY=sk-1\n");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);

    ASSERT_TRUE(qorva_config::write_env_key(path, "ANTHROPIC_API_KEY", "a b").has_value());
    ASSERT_TRUE(qorva_config::write_env_key(path, "OPENAI_API_KEY", "sk-2").has_value());
    EXPECT_EQ(dir.read("home/.quorvel/.env"), header + "ANTHROPIC_API_KEY=\"a b\"\nOPENAI_API_KEY=sk-2\n");

    auto records = logs.records_for("qorva_config::env_file");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "env_file: wrote key");
    EXPECT_EQ(records[0].fields, (std::vector<std::pair<std::string, qorva_base::LogValue>>{
                                     {"env_var", qorva_base::LogValue("OPENAI_API_KEY")}}));
}

TEST(EnvFile, InvalidKeysAndValuesTouchNothing) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file("sub/.env");
    for (std::string key : {"openai", "1KEY", "_KEY", "MY-KEY", "", "Abc"}) {
        auto saved = qorva_config::write_env_key(path, key, "v");
        ASSERT_FALSE(saved.has_value()) << key;
        EXPECT_EQ(saved.error().kind(), qorva_config::EnvFileError::Kind::InvalidKey);
        EXPECT_EQ(saved.error().display(), "invalid env var key: " + key + " (must match ^[A-Z][A-Z0-9_]*$)");
    }
    for (std::string value : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
        auto saved = qorva_config::write_env_key(path, "KEY", value);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().display(), "invalid env var value: contains newline, carriage-return, or NUL byte");
    }
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
    EXPECT_TRUE(qorva_config::validate_env_key("OPENAI_API_KEY").has_value());
    EXPECT_TRUE(qorva_config::validate_env_key("X").has_value());
}

TEST(EnvFile, ValueForms) {
    struct Case {
        std::string value;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"plain", "K=plain\n"},
        {"", "K=\n"},
        {"tab\there", "K=\"tab\there\"\n"},
        {"say \"hi\" now", "K=\"say \\\"hi\\\" now\"\n"},
        {"a=b", "K=\"a=b\"\n"},
        {"back\\slash", "K=back\\slash\n"},
        {"'single'", "K='single'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        qorva_testkit::TempDir dir;
        ASSERT_TRUE(qorva_config::write_env_key(dir.file(".env"), "K", c.value).has_value());
        const std::string text = dir.read(".env");
        EXPECT_EQ(text, header + c.line);
        EXPECT_EQ(qorva_config::read_env_entries(text).at("K"), c.value);
        // Saving another key leaves the line as it was.
        ASSERT_TRUE(qorva_config::write_env_key(dir.file(".env"), "Z", "1").has_value());
        EXPECT_EQ(dir.read(".env"), header + c.line + "Z=1\n");
    }
}

TEST(EnvFile, HandWrittenLinesAreNormalised) {
    qorva_testkit::TempDir dir;
    dir.write(".env", "# my notes\r\n\r\n  SPACED  =  value with spaces  \r\nQUOTED=\"q v\"\r\nSINGLE='s'\r\n"
                      "export EXPORTED=1\r\nlower=1\r\nHASH=a#b\r\nNOEQUALS\r\nSPACED=later\r\n");
    auto entries = qorva_config::read_env_entries(dir.read(".env"));
    EXPECT_EQ(entries, (std::map<std::string, std::string>{
                           {"HASH", "a#b"}, {"QUOTED", "q v"}, {"SINGLE", "'s'"}, {"SPACED", "later"}}));
    ASSERT_TRUE(qorva_config::write_env_key(dir.file(".env"), "NEW", "n").has_value());
    EXPECT_EQ(dir.read(".env"), header + "HASH=a#b\nNEW=n\nQUOTED=\"q v\"\nSINGLE='s'\nSPACED=later\n");
}

TEST(EnvFile, ReplacedFileIsOwnerOnlyAndBareNamesUseTheWorkingDirectory) {
    qorva_testkit::TempDir dir;
    const auto path = dir.write(".env", "A=1\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(qorva_config::write_env_key(path, "B", "2").has_value());
    EXPECT_EQ(mode_of(path), 0600u); // it holds keys, whatever mode the old file had

    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto saved = qorva_config::write_env_key(".env", "C", "3");
    std::filesystem::current_path(before);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(dir.read(".env"), header + "A=1\nB=2\nC=3\n");
}

TEST(EnvFile, UnreadableFileIsAnIoErrorAndStaysAsItWas) {
    qorva_testkit::TempDir dir;
    dir.write(".env", std::string("A=\xff\n"));
    auto saved = qorva_config::write_env_key(dir.file(".env"), "B", "2");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), qorva_config::EnvFileError::Kind::Io);
    EXPECT_TRUE(saved.error().display().starts_with("env file I/O error: ")) << saved.error().display();
    EXPECT_EQ(dir.read(".env"), std::string("A=\xff\n"));
}

} // namespace env_file_test
} // namespace
