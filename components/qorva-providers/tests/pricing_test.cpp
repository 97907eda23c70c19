// The pricing catalog: built-in rows, lookups, override files.
#include <qorva_providers/pricing.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace qorva_providers::pricing {
namespace {

// The text is parsed directly, so the environment variable that load_pricing_catalog reads has no
// effect here. The counts are exact: adding or removing a built-in row means changing 45 here and
// in TheVariableDecides.
TEST(PricingCatalog, BuiltInRows) {
    auto catalog = parse_pricing_catalog(builtin_pricing_text());
    ASSERT_TRUE(catalog.has_value()) << catalog.error().display();
    EXPECT_EQ(catalog->size(), 45u);
    EXPECT_EQ(catalog->providers().size(), 24u);

    struct Case {
        const char* provider;
        const char* model;
        ModelPrice price;
    };
    // Rates are in US dollars per million tokens, input first and output second, followed by two
    // optional ones. An unset optional is not the same as zero: the openai-compatible row costs
    // 0.0 both ways and still has no cache rates.
    const std::vector<Case> hits{
        {"anthropic", "claude-sonnet-4-6", {3.0, 15.0, 0.3, 3.75}},
        {"anthropic", "claude-opus-4-7", {5.0, 25.0, 0.5, 6.25}},
        {"anthropic", "claude-haiku-4-5-20251001", {1.0, 5.0, 0.1, 1.25}},
        {"openai", "gpt-5", {5.0, 15.0, 0.5, std::nullopt}},
        {"openai", "gpt-4.1-mini", {0.40, 1.60, 0.10, std::nullopt}},
        {"deepseek", "deepseek-v4-pro", {0.55, 2.19, 0.07, std::nullopt}},
        {"gemini", "gemini-2-5-pro", {1.25, 10.0, 0.125, std::nullopt}},
        {"together", "deepseek-ai/DeepSeek-V3", {1.25, 1.25, std::nullopt, std::nullopt}},
        {"fireworks", "accounts/fireworks/models/deepseek-v3", {0.9, 0.9, std::nullopt, std::nullopt}},
        {"cerebras", "llama-3.3-70b", {0.85, 1.2, std::nullopt, std::nullopt}},
        {"vertex", "claude-opus-4-7", {5.0, 25.0, 0.5, 6.25}},
        {"openai-compatible", "default", {0.0, 0.0, std::nullopt, std::nullopt}},
        {"qwen", "qwen-max", {0.40, 1.20, std::nullopt, std::nullopt}},
    };
    for (const auto& c : hits) {
        auto price = catalog->lookup(c.provider, c.model);
        ASSERT_TRUE(price.has_value()) << c.provider << "/" << c.model;
        EXPECT_EQ(*price, c.price) << c.provider << "/" << c.model;
    }

    struct Miss {
        const char* provider;
        const char* model;
        std::string display;
    };
    // lookup takes names literally. The capital in "Anthropic" makes the provider unknown, and the
    // dotted or dated ids miss although find, tested next, resolves some of the same ones. The
    // message tells an unknown provider from an unknown model of a known one.
    const std::vector<Miss> misses{
        {"anthropic", "claude-sonnet-4-6-20250929",
         "unknown model claude-sonnet-4-6-20250929 for provider anthropic"},
        {"gemini", "gemini-2.5-pro", "unknown model gemini-2.5-pro for provider gemini"},
        {"groq", "llama-3.3-70b", "unknown model llama-3.3-70b for provider groq"},
        {"Anthropic", "claude-sonnet-4-6", "unknown provider: Anthropic"},
        {"openrouter", "default", "unknown model default for provider openrouter"},
    };
    for (const auto& m : misses) {
        auto price = catalog->lookup(m.provider, m.model);
        ASSERT_FALSE(price.has_value());
        EXPECT_EQ(price.error().display(), m.display);
    }
}

// Unlike lookup, find adapts the id before it gives up, and it reports the row it landed on, which
// may belong to another provider than the one asked for. That is why the expected value holds
// provider and key as well as the price.
TEST(PricingCatalog, FindsTheRowOfTheIdsUsersAndVendorsWrite) {
    auto catalog = parse_pricing_catalog(builtin_pricing_text());
    ASSERT_TRUE(catalog.has_value()) << catalog.error().display();
    struct Case {
        const char* provider;
        const char* model;
        std::optional<PriceMatch> row; ///< nothing: no row prices it
    };
    const ModelPrice flash{0.30, 2.50, 0.03, std::nullopt};
    const ModelPrice pro{1.25, 10.0, 0.125, std::nullopt};
    const ModelPrice sonnet{3.0, 15.0, 0.3, 3.75};
    // The anthropic, bedrock and vertex rows for this model share these rates, so only the
    // provider in the match shows which row was used.
    const ModelPrice opus{5.0, 25.0, 0.5, 6.25};
    const ModelPrice haiku{1.0, 5.0, 0.1, 1.25};
    const ModelPrice gpt4o{2.50, 10.0, 1.25, std::nullopt};
    const ModelPrice gpt4o_mini{0.15, 0.60, 0.075, std::nullopt};
    const ModelPrice command_r_plus{2.50, 10.0, std::nullopt, std::nullopt};
    // For Bedrock, "us.anthropic.claude-opus-4-7-v1:0" loses its prefixes and suffix and finds
    // bedrock's own row, while claude-sonnet-4-5 has none there and falls to anthropic's.
    // "gpt-4o-mini-2024-07-18" begins with two keys, gpt-4o and gpt-4o-mini; the longer must win,
    // or input would cost 2.50 instead of 0.15. What is left after the key may be a date or
    // release number such as 0613, but not a word: "-nano", "-pro" and "-preview-05-20" all give
    // no match.
    const std::vector<Case> cases{
        // Gemini's own ids, dotted, against the hyphenated keys.
        {"gemini", "gemini-2.5-flash", PriceMatch{"gemini", "gemini-2-5-flash", flash}},
        {"gemini", "gemini-2.5-pro", PriceMatch{"gemini", "gemini-2-5-pro", pro}},
        {"gemini", "models/gemini-2.5-pro", PriceMatch{"gemini", "gemini-2-5-pro", pro}},
        {"gemini", "gemini-2.5-flash-preview-05-20", std::nullopt},
        {"gemini", "gemini-1.5-flash", std::nullopt},
        // Bedrock: vendor and region prefixes and the version suffix; a row of its own wins,
        // else the maker's.
        {"bedrock", "anthropic.claude-sonnet-4-5-20250929-v1:0",
         PriceMatch{"anthropic", "claude-sonnet-4-5", sonnet}},
        {"bedrock", "us.anthropic.claude-opus-4-7-v1:0",
         PriceMatch{"bedrock", "claude-opus-4-7", opus}},
        {"bedrock", "amazon.nova-pro-v1:0", std::nullopt},
        // Vertex: the date after "@".
        {"vertex", "claude-sonnet-4-6@20250514", PriceMatch{"anthropic", "claude-sonnet-4-6", sonnet}},
        {"vertex", "claude-opus-4-7@20250805", PriceMatch{"vertex", "claude-opus-4-7", opus}},
        {"anthropic", "claude-sonnet-4-6@20250514",
         PriceMatch{"anthropic", "claude-sonnet-4-6", sonnet}},
        // Dated ids: the longest key they spell.
        {"openai", "gpt-4o-2024-08-06", PriceMatch{"openai", "gpt-4o", gpt4o}},
        {"openai", "gpt-4o-mini-2024-07-18", PriceMatch{"openai", "gpt-4o-mini", gpt4o_mini}},
        {"anthropic", "claude-sonnet-4-6-20250929",
         PriceMatch{"anthropic", "claude-sonnet-4-6", sonnet}},
        {"anthropic", "claude-haiku-4-5-20251001",
         PriceMatch{"anthropic", "claude-haiku-4-5-20251001", haiku}},
        {"openai", "GPT-4.1-MINI", PriceMatch{"openai", "gpt-4.1-mini", {0.40, 1.60, 0.10, {}}}},
        // The other vendors' dated and numbered releases.
        {"cohere", "command-r-plus-08-2024", PriceMatch{"cohere", "command-r-plus", command_r_plus}},
        {"cohere", "command-r-plus-04-2024", PriceMatch{"cohere", "command-r-plus", command_r_plus}},
        {"mistral", "mistral-large-2407", PriceMatch{"mistral", "mistral-large", {2.0, 6.0, {}, {}}}},
        {"bedrock", "mistral.mistral-large-2407-v1:0", PriceMatch{"mistral", "mistral-large", {2.0, 6.0, {}, {}}}},
        {"openai", "gpt-4o-0613", PriceMatch{"openai", "gpt-4o", gpt4o}},
        {"gemini", "gemini-2.5-flash-001", PriceMatch{"gemini", "gemini-2-5-flash", flash}},
        // A routed id asks the maker's rows.
        {"openrouter", "google/gemini-2.5-flash", PriceMatch{"gemini", "gemini-2-5-flash", flash}},
        {"groq", "llama_3.3_70b", PriceMatch{"groq", "llama-3-3-70b", {0.59, 0.79, {}, {}}}},
        // Near names are no match: a longer model is not priced as its shorter cousin.
        {"openai", "gpt-4.1", std::nullopt},
        {"openai", "gpt-5-nano", std::nullopt},
        {"openai", "o1-pro", std::nullopt},
        {"anthropic", "claude-sonnet-4", std::nullopt},
        {"nowhere", "x", std::nullopt},
    };
    // Comparing optionals covers both outcomes: a match where none is expected fails just like a
    // missing or wrong one.
    for (const auto& c : cases)
        EXPECT_EQ(catalog->find(c.provider, c.model), c.row) << c.provider << "/" << c.model;
}

/// `text` with a comment after every rate: the same document to TOML, but not of the plain shape
/// that is read without a TOML parser.
std::string with_trailing_comments(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    // An empty text never enters the loop and comes back empty, so the "empty" case compares two
    // identical texts.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a newline runs to the end of the text, and start then moves past the
        // size, which ends the loop. The copy always gets a final newline, even where the source
        // had none.
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        // Table headers hold no '=' in these texts and stay as they are, and so do lines that are
        // comments already. "input_per_mtok_usd = 1.0" becomes "input_per_mtok_usd = 1.0 # rate".
        if (line.find('=') != std::string::npos && !line.starts_with('#')) line += " # rate";
        out += line;
        out += '\n';
        start = end + 1;
    }
    return out;
}

