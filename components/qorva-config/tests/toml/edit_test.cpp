#include <qorva_config/default_template.hpp>
#include <qorva_config/toml/edit.hpp>
#include <qorva_config/toml/source.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qorva_config::edit_toml_text;
using qorva_config::TomlEdit;

std::string edited(std::string_view text, std::vector<TomlEdit> edits) {
    auto out = edit_toml_text(text, edits);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    return out.value_or("");
}

struct Case {
    const char* name;
    const char* before;
    std::vector<TomlEdit> edits;
    const char* after;
};

TEST(TomlEdit, ChangesOnlyTheLinesOfTheKeysItSets) {
    const std::vector<Case> cases = {
        {"existing key keeps its comment",
         "# top\n[providers.anthropic]\napi_key = \"old\"   # mine\nbase_url = \"x\"\n",
         {TomlEdit::set({"providers", "anthropic"}, "api_key", "new")},
         "# top\n[providers.anthropic]\napi_key = \"new\"   # mine\nbase_url = \"x\"\n"},
        {"new key after the section's last key, before its trailing comments",
         "[providers.anthropic]\n# api_key = \"sk\"\nbase_url = \"x\"\n\n# next\n[tools]\nauto_approve = false\n",
         {TomlEdit::set({"providers", "anthropic"}, "api_key", "k")},
         "[providers.anthropic]\n# api_key = \"sk\"\nbase_url = \"x\"\napi_key = \"k\"\n\n# next\n[tools]\nauto_approve = false\n"},
        {"section with only comments gets the key under its header",
         "[providers.openai]\n# api_key = \"sk-xxx\"\n\n[tools]\n",
         {TomlEdit::set({"providers", "openai"}, "api_key", "k")},
         "[providers.openai]\napi_key = \"k\"\n# api_key = \"sk-xxx\"\n\n[tools]\n"},
        {"missing table appended as a section",
         "# only a comment\n",
         {TomlEdit::set({"providers", "gemini"}, "api_key", "g")},
         "# only a comment\n\n[providers.gemini]\napi_key = \"g\"\n"},
        {"empty file",
         "",
         {TomlEdit::set({"default"}, "max_turns", 12)},
         "[default]\nmax_turns = 12\n"},
        {"dotted key in a parent table is changed where it stands",
         "[providers]\nanthropic.api_key = \"a\" # dotted\n",
         {TomlEdit::set({"providers", "anthropic"}, "api_key", "b")},
         "[providers]\nanthropic.api_key = \"b\" # dotted\n"},
        {"multi-line value replaced whole",
         "[tools]\nallow_list = [\n  \"Read\", # first\n  \"Grep\",\n]\nauto_approve = false\n",
         {TomlEdit::set({"tools"}, "allow_list", qorva_json::Value::array({"Read"}))},
         "[tools]\nallow_list = [\"Read\"]\nauto_approve = false\n"},
        {"quoted and odd keys",
         "[providers.\"my service\"]\n'api_key' = \"a\"\n",
         {TomlEdit::set({"providers", "my service"}, "api_key", "b")},
         "[providers.\"my service\"]\n'api_key' = \"b\"\n"},
        {"a header-looking line inside a multi-line string is not a header",
         "[default]\nsystem_prompt = \"\"\"\n[providers.anthropic]\napi_key = 1\n\"\"\"\n",
         {TomlEdit::set({"providers", "anthropic"}, "api_key", "k")},
         "[default]\nsystem_prompt = \"\"\"\n[providers.anthropic]\napi_key = 1\n\"\"\"\n\n[providers.anthropic]\napi_key = \"k\"\n"},
        {"root key goes above the first section's comment block",
         "# about default\n[default]\nmodel = \"m\"\n",
         {TomlEdit::set({}, "version", 2)},
         "version = 2\n# about default\n[default]\nmodel = \"m\"\n"},
        {"carriage returns kept",
         "[default]\r\nmodel = \"m\"\r\n",
         {TomlEdit::set({"default"}, "max_turns", 3)},
         "[default]\r\nmodel = \"m\"\r\nmax_turns = 3\r\n"},
        {"remove a table, its sub-tables and nothing else",
         "# keys\n[providers.anthropic]\napi_key = \"a\"\n# about compat\n[providers.anthropic.compat]\nx = true\n\n"
         "[providers.openai]\napi_key = \"o\"\n",
         {TomlEdit::remove_table({"providers", "anthropic"})},
         "# keys\n# about compat\n\n[providers.openai]\napi_key = \"o\"\n"},
        {"remove an inline definition",
         "[providers]\nanthropic = { api_key = \"a\" }\nopenai = { api_key = \"o\" }\n",
         {TomlEdit::remove_table({"providers", "anthropic"})},
         "[providers]\nopenai = { api_key = \"o\" }\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edited(c.before, c.edits), c.after);
    }
}

TEST(TomlEdit, RefusesAnEditItCannotMakeWithoutChangingTheDocument) {
    // The table exists only inline: a new section for it would redefine it.
    const std::vector<TomlEdit> edits{TomlEdit::set({"providers", "anthropic"}, "base_url", "u")};
    auto out = edit_toml_text("[providers]\nanthropic = { api_key = \"a\" }\n", edits);
    ASSERT_FALSE(out.has_value());
    EXPECT_FALSE(edit_toml_text("not = [valid", edits).has_value());
}

TEST(TomlEdit, KeepsEveryOtherByteOfTheCommentedTemplate) {
    const std::string before(qorva_config::default_config_template());
    const std::string after = edited(before, {TomlEdit::set({"providers", "anthropic"}, "api_key", "sk-ant-1")});
    // Exactly one line more, the new key under its header; every other line as it was.
    const std::string marker = "[providers.anthropic]\n";
    const auto at = before.find(marker);
    ASSERT_NE(at, std::string::npos);
    std::string expected = before;
    expected.insert(at + marker.size(), "api_key = \"sk-ant-1\"\n");
    EXPECT_EQ(after, expected);

    // And back out again: only the provider's own section goes.
    const std::string removed = edited(after, {TomlEdit::remove_table({"providers", "anthropic"})});
    EXPECT_EQ(removed.find("[providers.anthropic]"), std::string::npos);
    EXPECT_NE(removed.find("# api_key = \"sk-ant-xxx\""), std::string::npos); // the comment after it stays
    EXPECT_NE(removed.find("[providers.openai]"), std::string::npos);
    EXPECT_EQ(std::count(removed.begin(), removed.end(), '#'), std::count(before.begin(), before.end(), '#'));
}

} // namespace
