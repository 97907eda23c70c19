/*
 * Checks that a Config written as TOML has the expected text and parses back to an equal record.
 * Hand-made cases change one part of a fixed base configuration, look for a piece of the text and
 * then compare the parsed record as a whole. The writers for single floats, strings and keys are
 * tested directly. A seeded generator then sends random records through write, read and write
 * again. NaN has its own test, because a record that holds it never equals itself.
 */
#include <qorva_config/config_writer.hpp>

#include <qorva_config/config.hpp>
#include <qorva_config/toml/source.hpp>
#include <qorva_config/toml/writer.hpp>

#include <qorva_json/record.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <bit>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qorva_config;

// Reads in binary mode, so line ends are compared as they are stored. A file that cannot be opened
// gives an empty string, which then fails the comparison in the test.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QORVA_FIXTURES_DIR) + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Uses EXPECT because the ASSERT macros return without a value and so do not fit a function that
// returns a string. After a failure the empty string lets the caller carry on, and its own checks
// fail as well.
std::string serialized(const Config& config) {
    auto text = config_serialize(config);
    EXPECT_TRUE(text.has_value()) << text.error().display();
    return text.value_or("");
}

// Used for failure messages only, where two unequal records can be compared by eye.
std::string as_json(const Config& config) { return qorva_json::write(config, qorva_json::Style::Pretty); }

TEST(ConfigSerialize, DefaultConfigMatchesTheGoldenFile) {
    // Must come before the first default_config() call and live until the last one, so that the
    // written text and the record it is compared with come from the same data home.
    qorva_testkit::EnvScope env{{"QUORVEL_HOME", std::string("/home/ada/.local/share/quorvel-core")}};
    const std::string text = serialized(default_config());
    EXPECT_EQ(text, fixture("default_config.toml"));
    EXPECT_EQ(parse_config_text(text).value(), default_config());
}

// The fixed session directory keeps the cases independent of the place where the defaults would
// put it.
Config base() {
    Config c = default_config();
    c.session.directory = "/s";
    return c;
}