// Plain texts are read by a short path and others by the TOML parser, and the two must agree on
// what is valid, on the rows and on the error text. Otherwise adding a comment to a price file
// could change its meaning. A change to one reader has to be matched in the other.
TEST(PricingCatalog, PlainTextsReadAsTheirTomlTwins) {
    struct Case {
        std::string name;
        std::string text;
        bool valid;
    };
    // The invalid rows are where a simple reader could be too lenient. [a.m] and [a."m"] name the
    // same table, since quotes are not part of a TOML key, and TOML does not allow the leading
    // zero in 01.0. A table without an output rate fails, but an empty text is valid.
    const std::vector<Case> cases{
        {"built-in", std::string(builtin_pricing_text()), true},
        {"quoted, tabs, no spaces",
         "[acme.\"rocket-1.0\"]\n\tinput_per_mtok_usd=0.25\n  output_per_mtok_usd =  10.0\n"
         "cache_read_per_mtok_usd = 0.1\n[acme.b]\noutput_per_mtok_usd = 3.3\ninput_per_mtok_usd = 0.0\n",
         true},
        {"no final newline", "[a.m]\ninput_per_mtok_usd = 1.5\noutput_per_mtok_usd = 2.5", true},
        {"empty", "", true},
        {"one table twice", "[a.m]\ninput_per_mtok_usd = 1.0\noutput_per_mtok_usd = 1.0\n"
                            "[a.\"m\"]\ninput_per_mtok_usd = 1.0\noutput_per_mtok_usd = 1.0\n",
         false},
        {"rate twice", "[a.m]\ninput_per_mtok_usd = 1.0\ninput_per_mtok_usd = 2.0\noutput_per_mtok_usd = 1.0\n",
         false},
        {"leading zero", "[a.m]\ninput_per_mtok_usd = 01.0\noutput_per_mtok_usd = 1.0\n", false},
        {"output missing", "[a.m]\ninput_per_mtok_usd = 1.0\n", false},
        {"rate before any table", "input_per_mtok_usd = 1.0\n[a.m]\n", false},
    };
    for (const auto& c : cases) {
        auto plain = parse_pricing_catalog(c.text);
        auto twin = parse_pricing_catalog(with_trailing_comments(c.text));
        // Both results are checked before either is opened, because the code below reads value or
        // error on the strength of c.valid.
        ASSERT_EQ(plain.has_value(), c.valid) << c.name;
        ASSERT_EQ(twin.has_value(), c.valid) << c.name;
        if (!c.valid) {
            EXPECT_EQ(plain.error().kind(), PricingError::Kind::TomlParse) << c.name;
            // The comments go at line ends, so they move neither a line nor the column of anything
            // before them, and the two messages can be compared word for word.
            EXPECT_EQ(plain.error().display(), twin.error().display()) << c.name;
            continue;
        }
        // Once the key lists are equal, walking the rows of one side is enough to compare all
        // prices.
        EXPECT_EQ(plain->keys(), twin->keys()) << c.name;
        EXPECT_EQ(plain->providers().size(), twin->providers().size()) << c.name;
        for (const auto& [provider, models] : twin->providers()) {
            for (const auto& [model, price] : models)
                EXPECT_EQ(plain->lookup(provider, model), price) << c.name << ": " << provider << "/" << model;
        }
    }
}

