/*
 * Checks that EnvScope changes process variables while it lives and puts the earlier state back
 * when destroyed. The fixture clears both variables around each test, since the environment is
 * shared by the whole process.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <qorva_testkit/env.hpp>

namespace qorva_testkit {
namespace {

constexpr const char* var_a = "QORVA_TESTKIT_ENV_A";
constexpr const char* var_b = "QORVA_TESTKIT_ENV_B";

using Value = std::optional<std::string>;

// Sets the process environment directly, outside any scope, and clears it afterwards.
class EnvScopeTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        ::unsetenv(var_a);
        ::unsetenv(var_b);
    }
    // Reads both variables in one step, with nullopt for an unset one, so a single comparison
    // shows the state of the pair.
    static std::pair<Value, Value> both() { return {EnvScope::get(var_a), EnvScope::get(var_b)}; }
};

TEST_F(EnvScopeTest, RestoresEachKindOfChange) {
    struct Case {
        std::string name;
        Value before; // var_a before the scope
        Value change; // set to this (nullopt: unset)
        Value inside; // expected while the scope lives
    };
    // The empty string and nullopt are separate cases: a variable set to "" exists, and one that
    // is unset does not.
    const std::vector<Case> cases = {
        {"set a variable that was unset", std::nullopt, "new", "new"},
        {"overwrite a variable", "old", "new", "new"},
        {"set to the empty string", "old", "", ""},
        {"unset a variable", "old", std::nullopt, std::nullopt},
        {"unset a variable that was unset", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) {
            ::setenv(var_a, c.before->c_str(), 1);
        } else {
            ::unsetenv(var_a);
        }
        {
            // The inner block ends the scope before the last check, which must find the value from
            // before the scope.
            EnvScope scope;
            if (c.change) {
                scope.set(var_a, *c.change);
            } else {
                scope.unset(var_a);
            }
            EXPECT_EQ(EnvScope::get(var_a), c.inside);
        }
        EXPECT_EQ(EnvScope::get(var_a), c.before);
    }
}

TEST_F(EnvScopeTest, NestedScopesRestoreInReverseOrder) {
    ::setenv(var_a, "0", 1);
    {
        EnvScope outer{{var_a, "1"}, {var_b, "outer"}};
        EXPECT_EQ(both(), (std::pair<Value, Value>{"1", "outer"}));
        {
            EnvScope inner;
            // The inner scope must save what the outer one set, "1" and "outer", and not the
            // values from before both scopes.
            inner.unset(var_a).set(var_b, "inner");
            EXPECT_EQ(both(), (std::pair<Value, Value>{std::nullopt, "inner"}));
        }
        EXPECT_EQ(both(), (std::pair<Value, Value>{"1", "outer"}));
    }
    EXPECT_EQ(both(), (std::pair<Value, Value>{"0", std::nullopt}));
}

TEST_F(EnvScopeTest, SeveralChangesToOneVariableRestoreTheFirstValue) {
    {
        EnvScope scope;
        // Four changes to one variable, but only the state before the first may be restored.
        // Saving again at each step would bring back "1" or "2" and not the unset state.
        scope.set(var_a, "1").set(var_a, "2").unset(var_a).set(var_a, "3");
        EXPECT_EQ(EnvScope::get(var_a), "3");
    }
    EXPECT_EQ(EnvScope::get(var_a), std::nullopt);
}

} // namespace
} // namespace qorva_testkit
