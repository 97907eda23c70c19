/*
 * Checks the reader of an old YAML settings file and the migration that carries what it reads into
 * the TOML user file. The first two tests give text straight to the reader and compare the record
 * or the exact error. The others lay files out in a temporary directory, run the migration against
 * a made-up environment and judge it by the files left behind and the captured log, since the call
 * hands back no result. A migration that goes through logs one INFO line, one that fails logs one
 * WARN line and leaves the user file as it was.
 */
#include <qorva_config/legacy_yaml.hpp>

#include <qorva_config/config.hpp>
#include <qorva_config/toml/source.hpp>

#include <qorva_base/log.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {
namespace legacy_yaml_test {

using qorva_config::LegacyYaml;
using qorva_config::LegacyYamlMemory;
using qorva_config::LegacyYamlModel;

// Each row gives the whole record the reader must return, the model section first and the memory
// section second, and one comparison covers both. A field that is ignored by the reader therefore
// shows up as a difference only if it changed one of these two sections.
TEST(LegacyYamlReader, Records) {
    struct Case {
        std::string name;
        std::string yaml;
        LegacyYaml expected;
    };
    // The rows keep two kinds of emptiness apart. A section that is absent, null or has nothing
    // after its colon gives no section at all, so `memory: null` yields nullopt. A section that is
    // a mapping gives a record even if no field in it is set: `memory_enabled: ~` yields an empty
    // LegacyYamlMemory, and a model with unknown keys alone yields an empty LegacyYamlModel.
    const std::vector<Case> cases = {
        {"a model mapping", "model:\n  default: m\n  provider: openai\n  base_url: https://o.test/v1\n",
         {LegacyYamlModel{"m", "openai", "https://o.test/v1"}, std::nullopt}},
        {"memory switch in capitals", "memory:\n  memory_enabled: FALSE\n", {std::nullopt, LegacyYamlMemory{false}}},
        {"True and tilde", "memory:\n  memory_enabled: True\nmodel:\n  default: ~\n",
         {LegacyYamlModel{}, LegacyYamlMemory{true}}},
        {"null memory switch", "memory:\n  memory_enabled: ~\n", {std::nullopt, LegacyYamlMemory{}}},
        {"null model", "model: ~\nmemory: null\n", {}},
        {"model with nothing after its colon", "model:\n", {}},
        {"scalars of any kind are text", "model:\n  provider: 42\n  default: true\n  base_url: 'q'\n",
         {LegacyYamlModel{"true", "42", "q"}, std::nullopt}},
        {"unknown keys at every level", "other: [1, {a: b}]\nmodel:\n  temperature: 0.5\n  nested: {x: [y]}\n",
         {LegacyYamlModel{}, std::nullopt}},
        {"a document with only a comment", "# nothing\n---\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = qorva_config::read_legacy_yaml(c.yaml);
        // This has to be an ASSERT: the next line dereferences the result, which is undefined for
        // an expected that holds an error.
        ASSERT_TRUE(read.has_value()) << read.error().display();
        EXPECT_EQ(*read, c.expected);
    }
}

// The texts are compared to the letter because the migration puts them into its warning after
// "could not parse" and the path. A change of wording or position in the reader is a change of
// what the user sees in the log.
TEST(LegacyYamlReader, Errors) {
    struct Case {
        std::string name;
        std::string yaml;
        std::string message; // exact, or the start when `starts` is set
        // False unless a row says otherwise, so a row has to opt out of the exact comparison. The
        // key that is a sequence does so, as its message goes on after the part given here.
        bool starts = false;
    };
    // As many brackets are closed as are opened, 130 of each, so the text is well-formed YAML and
    // nothing but its depth can be the reason for the refusal.
    std::string deep;
    for (int i = 0; i < 130; ++i) deep += "[";
    for (int i = 0; i < 130; ++i) deep += "]";
    const std::vector<Case> cases = {
        {"an empty file", "", "EOF while parsing a value"},
        {"two documents", "model: {}\n---\nmemory: {}\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"a quoted boolean", "memory:\n  memory_enabled: \"false\"\n",
         "invalid type: string \"false\", expected a boolean at line 2 column 19"},
        {"a word for a boolean", "memory:\n  memory_enabled: yes\n",
         "invalid type: string \"yes\", expected a boolean at line 2 column 19"},
        {"a repeated key", "model:\n  default: a\nmodel:\n  default: b\n", "duplicate field `model` at line 3 column 1"},
        {"a repeated inner key", "model:\n  default: a\n  default: b\n", "duplicate field `default` at line 3 column 3"},
        {"a sequence at the root", "- a\n- b\n", "invalid type: sequence, expected struct LegacyYaml at line 1 column 1"},
        {"a word at the root", "hello\n", "invalid type: string \"hello\", expected struct LegacyYaml at line 1 column 1"},
        {"a scalar for the model", "model: 5\n", "invalid type: integer `5`, expected struct LegacyYamlModel at line 1 column 8"},
        {"a mapping for a text", "model:\n  default: {a: b}\n",
         "invalid type: map, expected a string at line 2 column 12"},
        {"a key that is a sequence", "[a]: 1\n", "invalid type: sequence, expected field identifier", true},
        {"nesting deeper than the limit", "other: " + deep + "\n", "recursion limit exceeded"},
        {"a syntax error", "model: [\n", "did not find expected node content at line 2 column 1"},
        // Streams the YAML tree builder never finished on: refused by the syntax check first.
        {"a comma where the document begins", ",ruepi", "did not find expected node content at line 1 column 1"},
        {"a tag before a comma", "!::2,0", "did not find expected whitespace or line break at line 1 column 5"},
        {"nesting far deeper than the limit", std::string(100000, '['), "recursion limit exceeded"},
        {"an explicit tag", "!pd c\n,t", "YAML tags are not supported at line 1 column 1"},
        {"an anchor", "&prw:2,2el:>\n\n -\n\np]", "YAML anchors and aliases are not supported at line 1 column 1"},
        {"a plain scalar with a line that begins with a comma", "model:\n  default: a\n   ,b\n",
         "a line of a plain scalar begins with ',' at line 2 column 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = qorva_config::read_legacy_yaml(c.yaml);
        // Stops the test when a text is accepted after all, because error() may be called only on
        // a result that holds an error.
        ASSERT_FALSE(read.has_value());
        if (c.starts) {
            EXPECT_TRUE(read.error().display().starts_with(c.message)) << read.error().display();
        } else {
            EXPECT_EQ(read.error().display(), c.message);
        }
    }
}

/// A data home with a legacy file in it, the log captured.
struct Migration {
    // Each Migration has a directory of its own, so a case can't see the files of the one before
    // it. Members are destroyed in reverse order: the log capture ends first and the directory
    // goes last.
    qorva_testkit::TempDir dir;
    qorva_base::MapEnvironment env;
    qorva_base::LogCapture logs;

    // With QUORVEL_HOME set, the legacy file and the user file lie side by side in the same
    // directory. The test that leaves the variable out covers the layout in which they lie apart.
    Migration() { env.set("QUORVEL_HOME", dir.path().string()); }
    std::filesystem::path user_path() const { return dir.file("config.toml"); }
    std::filesystem::path legacy_path() const { return dir.file("config.yaml"); }

    void run() { qorva_config::migrate_legacy_yaml(env); }
    // Gives the captured lines of the configuration's own log target in the order they were
    // logged, with the level put in front so that one comparison checks both. Any level other than
    // Warn is shown as INFO.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& record : logs.records_for("qorva_config::config")) {
            out.push_back(std::string(record.level == qorva_base::LogLevel::Warn ? "WARN " : "INFO ") +
                          record.message);
        }
        return out;
    }
    // value() throws when the migrated file doesn't parse, which fails the test that called it
    // instead of letting it compare a made-up record.
    qorva_config::Config user_config() const { return qorva_config::parse_config_text(dir.read("config.toml")).value(); }
    // Builds the whole success line, including the `rm` advice with the real path of this
    // directory. Without a model in the legacy file the argument is "", and the line reads
    // "(model=)".
    std::string migrated(const std::string& model) const {
        return "INFO Migrated legacy " + legacy_path().string() + " → " + user_path().string() + " (model=" + model +
               "). Review the new config.toml then `rm " + legacy_path().string() + "` when satisfied.";
    }
};

// Returns 0 for a path that can't be examined, which equals none of the modes expected here, so a
// file that was never created fails the comparison too.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    // st_mode also carries the file type. The mask drops it: a regular file with 0100600 gives
    // 0600, and a directory with 040700 gives 0700.
    return static_cast<unsigned>(info.st_mode) & 07777u;
}