TEST(LoadPricingCatalog, AnOverrideReplacesTheBuiltInRows) {
    qorva_testkit::TempDir dir;
    // The trailing comment sends this file through the TOML parser. It also shows that integer
    // rates are accepted and an unknown key is skipped. The quotes keep "rocket-1.0" one key;
    // without them the dot would split it into nested tables.
    const auto path = dir.write("prices.toml", "# mine\n[acme.\"rocket-1.0\"]\ninput_per_mtok_usd = 1\n"
                                               "output_per_mtok_usd = 2 # integers are fine\nnote = \"ignored\"\n");
    qorva_base::MapEnvironment env{{"QUORVEL_PRICING_PATH", path.string()}};
    auto catalog = load_pricing_catalog(env);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().display();
    EXPECT_EQ(catalog->lookup("acme", "rocket-1.0"),
              (ModelPrice{1.0, 2.0, std::nullopt, std::nullopt}));
    // The kind is UnknownProvider, not an unknown model, so the whole built-in provider is gone:
    // an override is not merged with the built-in rows.
    EXPECT_EQ(catalog->lookup("anthropic", "claude-sonnet-4-6").error().kind(),
              PricingError::Kind::UnknownProvider);
    EXPECT_EQ(catalog->keys(), (std::vector<std::string>{"acme/rocket-1.0"}));
}

