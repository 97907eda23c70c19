// The masked form of keys, and the masking of known keys in texts from outside.

#include <gtest/gtest.h>
#include <qorva_base/secrets.hpp>
#include <string>

namespace qorva_base {
namespace {

TEST(MaskSecret, Table) {
    struct Case {
        std::string key;
        std::string shown;
    };
    const Case cases[] = {
        {"123456789", "1234••••••••6789"},
        {"12345678", "••••••••"},
        {"abc", "••••"},
        {"", "••••"},
        {"  sk-ant-longkey-wxyz  ", "sk-a••••••••wxyz"},
        {"ééééé-ééééé", "éééé••••••••éééé"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mask_secret(c.key), c.shown) << c.key;
}

class KnownSecrets : public ::testing::Test {
protected:
    void SetUp() override { clear_registered_secrets(); }
    void TearDown() override { clear_registered_secrets(); }
};

TEST_F(KnownSecrets, EveryOccurrenceOfEveryKeyIsMasked) {
    register_secret("  sk-marker-0123456789  ");
    register_secret("env-key-abcdefgh");
    EXPECT_EQ(
        mask_known_secrets(
            R"j({"error":"Incorrect API key provided: sk-marker-0123456789 (sk-marker-0123456789)"})j"),
        R"j({"error":"Incorrect API key provided: sk-m••••••••6789 (sk-m••••••••6789)"})j");
    EXPECT_EQ(mask_known_secrets("key env-key-abcdefgh refused"), "key env-••••••••efgh refused");
    EXPECT_EQ(mask_known_secrets("nothing secret here"), "nothing secret here");
}

TEST_F(KnownSecrets, AKeyHoldingAnotherIsMaskedWhole) {
    register_secret("abcdefgh");
    register_secret("abcdefgh-longer-key");
    EXPECT_EQ(mask_known_secrets("x abcdefgh-longer-key y abcdefgh"),
              "x abcd••••••••-key y ••••••••");
}

TEST_F(KnownSecrets, PlaceholdersAreNotSecrets) {
    register_secret("ollama");
    register_secret("none");
    register_secret("");
    EXPECT_EQ(mask_known_secrets("ollama: model none found"), "ollama: model none found");
}

} // namespace
} // namespace qorva_base