TEST(ConfigSerialize, SectionForms) {
    struct Case {
        std::string name;
        std::function<void(Config&)> change;
        // Many fragments run on into the next table header, which pins the order of the tables and
        // shows that nothing else was written in between.
        std::string fragment; // a part of the text, tables and lines exactly
    };
    const std::vector<Case> cases = {
        {"compat with one switch", [](Config& c) { c.providers["openai"].compat.emplace().supports_thinking = true; },
         "[providers.openai.compat]\nsupports_thinking = true\n\n[profiles]\n"},
        // A policy a file set stays set, even as the default's value (no file set it: not written).
        {"an explicit default curation is kept", [](Config& c) { c.mcp.curation_configured = true; },
         "[mcp.curation]\nkind = \"top_k\"\nk = 15\n"},
        {"entry without compat is a bare header", [](Config& c) { c.providers["my-service"]; },
         "\n[providers.my-service]\n\n[profiles]\n"},
        {"names that are not bare keys are quoted",
         [](Config& c) {
             // The space and the dot both force quotes; unquoted, a.b would mean a table b inside
             // a. The names are added in the opposite order to the expected text, which has them
             // sorted.
             c.profiles["work fast"].model = "m";
             c.profiles["a.b"].max_tokens = 5;
         },
         "[profiles.\"a.b\"]\nmax_tokens = 5\n\n[profiles.\"work fast\"]\nmodel = \"m\"\n"},
        {"a list of one stays on its line", [](Config& c) { c.tools.allow_list = {"Read"}; },
         "[tools]\nauto_approve = false\nallow_list = [\"Read\"]\nverify_edits = true\n\n[tools.skills]\n"},
        {"a list of three spreads over five lines", [](Config& c) { c.tools.skills.deny = {"a", "b", "c"}; },
         "[tools.skills]\ndeny = [\n    \"a\",\n    \"b\",\n    \"c\",\n]\nallow = []\n"},
        {"one pre hook",
         [](Config& c) {
             // Only some fields are set, so the fragment also shows what the rest become: an empty
             // file_match is written as [] and timeout_ms as 30000. The empty post_tool_use and
             // stop lists must stand before [[hooks.pre_tool_use]], since keys after that header
             // belong to the hook entry.
             HookDef hook;
             hook.name = "fmt";
             hook.tool_match = {"Write", "Edit"};
             hook.command = "fmt ${TOOL_INPUT_FILE_PATH}";
             c.hooks.pre_tool_use = {hook};
         },
         "[hooks]\npost_tool_use = []\nstop = []\n\n[[hooks.pre_tool_use]]\nname = \"fmt\"\ntool_match = [\n"
         "    \"Write\",\n    \"Edit\",\n]\nfile_match = []\ncommand = \"fmt ${TOOL_INPUT_FILE_PATH}\"\n"
         "timeout_ms = 30000\n\n[mcp.servers]\n"},
        {"mcp server with env and url, curation off",
         [](Config& c) {
             // env becomes a table of its own and so has to follow the server's plain keys:
             // deferred written after [mcp.servers.gh.env] would be read as one of the environment
             // entries.
             McpServerConfig server;
             server.transport = McpTransportKind::StreamableHttp;
             server.url = "https://mcp.example.com/mcp";
             server.env = std::map<std::string, std::string>{{"GITHUB_TOKEN", "x"}};
             server.deferred = false;
             c.mcp.servers["gh"] = server;
             c.mcp.curation = McpCurationOff{};
             c.mcp.curation_configured = true;
         },
         "[mcp.servers.gh]\ntransport = \"streamable-http\"\nurl = \"https://mcp.example.com/mcp\"\n"
         "deferred = false\n\n[mcp.servers.gh.env]\nGITHUB_TOKEN = \"x\"\n\n[mcp.curation]\nkind = \"off\"\n\n"
         "[debug]\n"},
        {"encrypted file backend without a service name",
         [](Config& c) { c.storage.credentials.backend = EncryptedFileBackend{"/v/c.bin", "/v/k.json"}; },
         "[budget]\n\n[storage.credentials.backend.encrypted_file]\ncipher_path = \"/v/c.bin\"\n"
         "key_params_path = \"/v/k.json\"\n\n[browser]\n"},
        {"encrypted file backend with a service name",
         [](Config& c) {
             // The backslashes put the second path in single quotes, where TOML takes them
             // literally. With a service name the [storage.credentials] header appears to hold it;
             // in the case before, that table has no plain key and its header is left out.
             c.storage.credentials.backend = EncryptedFileBackend{"c.bin", "C:\\v\\k.json"};
             c.storage.credentials.service_name = "work";
         },
         "[storage.credentials]\nservice_name = \"work\"\n\n[storage.credentials.backend.encrypted_file]\n"
         "cipher_path = \"c.bin\"\nkey_params_path = 'C:\\v\\k.json'\n"},
        {"keyring backend", [](Config& c) { c.storage.credentials.backend = KeyringBackend{}; },
         "[storage.credentials]\nbackend = \"keyring\"\n"},
        {"memory with defaults", [](Config& c) { c.memory = MemoryConfig{}; },
         "[memory]\nenabled = true\ndream_cycle_throttle_secs = 1800\ndecay_interval_secs = 3600\n\n"
         "[memory.embedder]\nbackend = \"hashed\"\n\n[browser]\n"},
        {"browser plain keys stay in [browser]",
         [](Config& c) {
             // These keys must come before [browser.stealth], or a reader would place them in that
             // table.
             c.browser.download_dir = "/dl";
             c.browser.persist_profile = true;
         },
         "[browser]\ndownload_dir = \"/dl\"\npersist_profile = true\n\n[browser.stealth]\n"},
        {"budget floats and an empty session cap",
         [](Config& c) {
             // 5.0 keeps its fraction so that it reads back as a float, and a limit of 0 is
             // written because it is a value that was set, unlike an absent one. The empty session
             // cap does not show in this fragment, but the comparison of the whole record covers
             // it.
             c.budget.max_cost_usd = 5.0;
             c.budget.max_wall_time_secs = 0;
             c.session_cap = BudgetConfig{};
         },
         "[budget]\nmax_wall_time_secs = 0\nmax_cost_usd = 5.0\n\n[storage.credentials]\n"},
        {"session cap at the very end", [](Config& c) { c.session_cap = BudgetConfig{}; },
         "denied_origins = []\n\n[session_cap]\n"},
        {"bedrock and vertex when present",
         [](Config& c) {
             c.bedrock = BedrockConfig{};
             c.bedrock->region = "us-east-1";
             // A section that is present but empty still needs its bare header, since without it
             // the record would read back with no vertex section at all.
             c.vertex = VertexConfig{};
         },
         "stop = []\n\n[bedrock]\nregion = \"us-east-1\"\n\n[vertex]\n\n[mcp.servers]\n"},
        {"strings take their first possible form",
         [](Config& c) {
             // Each value rules out the simpler forms: a line break needs a multi-line string, a
             // backslash asks for a literal one, and the last of these has both. The line break
             // right after the opening quotes is dropped by TOML readers, so it adds nothing to
             // the value.
             c.default_section.system_prompt = "say \"hi\"\nthen stop";
             c.default_section.user = "it's \"me\" \\ you";
             c.default_section.model = "C:\\models\\m";
         },
         "model = 'C:\\models\\m'\nmax_tokens = 8192\napproval_mode = \"default\"\n"
         "system_prompt = \"\"\"\nsay \"hi\"\nthen stop\"\"\"\nuser = '''\nit's \"me\" \\ you'''\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = base();
        c.change(config);
        const std::string text = serialized(config);
        // A missing fragment does not end the case, so the read-back below is still tried. The
        // parse result is asserted instead, because it is dereferenced afterwards.
        EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
        auto back = parse_config_text(text);
        ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << text;
        // Comparing the whole record catches a change to a field outside the fragment.
        EXPECT_TRUE(*back == config) << as_json(*back) << "\n---\n" << as_json(config);
    }
}

TEST(ConfigSerialize, UnwritablePathsFailTheWholeWrite) {
    Config config = base();
    // The byte 0xff occurs nowhere in valid UTF-8, and a TOML file has to be UTF-8. The whole
    // write fails, so no text with a damaged or missing path comes out.
    config.storage.credentials.backend = EncryptedFileBackend{std::string("/v/\xff.bin"), "/v/k.json"};
    auto text = config_serialize(config);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().display(), "path contains invalid UTF-8 characters");
}

