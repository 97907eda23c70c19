/*
 * Pins the validators and patterns for entity ids, service identifiers and meeting links by sample
 * strings on both sides of each rule. Validators answer nullopt for good input and a message
 * repeating the bad input otherwise, while the link parser answers the code or nullopt. The last
 * test checks that threads racing for a pattern get the same object.
 */
#include <qorva_tools/framework/file_patterns.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace qorva_tools;

TEST(FilePatternsTest, EntityIds) {
    for (auto valid : {"light.living_room", "_x.y", "sensor.t2"}) {
        EXPECT_EQ(homeassistant_tool::validate_entity_id(valid), std::nullopt) << valid;
    }
    // The samples cover a missing dot, an empty second part, a capital on either side, a second
    // dot and a leading digit.
    for (auto invalid : {"light", "light.", "Light.kitchen", "light.Kitchen", "a.b.c", "1.x"}) {
        EXPECT_EQ(homeassistant_tool::validate_entity_id(invalid),
                  "Invalid entity_id format: " + std::string(invalid));
    }
    // A `$` that also matches before a final newline would let this one through, so the newline
    // has to count as part of the id.
    EXPECT_EQ(homeassistant_tool::validate_entity_id("light.x\n"),
              "Invalid entity_id format: light.x\n");
}

TEST(FilePatternsTest, Identifiers) {
    EXPECT_EQ(homeassistant_tool::validate_ha_identifier("domain", "climate"), std::nullopt);
    EXPECT_EQ(homeassistant_tool::validate_ha_identifier("service", "turn_on"), std::nullopt);
    // The first argument only labels the message; "9x" fails because of its leading digit.
    EXPECT_EQ(homeassistant_tool::validate_ha_identifier("domain", "9x"),
              "Invalid domain format: 9x");
    // Stricter than the domain part of an entity id, where the leading underscore of "_x.y" is
    // accepted.
    EXPECT_EQ(homeassistant_tool::validate_ha_identifier("domain", "_x"),
              "Invalid domain format: _x");
    EXPECT_EQ(homeassistant_tool::validate_ha_identifier("service", ""),
              "Invalid service format: ");
}

TEST(FilePatternsTest, MeetingLinks) {
    using google_meet_tool::parse_meeting_code;
    EXPECT_EQ(google_meet_tool::meeting_link_pattern_text(),
              R"(^https://meet\.google\.com/([a-z]{3,4}-[a-z]{3,4}-[a-z]{3,4})(?:\?[^#\s]*)?$)");
    EXPECT_EQ(parse_meeting_code("https://meet.google.com/abc-defg-hij"), "abc-defg-hij");
    EXPECT_EQ(parse_meeting_code("https://meet.google.com/abc-defg-hij?authuser=1&x=y"),
              "abc-defg-hij");
    // Each link breaks the pattern in one place: a fragment, plain http, a capital, a trailing
    // slash, another character where the dot belongs, a first group of two letters, and a space in
    // the query.
    for (auto rejected :
         {"https://meet.google.com/abc-defg-hij#frag", "http://meet.google.com/abc-defg-hij",
          "https://meet.google.com/abc-Defg-hij", "https://meet.google.com/abc-defg-hij/",
          "https://meetXgoogle.com/abc-defg-hij", "https://meet.google.com/ab-defg-hij",
          "https://meet.google.com/abc-defg-hij?a b"}) {
        EXPECT_EQ(parse_meeting_code(rejected), std::nullopt) << rejected;
    }
}

TEST(FilePatternsTest, ConcurrentFirstUsesShareOneCompiledPattern) {
    std::vector<const Regex*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The vector already has its full size and each thread writes only its own element, so no
        // lock is needed; the joins below come before any read.
        threads.emplace_back(
            [&seen, i] { seen[i] = &homeassistant_tool::ha_identifier_pattern(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto* regex : seen) {
        EXPECT_EQ(regex, seen.front());
    }
}

} // namespace