// Looks at the records of every log target rather than through messages(), so a start without a
// legacy file has to be silent altogether.
TEST(MigrateLegacyYaml, NoLegacyFileDoesNothing) {
    Migration m;
    m.run();
    EXPECT_FALSE(std::filesystem::exists(m.user_path()));
    EXPECT_TRUE(m.logs.records().empty());
}

// A user file that already names a model ends the migration before anything is written or logged.
// The text is compared as a whole, because reading and rewriting the file could keep the settings
// and still lose the user's `# mine`.
TEST(MigrateLegacyYaml, AConfiguredUserFileIsLeftAlone) {
    Migration m;
    m.dir.write("config.yaml", "model:\n  default: legacy\n");
    const std::string user = "# mine\n[default]\nmodel = \"chosen\"\n";
    m.dir.write("config.toml", user);
    m.run();
    EXPECT_EQ(m.dir.read("config.toml"), user);
    EXPECT_TRUE(m.messages().empty());
}

// The expected record starts from the defaults and each row states just what the migration adds to
// them. Comparing whole records also catches a setting that was changed without being asked for.
TEST(MigrateLegacyYaml, CarriesTheLegacySettingsOver) {
    struct Case {
        std::string name;
        std::string user; // "" leaves the file out
        std::string yaml;
        std::function<void(qorva_config::Config&)> expect; // changes to the user file's record
        std::string model;                                 // in the success message
    };
    using qorva_config::Config;
    // The rows fix which providers entry receives the endpoint. A named provider takes it. With
    // `auto` it goes to the part of the model before the slash, so `openai/gpt-4o` fills
    // providers.openai, while `gpt-4o` has no slash and names the entry whole. Without a model it
    // goes to openrouter. If the legacy file names no provider, the one in the user file counts,
    // as with groq. `auto` is matched by case, so `Auto` is carried over as a name.
    const std::vector<Case> cases = {
        {"model, provider and endpoint", "", "model:\n  default: m\n  provider: openai\n  base_url: https://o.test\n",
         [](Config& c) {
             c.default_section.model = "m";
             c.default_section.provider = "openai";
             c.providers["openai"].base_url = "https://o.test";
         },
         "m"},
        {"auto keeps the provider; the model's prefix names the entry", "",
         "model:\n  default: openai/gpt-4o\n  provider: auto\n  base_url: https://r.test\n",
         [](Config& c) {
             c.default_section.model = "openai/gpt-4o";
             c.providers["openai"].base_url = "https://r.test";
         },
         "openai/gpt-4o"},
        {"a model without a prefix names the entry whole", "",
         "model:\n  default: gpt-4o\n  provider: auto\n  base_url: https://r.test\n",
         [](Config& c) {
             c.default_section.model = "gpt-4o";
             c.providers["gpt-4o"].base_url = "https://r.test";
         },
         "gpt-4o"},
        {"no model at all: openrouter", "", "model:\n  provider: auto\n  base_url: https://r.test\n",
         [](Config& c) { c.providers["openrouter"].base_url = "https://r.test"; }, ""},
        {"Auto is a provider name", "", "model:\n  provider: Auto\n",
         [](Config& c) { c.default_section.provider = "Auto"; }, ""},
        {"an existing entry keeps its other keys",
         "[default]\nprovider = \"groq\"\n[providers.groq]\napi_key = \"k\"\nmodel = \"x\"\n",
         "model:\n  base_url: https://g.test\n",
         [](Config& c) {
             c.default_section.provider = "groq";
             c.providers["groq"].api_key = "k";
             c.providers["groq"].model = "x";
             c.providers["groq"].base_url = "https://g.test";
         },
         ""},
        {"the memory switch creates the section with its defaults", "", "memory:\n  memory_enabled: false\n",
         [](Config& c) {
             // The section has to be created before its switch is set, since memory is optional
             // and empty in the default record. Its other fields then hold the defaults the
             // migrated file must lead to.
             c.memory = qorva_config::MemoryConfig{};
             c.memory->enabled = false;
         },
         ""},
        {"an existing memory section changes only its switch",
         "[memory]\nenabled = true\ndecay_interval_secs = 7\n", "memory:\n  memory_enabled: false\n",
         [](Config& c) {
             c.memory = qorva_config::MemoryConfig{};
             c.memory->enabled = false;
             c.memory->decay_interval_secs = 7;
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Migration m;
        if (!c.user.empty()) m.dir.write("config.toml", c.user);
        m.dir.write("config.yaml", c.yaml);
        m.run();
        Config expected = qorva_config::default_config();
        // The default session directory depends on the data home, which differs for each case, so
        // it can't be part of the table.
        expected.session.directory = (m.dir.path() / "sessions").string();
        c.expect(expected);
        EXPECT_EQ(m.user_config(), expected);
        // Compares the full list, so a second message or a warning beside the success line fails
        // the case as well.
        EXPECT_EQ(m.messages(), std::vector<std::string>{m.migrated(c.model)});
        EXPECT_FALSE(std::filesystem::exists(m.dir.file("config.toml.tmp")));
        EXPECT_EQ(m.dir.read("config.yaml"), c.yaml); // the legacy file is never changed
        // The mode is checked just where the migration created the file. In the other cases the
        // test wrote the file first, with whatever mode its own helper gives.
        if (c.user.empty()) {
            EXPECT_EQ(mode_of(m.user_path()), 0600u);
        }
    }
}

// The first run leaves a user file with a memory section but no model. That isn't enough to count
// as configured, so the second run reads the legacy file again and logs the same line, with the
// model left blank both times.
TEST(MigrateLegacyYaml, WithoutAModelEveryStartMigratesAgain) {
    Migration m;
    m.dir.write("config.yaml", "memory:\n  memory_enabled: false\n");
    m.run();
    m.run();
    EXPECT_EQ(m.messages(), (std::vector<std::string>{m.migrated(""), m.migrated("")}));
}

// Without QUORVEL_HOME the two files are apart: the legacy one is read from .quorvel under HOME,
// and the user file is written to quorvel-core under XDG_DATA_HOME. Neither the data directory nor
// its child exists beforehand, so the run also has to create them.
TEST(MigrateLegacyYaml, TheHomeDirectoryHoldsTheLegacyFileWithoutQuorvelHome) {
    qorva_testkit::TempDir dir;
    qorva_base::MapEnvironment env{{"HOME", dir.file("home").string()}, {"XDG_DATA_HOME", dir.file("data").string()}};
    dir.write("home/.quorvel/config.yaml", "model:\n  default: m\n");
    qorva_base::LogCapture logs;
    qorva_config::migrate_legacy_yaml(env);
    const auto user = dir.file("data/quorvel-core/config.toml");
    EXPECT_EQ(qorva_config::parse_config_text(dir.read("data/quorvel-core/config.toml")).value().default_section.model,
              std::optional<std::string>("m"));
    // The directory that will hold the configuration is open to its owner alone, as is the file in
    // it.
    EXPECT_EQ(mode_of(user.parent_path()), 0700u);
    EXPECT_EQ(logs.records_for("qorva_config::config").size(), 1u);
}

// Each row breaks one step of the migration: reading or parsing the legacy file, reading or
// parsing the user file, or writing the temporary one. The run must not throw. It has to log
// exactly one warning and leave the user's settings as they were.
TEST(MigrateLegacyYaml, ProblemsAreWarningsAndTheUserFileSurvives) {
    struct Case {
        std::string name;
        std::string user;                                    // "" leaves the file out
        std::function<void(const Migration&)> prepare;       // beyond the user file
        // A function instead of a string, because the message contains paths that are known only
        // once the case has its directory.
        std::function<std::string(const Migration&)> warning; // the whole message
    };
    // A directory put where a file is expected makes reading or writing fail with EISDIR, number
    // 21 on Linux. Unlike a file without read permission, this also fails for a test run as root.
    const std::vector<Case> cases = {
        {"an empty legacy file", "", [](const Migration& m) { m.dir.write("config.yaml", ""); },
         [](const Migration& m) {
             return "legacy-yaml-migrate: could not parse " + m.legacy_path().string() +
                    ": EOF while parsing a value — skipping";
         }},
        {"two legacy documents", "", [](const Migration& m) { m.dir.write("config.yaml", "a: 1\n---\nb: 2\n"); },
         [](const Migration& m) {
             return "legacy-yaml-migrate: could not parse " + m.legacy_path().string() +
                    ": deserializing from YAML containing more than one document is not supported — skipping";
         }},
        {"an unreadable legacy file", "", [](const Migration& m) { m.dir.make_dir("config.yaml"); },
         [](const Migration& m) {
             return "legacy-yaml-migrate: could not read " + m.legacy_path().string() +
                    ": Is a directory (os error 21) — skipping";
         }},
        {"a user file that does not parse", "[default\nmodel = 1\n",
         [](const Migration& m) { m.dir.write("config.yaml", "model:\n  default: m\n"); },
         [](const Migration& m) {
             // The reason is taken from the TOML parser itself, so this row checks how the warning
             // is put together and doesn't repeat the parser's wording.
             auto error = qorva_config::parse_config_text("[default\nmodel = 1\n").error().display();
             return "legacy-yaml-migrate: could not parse " + m.user_path().string() + ": " + error + " — skipping";
         }},
        {"a user file of the wrong shape", "[default]\nmax_tokens = \"x\"\n",
         [](const Migration& m) { m.dir.write("config.yaml", "model:\n  default: m\n"); },
         [](const Migration& m) {
             auto error = qorva_config::parse_config_text("[default]\nmax_tokens = \"x\"\n").error().display();
             return "legacy-yaml-migrate: could not parse " + m.user_path().string() + ": " + error + " — skipping";
         }},
        {"a user file that cannot be read", "",
         [](const Migration& m) {
             m.dir.make_dir("config.toml");
             m.dir.write("config.yaml", "model:\n  default: m\n");
         },
         [](const Migration& m) {
             return "legacy-yaml-migrate: could not read " + m.user_path().string() +
                    ": Is a directory (os error 21) — skipping";
         }},
        {"the temporary file cannot be written", "[tools]\n",
         [](const Migration& m) {
             // The user file of this row has no model, so the migration goes on to the write, and
             // the directory at the temporary path makes it fail there. `[tools]` must still be
             // the whole content of the user file afterwards.
             m.dir.make_dir("config.toml.tmp");
             m.dir.write("config.yaml", "model:\n  default: m\n");
         },
         [](const Migration& m) {
             return "legacy-yaml-migrate: could not write tmp file " + m.dir.file("config.toml.tmp").string() +
                    ": Is a directory (os error 21) — skipping";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Migration m;
        if (!c.user.empty()) m.dir.write("config.toml", c.user);
        c.prepare(m);
        m.run();
        EXPECT_EQ(m.messages(), std::vector<std::string>{"WARN " + c.warning(m)});
        // A given user file must keep its bytes, and one that was left out must not appear. The
        // row that puts a directory at that path is passed over, as the path exists there by the
        // test's own doing.
        if (!c.user.empty()) {
            EXPECT_EQ(m.dir.read("config.toml"), c.user);
        } else if (!std::filesystem::is_directory(m.user_path())) {
            EXPECT_FALSE(std::filesystem::exists(m.user_path()));
        }
    }
}

// XDG_DATA_HOME points at a regular file, so the directory below it can't be made and the system
// answers ENOTDIR, number 20 on Linux. The failure comes before any file is written, and the
// user's `blocker` has to keep its content.
TEST(MigrateLegacyYaml, ACreationFailureIsAWarning) {
    qorva_testkit::TempDir dir;
    dir.write("blocker", "x");
    qorva_base::MapEnvironment env{{"HOME", dir.file("home").string()},
                                   {"XDG_DATA_HOME", dir.file("blocker").string()}};
    dir.write("home/.quorvel/config.yaml", "model:\n  default: m\n");
    qorva_base::LogCapture logs;
    qorva_config::migrate_legacy_yaml(env);
    auto records = logs.records_for("qorva_config::config");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "legacy-yaml-migrate: could not create " + dir.file("blocker/quorvel-core").string() +
                                      ": Not a directory (os error 20) — skipping");
    EXPECT_EQ(dir.read("blocker"), "x");
}

} // namespace legacy_yaml_test
} // namespace
