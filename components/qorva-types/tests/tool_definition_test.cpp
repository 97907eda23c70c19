/*
 * Checks that a tool definition's JSON holds its name, description and input schema and nothing
 * else.
 */
#include <qorva_types/tool_definition.hpp>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(ToolDefinitionTest, SerialisesThreeKeysWhateverTheDeferredFlag) {
    for (bool deferred : {false, true}) {
        const qorva_types::ToolDefinition definition{
            "Name", "Text", {{"type", "object"}}, deferred};
        // Object equality fails on an extra key, so both passes show that the flag is left out.
        EXPECT_EQ(definition.to_json(), (json{{"name", "Name"},
                                              {"description", "Text"},
                                              {"input_schema", {{"type", "object"}}}}));
    }
}

} // namespace
