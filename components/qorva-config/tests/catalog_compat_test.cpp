/*
 * Pins down the built-in provider catalog, the parsing of catalog text, and the way compatibility
 * settings are put together from a family preset, a catalog row, a configured entry and a model
 * name. Expected values are written out literally, so a change to the bundled catalog or to a
 * preset has to be matched here. Much of the checking turns on the difference between an unset
 * optional and one holding an empty string, an empty list, false or zero. The last test covers the
 * rewriting of tool schemas.
 */
#include <qorva_config/catalog.hpp>
#include <qorva_config/compat.hpp>
#include <qorva_config/provider_type.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qorva_config::CatalogEntry;
using qorva_config::CatalogError;
using qorva_config::ProviderCompat;

TEST(ProviderCatalog, BuiltInTextHoldsTheRowsInIdOrder) {
    const auto* rows = qorva_config::provider_catalog();
    // ASSERT stops the test here, since the loop below would dereference a null pointer.
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->size(), 104u);
    std::size_t without_api_path = 0;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const auto& row = (*rows)[i];
        if (i > 0) {
            // Strictly less, so this proves that ids are unique as well as sorted.
            EXPECT_LT((*rows)[i - 1].id, row.id);
        }
        EXPECT_TRUE(row.base_url.starts_with("https://")) << row.id;
        // Paths such as "/chat/completions" start with a slash, so a base URL ending in one would
        // double it when the two are joined.
        EXPECT_FALSE(row.base_url.ends_with("/")) << row.id;
        EXPECT_TRUE(row.openai_compatible);
        // Only an unset path is counted. A row whose path is the empty string, such as "bailing",
        // has a value and is not among the two.
        if (!row.api_path) ++without_api_path;
    }
    EXPECT_EQ(without_api_path, 2u);
    EXPECT_TRUE(qorva_config::builtin_provider_catalog_text().starts_with(
        "# Quorvel Core — Bundled Provider Catalog\n# ========================================\n"));
}

TEST(ProviderCatalog, LookupIsExact) {
    const auto* fireworks = qorva_config::find_catalog_entry("fireworks-ai");
    ASSERT_NE(fireworks, nullptr);
    EXPECT_EQ(fireworks->display_name, "Fireworks AI");
    EXPECT_EQ(fireworks->env_var, "FIREWORKS_API_KEY");
    EXPECT_TRUE(fireworks->base_url.ends_with("/inference/v1"));
    EXPECT_EQ(fireworks->api_path, std::optional<std::string>("/chat/completions"));

    // An empty path and an absent one are different answers, and callers can tell them apart:
    // "bailing" has the first, "github-copilot" the second.
    EXPECT_EQ(qorva_config::find_catalog_entry("bailing")->api_path, std::optional<std::string>(""));
    EXPECT_EQ(qorva_config::find_catalog_entry("github-copilot")->api_path, std::nullopt);
    EXPECT_EQ(qorva_config::find_catalog_entry("zai")->env_var, "ZHIPU_API_KEY");
    // Ids are matched neither case-insensitively nor after trimming: " 302ai" finds nothing
    // although "302ai" exists.
    EXPECT_EQ(qorva_config::find_catalog_entry("DeepSeek"), nullptr);
    EXPECT_EQ(qorva_config::find_catalog_entry(" 302ai"), nullptr);
    EXPECT_NE(qorva_config::find_catalog_entry("302ai"), nullptr);
    EXPECT_NE(qorva_config::find_catalog_entry("opencode"), nullptr);
}

