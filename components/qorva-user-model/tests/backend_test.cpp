/*
 * Pins the exact texts of errors, outcomes and observations, so a changed word or prefix fails
 * here. The outcome words and the tag key matter most, because the local store writes them into
 * its file.
 */
#include <qorva_user_model/backend.hpp>

#include <gtest/gtest.h>

namespace qum = qorva_user_model;

namespace {

TEST(UserModelBackendTest, ErrorTextsAndOutcomeForms) {
    EXPECT_EQ(qum::UserModelError::transport("t").display(), "backend transport: t");
    EXPECT_EQ(qum::UserModelError::auth("a").display(), "backend auth: a");
    EXPECT_EQ(qum::UserModelError::rejected("status 404 Not Found").display(), "backend rejected: status 404 Not Found");
    EXPECT_EQ(qum::UserModelError::config("c").display(), "backend config: c");
    EXPECT_EQ(qum::UserModelError::io("i").display(), "io: i");
    EXPECT_EQ(qum::UserModelError::json("j").display(), "json: j");

    // Checks all five outcomes, as two pairs share a word and a wrong fold would show in just one
    // of them.
    EXPECT_EQ(qum::outcome_text(qum::Outcome::Accepted), "accepted");
    EXPECT_EQ(qum::outcome_text(qum::Outcome::Rejected), "rejected");
    EXPECT_EQ(qum::outcome_text(qum::Outcome::Corrected), "rejected");
    EXPECT_EQ(qum::outcome_text(qum::Outcome::Ignored), "ignored");
    EXPECT_EQ(qum::outcome_text(qum::Outcome::Praised), "accepted");
    EXPECT_EQ(qum::outcome_tag_key("rust"), "rust.last_outcome");
}

// Leaves model and skill unset and sets domain, so both the None and the quoted Some forms appear
// in one string.
TEST(UserModelBackendTest, DebugRenderingNamesEveryField) {
    qum::Observation obs;
    obs.outcome = qum::Outcome::Corrected;
    obs.hint.domain = "rust";
    obs.style_fingerprint = qum::StyleFingerprint{0.5F, 1.0F, 0.0F, 0.25F};
    obs.ts_secs = 7;
    EXPECT_EQ(qum::debug_string(obs),
              "Observation { outcome: Some(Corrected), hint: ToolHint { model: None, skill: None, domain: "
              "Some(\"rust\") }, style_fingerprint: Some([0.5, 1.0, 0.0, 0.25]), ts_secs: 7 }");
}

} // namespace