// A file that was named but cannot be used must give an error. Returning the built-in rows would
// hide the mistake behind prices the user did not choose.
TEST(LoadPricingCatalog, BrokenOverridesFailWithoutFallingBack) {
    qorva_testkit::TempDir dir;
    struct Case {
        std::string text;
        PricingError::Kind kind;
        std::string contains;
    };
    // "a = 1" and "m = 3" are valid TOML but put a number where a provider or model table belongs,
    // and they still count as parse errors. The last text is not valid UTF-8, which is reported as
    // an Io error, so the encoding is checked ahead of the TOML.
    const std::vector<Case> cases{
        {"[a.m]\ninput_per_mtok_usd = 1.0\n", PricingError::Kind::TomlParse, "output_per_mtok_usd"},
        {"[a.m]\ninput_per_mtok_usd = \"one\"\noutput_per_mtok_usd = 1\n", PricingError::Kind::TomlParse,
         "toml parse error: "},
        {"[a.m]\ninput_per_mtok_usd = 1\ninput_per_mtok_usd = 2\noutput_per_mtok_usd = 1\n",
         PricingError::Kind::TomlParse, "toml parse error: "},
        {"a = 1\n", PricingError::Kind::TomlParse, "toml parse error: "},
        {"[a]\nm = 3\n", PricingError::Kind::TomlParse, "toml parse error: "},
        {"[a.m\n", PricingError::Kind::TomlParse, "toml parse error: "},
        {"\xff\xfe", PricingError::Kind::Io, "io error: "},
    };
    for (const auto& c : cases) {
        // Every case rewrites the same file, so this relies on load_pricing_catalog reading it
        // afresh on each call.
        const auto path = dir.write("bad.toml", c.text);
        auto catalog = load_pricing_catalog(qorva_base::MapEnvironment{{"QUORVEL_PRICING_PATH", path.string()}});
        ASSERT_FALSE(catalog.has_value()) << c.text;
        EXPECT_EQ(catalog.error().kind(), c.kind) << c.text;
        EXPECT_NE(catalog.error().display().find(c.contains), std::string::npos)
            << catalog.error().display();
        // The message has to fit on one line, because default_pricing_catalog puts it into a
        // single line of output, as the last test checks.
        EXPECT_EQ(catalog.error().display().find('\n'), std::string::npos) << catalog.error().display();
    }
}