TEST(ProviderCatalog, ParsingAndValidation) {
    // The row leaves out the compatibility flag and the API path on purpose. The first comparison
    // below shows what they become, true and unset, and also that the unknown key "extra" is
    // ignored rather than refused.
    const std::string row = "[[provider]]\nid = \"a\"\ndisplay_name = \"A\"\nbase_url = \"https://a.test/v1\"\n"
                            "env_var = \"A_KEY\"\n";
    auto rows = qorva_config::parse_provider_catalog(row + "extra = 1\n");
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(*rows, (std::vector<CatalogEntry>{{"a", "A", "https://a.test/v1", "A_KEY", true, std::nullopt}}));

    // Valid TOML without any provider table is an empty catalog, not an error.
    EXPECT_EQ(qorva_config::parse_provider_catalog("title = \"x\"\n").value(), std::vector<CatalogEntry>{});

    struct Case {
        std::string name;
        std::string text;
        CatalogError::Kind kind;
        std::string id;
        std::string field;
    };
    // Whitespace alone counts as blank, yet the error carries the id as written, so a blank id is
    // reported as " ". A key that is missing altogether is a Parse error with no id or field,
    // unlike a key that is present but blank. A repeated id names the id and leaves the field
    // empty.
    const std::vector<Case> cases = {
        {"blank env_var", "[[provider]]\nid = \"b\"\ndisplay_name = \"\"\nbase_url = \"https://b\"\nenv_var = \"  \"\n",
         CatalogError::Kind::EmptyField, "b", "env_var"},
        {"blank id", "[[provider]]\nid = \" \"\ndisplay_name = \"\"\nbase_url = \"https://b\"\nenv_var = \"K\"\n",
         CatalogError::Kind::EmptyField, " ", "id"},
        {"blank base_url", "[[provider]]\nid = \"c\"\ndisplay_name = \"\"\nbase_url = \"\"\nenv_var = \"K\"\n",
         CatalogError::Kind::EmptyField, "c", "base_url"},
        {"repeated id", row + row, CatalogError::Kind::DuplicateId, "a", ""},
        {"missing id", "[[provider]]\ndisplay_name = \"\"\nbase_url = \"https://b\"\nenv_var = \"K\"\n",
         CatalogError::Kind::Parse, "", ""},
        {"not toml", "[[provider", CatalogError::Kind::Parse, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = qorva_config::parse_provider_catalog(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind(), c.kind);
        EXPECT_EQ(parsed.error().id(), c.id);
        EXPECT_EQ(parsed.error().field(), c.field);
    }
    // Duplicate detection is case-sensitive: "a" and "A" are two rows. The second row also shows
    // that an empty display name is accepted.
    auto cases_differ = qorva_config::parse_provider_catalog(
        row + "[[provider]]\nid = \"A\"\ndisplay_name = \"\"\nbase_url = \"https://b\"\nenv_var = \"K\"\n");
    ASSERT_TRUE(cases_differ.has_value());
    EXPECT_EQ(cases_differ->size(), 2u);
    // The error kind alone does not say which key is missing, so the text shown to the user must
    // name it.
    auto missing = qorva_config::parse_provider_catalog(
        "[[provider]]\ndisplay_name = \"\"\nbase_url = \"https://b\"\nenv_var = \"K\"\n");
    EXPECT_NE(missing.error().display().find("missing field `id`"), std::string::npos) << missing.error().display();
}

TEST(ProviderCompat, Presets) {
    ProviderCompat anthropic = qorva_config::compat::anthropic();
    EXPECT_EQ(anthropic.provider_type, std::optional<std::string>("anthropic"));
    // This is 18.75 per million tokens, written per token.
    EXPECT_EQ(anthropic.cost_per_cache_write_token, std::optional<double>(0.00001875));
    // Unset is not the same as false: this preset has no opinion on schema cleaning, while the
    // Bedrock one asks for it.
    EXPECT_EQ(anthropic.sanitize_schema, std::nullopt);
    EXPECT_EQ(qorva_config::compat::bedrock().sanitize_schema, std::optional<bool>(true));

    ProviderCompat openai = qorva_config::compat::openai();
    EXPECT_EQ(openai.cost_per_input_token, std::optional<double>(0.0));
    EXPECT_EQ(openai.cost_per_cache_read_token, std::nullopt);
    EXPECT_EQ(openai.effort_levels, (std::optional<std::vector<std::string>>({"low", "medium", "high"})));

    // Built by hand and compared as a whole, so a further field set by the preset would show up as
    // a difference. Its costs are an explicit zero, not unset.
    ProviderCompat cohere;
    cohere.provider_type = "cohere";
    cohere.cost_per_input_token = 0.0;
    cohere.cost_per_output_token = 0.0;
    EXPECT_EQ(qorva_config::compat::preset_for(19), cohere);

    ProviderCompat groq = qorva_config::compat::preset_for(15);
    EXPECT_EQ(groq.provider_type, std::optional<std::string>("groq"));
    EXPECT_EQ(groq.cost_per_cache_write_token, std::optional<double>(0.0));
    // Undoes the three expected differences, the type and the two cache costs. What remains must
    // equal the OpenAI preset, so a change to one of the two presets alone fails here.
    groq.provider_type = "openai";
    groq.cost_per_cache_read_token.reset();
    groq.cost_per_cache_write_token.reset();
    EXPECT_EQ(groq, openai);
    EXPECT_EQ(qorva_config::compat::preset_for(14).provider_type, std::optional<std::string>("xai"));
    EXPECT_EQ(qorva_config::compat::preset_for(4), qorva_config::compat::gemini());
}

TEST(ProviderCompat, Resolution) {
    // Builds an entry with just the fields the setter touches, leaving the others unset so that
    // they cannot override anything.
    auto with = [](auto setter) {
        ProviderCompat c;
        setter(c);
        return std::optional<ProviderCompat>(c);
    };
    const std::vector<std::string> none;
    const std::vector<std::string> levels{"low", "medium", "high"};
    struct Case {
        std::string name;
        std::uint8_t family;
        const CatalogEntry* row;
        std::optional<ProviderCompat> entry;
        std::optional<std::string> model;
        std::optional<bool> supports_effort;
        std::optional<std::vector<std::string>> effort_levels;
    };
    // For family 1 the model name decides about effort: "gpt-4o" turns it off and gives an empty
    // list, not an unset one, while a missing or empty name keeps the preset's levels. An entry
    // that sets supports_effort wins over the model name. Setting only effort_levels does not:
    // support stays off and the entry's "high" is dropped. Family 15 keeps its levels with
    // "llama-3", so the name test does not apply to it there.
    const std::vector<Case> cases = {
        {"openai gpt-4o", 1, nullptr, std::nullopt, "gpt-4o", false, none},
        {"openai o3-mini", 1, nullptr, std::nullopt, "o3-mini", true, levels},
        {"openai GPT-5", 1, nullptr, std::nullopt, "GPT-5", true, levels},
        {"entry sets supports_effort", 1, nullptr, with([](auto& c) { c.supports_effort = true; }), "gpt-4o", true, levels},
        {"entry sets only effort_levels", 1, nullptr,
         with([](auto& c) { c.effort_levels = std::vector<std::string>{"high"}; }), "gpt-4o", false, none},
        {"no model", 1, nullptr, std::nullopt, std::nullopt, true, levels},
        {"empty model", 1, nullptr, std::nullopt, "", true, levels},
        {"groq llama", 15, nullptr, std::nullopt, "llama-3", true, levels},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = qorva_config::resolve_provider_compat(c.family, c.row, c.entry, c.model);
        EXPECT_EQ(r.supports_effort, c.supports_effort);
        EXPECT_EQ(r.effort_levels, c.effort_levels);
    }

    // A catalog row supplies the path and puts its own id in place of the preset's provider type,
    // while the zero cost shows that pricing is still filled in.
    const auto* row = qorva_config::find_catalog_entry("fireworks-ai");
    auto catalog = qorva_config::resolve_provider_compat(1, row, std::nullopt, std::nullopt);
    EXPECT_EQ(catalog.api_path, std::optional<std::string>("/chat/completions"));
    EXPECT_EQ(catalog.provider_type, std::optional<std::string>("fireworks-ai"));
    EXPECT_EQ(catalog.cost_per_output_token, std::optional<double>(0.0));
    // The empty path must come through as a set value. Treating empty as unset would erase the
    // difference from the row checked next.
    EXPECT_EQ(qorva_config::resolve_provider_compat(1, qorva_config::find_catalog_entry("bailing"), std::nullopt,
                                                    std::nullopt)
                  .api_path,
              std::optional<std::string>(""));
    EXPECT_EQ(qorva_config::resolve_provider_compat(1, qorva_config::find_catalog_entry("github-copilot"),
                                                    std::nullopt, std::nullopt)
                  .api_path,
              std::nullopt);

    // An explicit false has to count as an override. Testing the value instead of its presence
    // would lose it.
    auto bedrock = qorva_config::resolve_provider_compat(2, nullptr, with([](auto& c) { c.sanitize_schema = false; }),
                                                         std::nullopt);
    EXPECT_EQ(bedrock.sanitize_schema, std::optional<bool>(false));
    // Overriding one cost leaves its neighbour alone: the input cost becomes 0.000003 while the
    // output cost remains 0.000075.
    auto vertex = qorva_config::resolve_provider_compat(
        3, nullptr, with([](auto& c) { c.cost_per_input_token = 0.000003; }), std::nullopt);
    EXPECT_EQ(vertex.cost_per_input_token, std::optional<double>(0.000003));
    EXPECT_EQ(vertex.cost_per_output_token, std::optional<double>(0.000075));
}

// Presence in the overlay is what counts, not content. An empty list replaces three patterns
// instead of being appended to them, and false replaces true, whereas the path, unset in the
// overlay, keeps the base's "/x".
TEST(ProviderCompat, MergeReplacesWholeValues) {
    ProviderCompat base;
    base.strip_patterns = std::vector<std::string>{"a", "b", "c"};
    base.merge_same_role = true;
    base.api_path = "/x";
    ProviderCompat overlay;
    overlay.strip_patterns = std::vector<std::string>{};
    overlay.merge_same_role = false;
    ProviderCompat merged = qorva_config::compat::merge(base, overlay);
    EXPECT_EQ(merged.strip_patterns, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    EXPECT_EQ(merged.merge_same_role, std::optional<bool>(false));
    EXPECT_EQ(merged.api_path, std::optional<std::string>("/x"));
}

TEST(ProviderCompat, ReasoningModels) {
    for (std::string yes : {"o1", "o3-mini", "O4-MINI", "gpt-5", "gpt-5-mini", "GPT-5"}) EXPECT_TRUE(qorva_config::is_reasoning_model(yes)) << yes;
    // These are near misses: "omni" and "o" begin like the o-series but have no digit after the
    // letter, "gpt-" stops before its version, and "gpt-4o" is a different generation.
    for (std::string no : {"gpt-4o", "omni", "o", "", "gpt-"}) EXPECT_FALSE(qorva_config::is_reasoning_model(no)) << no;
}

TEST(ProviderCompat, ToolSchemaFix) {
    using nlohmann::json;
    struct Case {
        json in;
        json out;
    };
    // A schema whose top level is not of type object, even the bare number 5 or one that has
    // properties but no type, is wrapped whole as a required property "value". A type list is
    // reduced only when a single non-null type results: ["string", "null"] becomes "string" and
    // ["integer"] becomes "integer", while ["null"], an empty list and a list with two real types
    // stay as they are. The additionalProperties key is dropped whether true or false, also inside
    // array items.
    const std::vector<Case> cases = {
        {json{{"type", "string"}},
         json{{"type", "object"}, {"properties", {{"value", {{"type", "string"}}}}}, {"required", {"value"}}}},
        {json{{"properties", json::object()}},
         json{{"type", "object"}, {"properties", {{"value", {{"properties", json::object()}}}}}, {"required", {"value"}}}},
        {json{{"type", "object"},
              {"additionalProperties", false},
              {"properties", {{"name", {{"type", {"string", "null"}}}}}}},
         json{{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}},
        {json{{"type", "object"}, {"properties", {{"n", {{"type", {"integer"}}}}}}},
         json{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}}},
        {json{{"type", "object"},
              {"properties",
               {{"a", {{"type", {"null"}}}}, {"b", {{"type", {"string", "integer", "null"}}}}, {"c", {{"type", json::array()}}}}}},
         json{{"type", "object"},
              {"properties",
               {{"a", {{"type", {"null"}}}}, {"b", {{"type", {"string", "integer", "null"}}}}, {"c", {{"type", json::array()}}}}}}},
        {json{{"type", "object"},
              {"properties", {{"list", {{"type", "array"}, {"items", {{"type", "object"}, {"additionalProperties", true}}}}}}}},
         json{{"type", "object"}, {"properties", {{"list", {{"type", "array"}, {"items", {{"type", "object"}}}}}}}}},
        {json(5), json{{"type", "object"}, {"properties", {{"value", 5}}}, {"required", {"value"}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(qorva_config::sanitize_tool_schema(c.in), c.out) << c.in.dump();
}

} // namespace