TEST(TomlWriter, ValueForms) {
    struct Case {
        double value;
        std::string text;
    };
    // Whole numbers keep ".0", because TOML would read 5 as an integer. Large and small values are
    // spelled out in plain digits, so 1e100 becomes 101 digits and ".0". Both signs of NaN give
    // the same text.
    const std::vector<Case> floats = {
        {5.0, "5.0"},        {0.25, "0.25"},         {0.0, "0.0"},          {-0.0, "-0.0"},
        {1e16, "10000000000000000.0"},               {1.5e-7, "0.00000015"}, {0.000015, "0.000015"},
        {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"}, {-std::nan(""), "nan"}, {-12.5, "-12.5"},
        {1e100, "1" + std::string(100, '0') + ".0"},
        // Beyond what a TOML reader takes in plain digits: the exponent form.
        {5e-324, "5e-324"}, {-1.7976931348623157e308, "-1.7976931348623157e+308"},
    };
    // Comparing text rather than values is what tells -0.0 from 0.0 and makes NaN testable at all.
    for (const auto& c : floats) EXPECT_EQ(toml_float(c.value), c.text) << c.value;

    struct StringCase {
        std::string value;
        std::string text;
    };
    // The cases walk through the forms in turn: plain double quotes, single quotes for a backslash
    // or a double quote, and the tripled forms for line breaks. Where both tripled quotes occur in
    // the value, escapes are the only way left, and a control character such as the bell always
    // needs one. A tab may stand as it is.
    const std::vector<StringCase> strings = {
        {"plain\ttab", "\"plain\ttab\""},
        {"C:\\Users\\me", "'C:\\Users\\me'"},
        {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
        {"it's a \\", "'''\nit's a \\'''"},
        {"ends with '\nand \\", "'''\nends with '\nand \\'''"},
        {"ends with \"", "'ends with \"'"},
        {"'''\n\"\"\"\\", "\"\"\"\n'''\n\\\"\\\"\\\"\\\\\"\"\""},
        {"bell\x07", "\"bell\\u0007\""},
        {"", "\"\""},
    };
    for (const auto& c : strings) EXPECT_EQ(toml_string(c.value), c.text) << c.value;

    EXPECT_EQ(toml_key("plain-key_1"), "plain-key_1");
    EXPECT_EQ(toml_key("a.b"), "\"a.b\"");
    // Double quotes inside the key are taken care of by single quotes around it, without escapes.
    EXPECT_EQ(toml_key("say \"x\""), "'say \"x\"'");
    // A bare key needs at least one character, so an empty one has to be quoted.
    EXPECT_EQ(toml_key(""), "\"\"");
    // With both kinds of quote in the name, single quotes no longer work, and TOML does not allow
    // multi-line strings as keys. Escapes in double quotes are what remains.
    EXPECT_EQ(toml_key("it's \"x\""), "\"it's \\\"x\\\"\"");
}

// ---- generated records ----

/// Builds random configurations from one seed; every value stays within what a file can hold
/// (integers up to the signed 64-bit maximum, valid UTF-8 text, no NaN, which is never equal
/// to itself).
class Generator {
public:
    // The same seed gives the same record again under the same standard library, so a failure can
    // be repeated from its seed alone.
    explicit Generator(std::uint32_t seed) : m_random(seed) {}

    // Fills the record section by section. Several sections are built from positional lists, so
    // the order of the draws must follow the order in which the struct declares its fields; fields
    // of the same type that swap places would still compile.
    Config config() {
        Config c;
        c.default_section.provider = text();
        c.default_section.model = maybe([&] { return text(); });
        c.default_section.max_tokens = static_cast<std::uint32_t>(number(0xFFFFFFFFu));
        c.default_section.max_turns = maybe([&] { return count(); });
        // number() includes its upper bound, so this gives 0, 1 or 2. The bounds of the enum casts
        // have to stay at the highest value that the enum can take in a file.
        c.default_section.approval_mode = static_cast<ApprovalMode>(number(2));
        c.default_section.system_prompt = maybe([&] { return text(); });
        c.default_section.user = maybe([&] { return text(); });
        c.default_section.read_only = flag();
        c.security.enabled = flag();
        c.security.egress_allow = texts();
        // Names are random and may repeat, in which case the later entry replaces the earlier one;
        // three rounds give at most three entries. A name can also be empty or hold quotes and
        // line breaks, which puts the quoting of table headers to the test.
        for (std::size_t n = number(3); n > 0; --n) c.providers[text()] = provider();
        for (std::size_t n = number(3); n > 0; --n) c.profiles[text()] = profile();
        c.tools.auto_approve = flag();
        c.tools.allow_list = texts();
        c.tools.skills.deny = texts();
        c.tools.skills.allow = texts();
        c.tools.verify_edits = flag();
        c.session = SessionConfig{flag(), text(), std::max<std::uint64_t>(count(), 1)}; // zero is refused
        c.compact = CompactConfig{count(), count(), count(), count(), static_cast<std::uint32_t>(number(0xFFFFFFFFu)),
                                  count(), count(), texts(), flag(), flag(),
                                  static_cast<CompactionMode>(number(2)), flag()};
        c.plan = PlanConfig{flag(), text(), flag()};
        c.file_cache = FileCacheConfig{count(), count(), flag()};
        c.hooks.pre_tool_use = hooks();
        c.hooks.post_tool_use = hooks();
        c.hooks.stop = hooks();
        c.bedrock = maybe([&] {
            return BedrockConfig{opt_text(), opt_text(), opt_text(), opt_text(), opt_text()};
        });
        c.vertex = maybe([&] { return VertexConfig{opt_text(), opt_text(), opt_text(), opt_text()}; });
        for (std::size_t n = number(3); n > 0; --n) c.mcp.servers[text()] = server();
        if (flag()) {
            c.mcp.curation = McpCurationOff{};
        } else {
            c.mcp.curation = McpCurationTopK{count()};
        }
        c.mcp.curation_configured = true; // the writer always writes the table
        c.debug = DebugConfig{opt_text(), opt_text()};
        c.observability = ObservabilityConfig{flag(), flag(), flag(), flag(), flag()};
        c.provider_chain = ProviderChainConfig{flag(), static_cast<std::uint32_t>(number(0xFFFFFFFFu)), count()};
        c.budget = budget();
        switch (number(2)) {
        case 0: c.storage.credentials.backend = PlaintextBackend{}; break;
        case 1: c.storage.credentials.backend = KeyringBackend{}; break;
        // The paths come from text(), which is valid UTF-8, so the refusal of unwritable paths
        // never gets in the way here.
        default: c.storage.credentials.backend = EncryptedFileBackend{text(), text()}; break;
        }
        c.storage.credentials.service_name = opt_text();
        c.memory = maybe([&] {
            return MemoryConfig{flag(), count(), count(),
                                EmbedderConfig{static_cast<EmbedderBackend>(number(3)), opt_text(), opt_text()}};
        });
        c.browser.stealth = StealthConfig{static_cast<BrowserProvider>(number(3)), flag()};
        c.browser.policy = BrowserPolicyConfig{text(), texts(), texts()};
        c.browser.download_dir = opt_text();
        c.browser.persist_profile = flag();
        c.session_cap = maybe([&] { return budget(); });
        return c;
    }

private:
    // Both ends are included: number(1) is 0 or 1, and number(3) has four outcomes.
    std::uint64_t number(std::uint64_t max) { return std::uniform_int_distribution<std::uint64_t>(0, max)(m_random); }
    bool flag() { return number(1) == 1; }
    // Favours the edges: a quarter of the draws are 0 and a quarter are the largest signed 64-bit
    // value, which a purely uniform draw would hardly ever hit. The rest are spread over the whole
    // range.
    std::uint64_t count() {
        switch (number(3)) {
        case 0: return 0;
        case 1: return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        default: return number(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
        }
    }
    // Calls make only when the flag comes out true, so about half of the optional fields stay
    // empty and draw nothing more. The result type follows from what make returns.
    template <class F>
    auto maybe(F make) -> std::optional<decltype(make())> {
        if (flag()) return make();
        return std::nullopt;
    }
    std::optional<std::string> opt_text() {
        return maybe([&] { return text(); });
    }
    std::optional<bool> opt_flag() {
        return maybe([&] { return flag(); });
    }
    std::string text() {
        static const std::vector<std::string> pieces = {
            "a", "Z", "0", "-", "_", " ", ".", "=", "\"", "'", "\\", "\n", "\t", "\r", "\x01", "\x7f", "#", "[",
            "]", "{", "é", "中", "😀", "\"\"\"", "'''", "${TOOL_NAME}", "\\u0041", "key", "https://x.test/v1"};
        std::string out;
        // Joins up to six pieces, and none at all gives the empty string. Neighbouring pieces can
        // form new sequences, such as a longer run of quotes or a backslash right before a quote.
        for (std::size_t n = number(6); n > 0; --n) out += pieces[number(pieces.size() - 1)];
        return out;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (std::size_t n = number(3); n > 0; --n) out.push_back(text());
        return out;
    }
    // Mixes special values with ordinary ones. Division by 8 gives fractions that a double holds
    // exactly, such as 5 / 8 = 0.625.
    double real() {
        switch (number(7)) {
        case 0: return 0.0;
        case 1: return -0.0;
        case 2: return std::numeric_limits<double>::infinity();
        case 3: return -std::numeric_limits<double>::infinity();
        case 4: return static_cast<double>(number(1000)) / 8.0;
        case 5: return std::numeric_limits<double>::denorm_min();
        default: {
            // Any finite double, huge and tiny ones included.
            for (;;) {
                // Takes 64 random bits as a double, which reaches every exponent. Infinities and
                // NaN are the patterns with all exponent bits set, one in 2048, so the loop seldom
                // needs a second round.
                double d = std::bit_cast<double>(number(std::numeric_limits<std::uint64_t>::max()));
                if (std::isfinite(d)) return d;
            }
        }
        }
    }
    std::optional<double> opt_real() {
        return maybe([&] { return real(); });
    }
    // The values are matched to fields by position alone. A field added in the middle of
    // ProviderCompat shifts the ones after it, so this list must change along with the struct.
    ProviderCompat compat() {
        return ProviderCompat{opt_text(), opt_flag(), opt_flag(), opt_flag(), opt_flag(), opt_flag(), opt_flag(),
                              maybe([&] { return texts(); }), opt_flag(), opt_text(), opt_flag(), opt_flag(),
                              maybe([&] { return texts(); }), opt_flag(), opt_text(), opt_real(), opt_real(),
                              opt_real(), opt_real()};
    }
    ProviderConfig provider() {
        return ProviderConfig{opt_text(), opt_text(), opt_text(), opt_text(), opt_flag(),
                              maybe([&] { return compat(); })};
    }
    ProfileConfig profile() {
        return ProfileConfig{opt_text(),
                             opt_text(),
                             opt_text(),
                             opt_text(),
                             maybe([&] { return static_cast<std::uint32_t>(number(0xFFFFFFFFu)); }),
                             maybe([&] { return count(); }),
                             opt_text(),
                             maybe([&] { return texts(); }),
                             maybe([&] { return compat(); })};
    }
    std::vector<HookDef> hooks() {
        std::vector<HookDef> out;
        for (std::size_t n = number(2); n > 0; --n) out.push_back(HookDef{text(), texts(), texts(), text(), count()});
        return out;
    }
    // Can give no map or an empty one, and the two must stay distinct after reading back. A
    // repeated key overwrites the earlier value.
    std::optional<std::map<std::string, std::string>> string_map() {
        return maybe([&] {
            std::map<std::string, std::string> out;
            for (std::size_t n = number(2); n > 0; --n) out[text()] = text();
            return out;
        });
    }
    McpServerConfig server() {
        return McpServerConfig{static_cast<McpTransportKind>(number(2)), opt_text(), maybe([&] { return texts(); }),
                               string_map(), opt_text(), string_map(), opt_flag()};
    }
    // Draws each limit separately, so a budget may come out with no limit set; used for the
    // session cap, it must still read back as present.
    BudgetConfig budget() {
        auto opt_count = [&] { return maybe([&] { return count(); }); };
        return BudgetConfig{opt_count(), opt_count(), opt_count(), opt_count(), opt_count(), opt_count(), opt_real()};
    }

    std::mt19937 m_random;
};

// The assertions stop at the first bad seed and name it, and the generator is built anew for each
// seed, so that one record can be produced again without the ones before it.
TEST(ConfigSerialize, GeneratedRecordsReadBackEqual) {
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
        Generator generator(seed);
        const Config config = generator.config();
        auto text = config_serialize(config);
        ASSERT_TRUE(text.has_value()) << "seed " << seed << ": " << text.error().display();
        auto back = parse_config_text(*text);
        ASSERT_TRUE(back.has_value()) << "seed " << seed << ": " << back.error().display() << "\n" << *text;
        ASSERT_TRUE(*back == config) << "seed " << seed << "\n" << *text;
        // Writing what was read gives the same text.
        EXPECT_EQ(config_serialize(*back).value(), *text) << "seed " << seed;
    }
}

TEST(ConfigSerialize, NanReadsBackAsNan) {
    Config config = base();
    config.budget.max_cost_usd = std::nan("");
    auto back = parse_config_text(serialized(config)).value();
    // Checked first because the next line reads the value, and a limit dropped from the file would
    // leave nothing to read.
    ASSERT_TRUE(back.budget.max_cost_usd.has_value());
    EXPECT_TRUE(std::isnan(*back.budget.max_cost_usd));
}

} // namespace