// Unset and unusable are different things: only a variable that is absent or not valid Unicode
// leads to the built-in rows.
TEST(LoadPricingCatalog, TheVariableDecides) {
    auto builtin = load_pricing_catalog(qorva_base::MapEnvironment{});
    ASSERT_TRUE(builtin.has_value());
    EXPECT_EQ(builtin->size(), 45u);

    // A variable set to nothing still counts as set. It is taken as a path, and opening it fails.
    auto empty_path = load_pricing_catalog(qorva_base::MapEnvironment{{"QUORVEL_PRICING_PATH", ""}});
    ASSERT_FALSE(empty_path.has_value());
    EXPECT_EQ(empty_path.error().kind(), PricingError::Kind::Io);

    // The expected text is the POSIX wording and number for a missing file, so it depends on the
    // platform.
    auto missing = load_pricing_catalog(
        qorva_base::MapEnvironment{{"QUORVEL_PRICING_PATH", "/nonexistent/prices.toml"}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "io error: No such file or directory (os error 2)");

    // The \xff byte makes the value invalid UTF-8, and such a value is treated as if the variable
    // were not set. The result is the 45 built-in rows and no error.
    auto not_unicode =
        load_pricing_catalog(qorva_base::MapEnvironment{{"QUORVEL_PRICING_PATH", "/tmp/\xff.toml"}});
    ASSERT_TRUE(not_unicode.has_value());
    EXPECT_EQ(not_unicode->size(), 45u);
}

// default_pricing_catalog returns the same object on every call, so the variable must be set
// before the first call in the process. A child process gives it that fresh start and keeps the
// setting away from the other tests. Exit code 0 means the catalog was empty and both calls
// returned one address. The pattern is anchored at both ends and allows a single newline, so the
// second call must not print the message again.
TEST(DefaultPricingCatalog, ABrokenOverrideLeavesItEmptyWithOneLine) {
    // In this style the child starts the test program anew instead of going on from a fork, so it
    // holds no catalog that an earlier test might have loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The folder is made in the child, which runs the test again up to here: std::exit does
    // not unwind, so the folder goes before it.
    EXPECT_EXIT(
        {
            int code = 1;
            {
                qorva_testkit::TempDir dir;
                const auto path = dir.write("bad.toml", "[a.m]\ninput_per_mtok_usd = 1\n");
                ::setenv("QUORVEL_PRICING_PATH", path.c_str(), 1);
                const auto& catalog = default_pricing_catalog();
                const auto& again = default_pricing_catalog();
                code = catalog.empty() && &catalog == &again ? 0 : 1;
            }
            std::exit(code);
        },
        testing::ExitedWithCode(0),
        "^qorva-pricing: failed to load default catalog: toml parse error: [^\n]*output_per_mtok_usd[^\n]*; "
        "using empty\n$");
}

} // namespace
} // namespace qorva_providers::pricing
