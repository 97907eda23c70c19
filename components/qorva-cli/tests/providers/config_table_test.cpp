// The configuration table of `auth`: reading, writing back whole, and the masked keys.

#include <qorva_cli/providers/config_table.hpp>

#include <qorva_config/toml/source.hpp>
#include <qorva_testkit/temp.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qorva_cli::providers {
namespace {

using qorva_json::Value;

TEST(ConfigTable, ReadsNothingAsEmptyAndRefusesBrokenToml) {
    qorva_testkit::TempDir dir;
    EXPECT_EQ(*read_config_table(dir.file("none.toml")), Value::object());
    dir.write("bad.toml", "[providers\n");
    auto bad = read_config_table(dir.file("bad.toml"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "parsing config at " + dir.file("bad.toml").string());
    EXPECT_NE(bad.error().display_chain().find("TOML parse error"), std::string::npos) << bad.error().display_chain();
}

TEST(ConfigTable, WritesBackEveryKindOfValue) {
    qorva_testkit::TempDir dir;
    const std::string text = "title = \"x\"\n"
                             "when = 1979-05-27T07:32:00Z\n"
                             "ratio = 0.5\n"
                             "list = [1, 2]\n"
                             "mixed = [\"a\", { b = 1 }]\n"
                             "[default]\nprovider = \"groq\"\n"
                             "[providers.groq]\nbase_url = \"http://h\"\napi_key = \"k\"\n"
                             "[[hooks.stop]]\nname = \"n\"\ncommand = \"c\"\n"
                             "[empty]\n";
    dir.write("in.toml", text);
    auto table = read_config_table(dir.file("in.toml"));
    ASSERT_TRUE(table) << table.error().display_chain();
    const auto out = dir.file("sub/dir/config.toml");
    ASSERT_TRUE(write_config_table(*table, out));
    struct stat st{};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = read_config_table(out);
    ASSERT_TRUE(again) << again.error().display_chain() << "\n" << dir.read("sub/dir/config.toml");
    EXPECT_EQ(*again, *table) << dir.read("sub/dir/config.toml");
}

TEST(ConfigTable, ProvidersTable) {
    Value table = Value::object();
    auto providers = providers_table_mut(table);
    ASSERT_TRUE(providers);
    EXPECT_EQ(table, (Value{{"providers", Value::object()}}));
    Value wrong = {{"providers", 3}};
    auto refused = providers_table_mut(wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "`providers` in config is not a table");
}

TEST(ConfigTable, RenderRefusesANull) {
    EXPECT_EQ(render_config_table(Value{{"a", nullptr}}).error().display(), "serializing config TOML");
    EXPECT_EQ(*render_config_table(Value::object()), "");
}

TEST(MaskedProviderKeys, InKeyOrderWithMissingKeysNamed) {
    const Value table = {{"providers",
                          {{"openai", {{"api_key", "sk-123456789"}}},
                           {"groq", {{"base_url", "x"}}},
                           {"xai", {{"api_key", 12}}},
                           {"odd", "text"}}}};
    EXPECT_EQ(masked_provider_keys(table), (std::vector<std::pair<std::string, std::string>>{
                                               {"groq", "(no api_key set)"},
                                               {"odd", "(no api_key set)"},
                                               {"openai", "sk-1••••••••6789"},
                                               {"xai", "(no api_key set)"}}));
    EXPECT_TRUE(masked_provider_keys(Value{{"providers", 1}}).empty());
}

} // namespace
} // namespace qorva_cli::providers
