/*
 * Pins down the JSON text of a session record and of the session index, then the rules for
 * summaries and session ids. Most tests feed text to from_json and compare either the parsed
 * fields or the exact error, or build a record by hand and compare to_json with a literal. Because
 * whole strings are compared, member order, indentation and timestamp digits all count as part of
 * the format. The tests share no state and touch no disk; tables of named cases carry the edge
 * cases, and the name is printed when a case fails.
 */
#include <qorva_agent/session/session.hpp>

#include <qorva_base/time.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace qorva_agent::session;
using qorva_types::Message;
using qorva_types::Role;

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time. Keep to
// literals here; malformed input belongs in the reading tables below, where from_json reports it.
qorva_base::SystemTime at(std::string_view text) { return *qorva_base::parse_rfc3339(text); }

// Shows the fixed member order and two timestamp widths: a fraction of .589793200 keeps all nine
// digits, while a whole second is written with no fraction. Zero usage counters and an empty
// message list are still written out.
TEST(SessionFile, EmptySessionGoldenForm) {
    Session s;
    s.schema_version = 1;
    s.id = "abc123";
    s.created_at = at("2025-03-14T09:26:53.589793200Z");
    s.updated_at = at("2025-03-14T09:27:00Z");
    s.provider = "anthropic";
    s.model = "claude-x";
    s.cwd = "/work";
    EXPECT_EQ(s.to_json(), R"({
  "schema_version": 1,
  "id": "abc123",
  "created_at": "2025-03-14T09:26:53.589793200Z",
  "updated_at": "2025-03-14T09:27:00Z",
  "provider": "anthropic",
  "model": "claude-x",
  "cwd": "/work",
  "total_usage": {
    "input_tokens": 0,
    "output_tokens": 0,
    "cache_creation_tokens": 0,
    "cache_read_tokens": 0
  },
  "messages": []
})");
}

// The input puts unknown keys at several depths and leaves out known ones. Unknown keys at the top
// level are kept, but those inside total_usage, a message or a content block ("unknown", "mood",
// "note") are dropped on the way through.
TEST(SessionFile, MessagesUsageAndExtraKeysRoundTrip) {
    const std::string text = R"({
  "zeta": [1, 2],
  "id": "abc123",
  "created_at": "2025-03-14T10:26:53.5+01:00",
  "updated_at": "2025-03-14T09:30:00.000001Z",
  "message_count": 3,
  "total_usage": {"input_tokens": 5, "output_tokens": 6, "unknown": true},
  "messages": [
    {"role": "user", "content": [{"type": "text", "text": "hi", "note": 1}],
     "timestamp": "2025-03-14T09:26:54Z", "mood": "x"},
    {"role": "assistant", "content": [{"type": "text", "text": "hello"}],
     "cache_breakpoint": "breakpoint"}
  ],
  "alpha": {"b": 1, "a": 2}
})";
    auto s = Session::from_json(text);
    ASSERT_TRUE(s) << s.error().display();
    // Absent members take defaults instead of failing: version 0, empty strings, zero counters.
    // Version 0 therefore marks a record written without a schema_version, which the store later
    // relies on to decide on an upgrade.
    EXPECT_EQ(s->schema_version, 0U);
    EXPECT_EQ(s->provider, "");
    EXPECT_EQ(s->total_usage.input_tokens, 5U);
    EXPECT_EQ(s->total_usage.cache_read_tokens, 0U);
    ASSERT_EQ(s->messages.size(), 2U);
    // Times are normalised to UTC, so 10:26:53.5+01:00 becomes 09:26:53.500Z. The fraction grows
    // in groups of three digits: .5 is padded to .500, and .000001 keeps six. The kept top-level
    // keys follow the messages in sorted order, and keys inside them are sorted too ("a" before
    // "b").
    EXPECT_EQ(s->to_json(), R"({
  "schema_version": 0,
  "id": "abc123",
  "created_at": "2025-03-14T09:26:53.500Z",
  "updated_at": "2025-03-14T09:30:00.000001Z",
  "provider": "",
  "model": "",
  "cwd": "",
  "total_usage": {
    "input_tokens": 5,
    "output_tokens": 6,
    "cache_creation_tokens": 0,
    "cache_read_tokens": 0
  },
  "messages": [
    {
      "role": "user",
      "content": [
        {
          "type": "text",
          "text": "hi"
        }
      ],
      "timestamp": "2025-03-14T09:26:54Z"
    },
    {
      "role": "assistant",
      "content": [
        {
          "type": "text",
          "text": "hello"
        }
      ],
      "cache_breakpoint": "breakpoint"
    }
  ],
  "alpha": {
    "a": 2,
    "b": 1
  },
  "message_count": 3,
  "zeta": [
    1,
    2
  ]
})");
    // What was written reads back as the same record.
    auto again = Session::from_json(s->to_json());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *s);
}

TEST(SessionFile, TheUserContextBlockIsAMemberOfItsOwnAfterTheMessages) {
    auto s = Session::from_json(R"({"id": "abc123", "created_at": "2025-03-14T09:00:00Z",
        "updated_at": "2025-03-14T09:00:00Z", "zeta": 1,
        "user_context": "\n\n# User context (from rolling profile)\n- name: Ada\n"})");
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->user_context, "\n\n# User context (from rolling profile)\n- name: Ada\n");
    // The block has a field of its own, so it must not land among the extra keys as well;
    // otherwise it would be written twice.
    EXPECT_FALSE(s->extra_fields.contains("user_context"));
    const std::string written = s->to_json();
    EXPECT_NE(written.find("  \"messages\": [],\n  \"user_context\": \"\\n\\n# User context (from rolling "
                           "profile)\\n- name: Ada\\n\",\n  \"zeta\": 1\n}"),
              std::string::npos)
        << written;
    // An unset block leaves the member out entirely instead of writing null, so sessions without
    // one keep the plain form.
    s->user_context.reset();
    EXPECT_EQ(s->to_json().find("user_context"), std::string::npos);
    // The member may be absent, but when present it has to be a string; a number fails the whole
    // read.
    EXPECT_FALSE(Session::from_json(R"({"id": "abc123", "created_at": "2025-03-14T09:00:00Z",
        "updated_at": "2025-03-14T09:00:00Z", "user_context": 7})"));
}

// One row of a reading table, shared by the session and index tests. The error is compared as full
// display text, including line and column.
struct ReadCase {
    const char* name;
    std::string text;
    std::string error; // empty: the read succeeds
};

TEST(SessionFile, ReadingRules) {
    const std::string times = R"("created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z")";
    // Columns count from 1 and mark where reading stopped. A missing field is noticed at the
    // closing brace of its object: in the second row that brace is character 54, and for
    // total_usage it is the inner brace at 52. A bad value is reported at its last character, so
    // 4294967296, one past the u32 maximum, starts at 20 and ends at 29. Known keys may not
    // repeat, while unknown ones may.
    const std::vector<ReadCase> cases = {
        {"minimal", R"({"id": "abc123", )" + times + "}", ""},
        {"missing created_at",
         R"({"id": "abc123", "updated_at": "2025-01-01T00:00:00Z"})",
         "missing field `created_at` at line 1 column 54"},
        {"missing id and updated_at names id",
         R"({"created_at": "2025-01-01T00:00:00Z"})",
         "missing field `id` at line 1 column 38"},
        {"model twice", R"({"id": "abc123", "model": "a", "model": "b", )" + times + "}",
         "duplicate field `model` at line 1 column 39"},
        {"provider null", R"({"id": "abc123", "provider": null, )" + times + "}",
         "invalid type: null, expected a string at line 1 column 33"},
        {"unknown key twice: the later wins", R"({"id": "abc123", "x": 1, "x": 2, )" + times + "}",
         ""},
        {"usage without input_tokens",
         R"({"id": "abc123", "total_usage": {"output_tokens": 1}, )" + times + "}",
         "missing field `input_tokens` at line 1 column 52"},
        {"schema_version out of range",
         R"({"schema_version": 4294967296, "id": "abc123", )" + times + "}",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
        {"schema_version 4294967295", R"({"schema_version": 4294967295, "id": "abc123", )" + times + "}",
         ""},
        {"an array is no session file",
         R"(["1", "abc123", "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"])",
         "invalid type: sequence, expected struct Session at line 1 column 1"},
        {"trailing characters", R"({"id": "abc123", )" + times + "} x",
         "trailing characters at line 1 column 94"},
        {"bad timestamp", R"({"id": "abc123", "created_at": "yesterday", "updated_at": "2025-01-01T00:00:00Z"})",
         "input contains invalid characters at line 1 column 42"},
    };
    for (const auto& c : cases) {
        auto s = Session::from_json(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(s) << c.name << ": " << s.error().display();
        } else {
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error().display(), c.error) << c.name;
            EXPECT_EQ(s.error().kind(), SessionError::Kind::Json) << c.name;
        }
    }
}

TEST(SessionFile, LaterRepeatOfAnUnknownKeyWins) {
    auto s = Session::from_json(
        R"({"id": "abc123", "x": 1, "x": 2, "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z"})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->extra_fields.at("x"), nlohmann::json(2));
}

TEST(SessionFile, VersionSevenIsKept) {
    auto s = Session::from_json(
        R"({"schema_version": 7, "id": "abc123", "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z"})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->schema_version, 7U);
    // The first 24 characters run from the opening brace through the comma after the 7. Reading
    // and writing leave an unfamiliar version number alone rather than lowering it to 1.
    EXPECT_EQ(s->to_json().substr(0, 24), "{\n  \"schema_version\": 7,");
}

// --- index ---------------------------------------------------------------------------------------

TEST(SessionIndexFile, GoldenFormAndReadingRules) {
    SessionIndex index;
    EXPECT_EQ(index.to_json(), "{\n  \"sessions\": []\n}");
    SessionMeta meta;
    meta.id = "abc123";
    meta.created_at = at("2025-03-14T09:26:53.589Z");
    meta.updated_at = at("2025-03-14T09:26:54Z");
    meta.model = "m";
    meta.summary = "hello";
    meta.message_count = 2;
    index.sessions.push_back(meta);
    EXPECT_EQ(index.to_json(), R"({
  "sessions": [
    {
      "id": "abc123",
      "created_at": "2025-03-14T09:26:53.589Z",
      "updated_at": "2025-03-14T09:26:54Z",
      "model": "m",
      "summary": "hello",
      "message_count": 2
    }
  ]
})");
    // Equality over the whole index checks that no field is lost between writing and reading.
    auto back = SessionIndex::from_json(index.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, index);

    // Unlike a session, an index entry has no default for summary: leaving it out is an error,
    // found at the entry's closing brace (column 135). Unknown keys are skipped at both levels.
    // The raw byte 0xFF cannot begin a JSON value, so it fails at its own position, 15.
    const std::vector<ReadCase> cases = {
        {"no sessions key", "{}", "missing field `sessions` at line 1 column 2"},
        {"entry lacking summary",
         R"({"sessions": [{"id": "a", "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z", "model": "m", "message_count": 0}]})",
         "missing field `summary` at line 1 column 135"},
        {"unknown keys skipped",
         R"({"v": 2, "sessions": [{"id": "a", "x": [], "created_at": "2025-01-01T01:00:00+01:00", "updated_at": "2025-01-01T00:00:00Z", "model": "m", "summary": "", "message_count": 0}]})",
         ""},
        {"count of the wrong type",
         R"({"sessions": [{"id": "a", "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z", "model": "m", "summary": "", "message_count": "1"}]})",
         "invalid type: string \"1\", expected u64 at line 1 column 151"},
        {"not UTF-8", "{\"sessions\": [\xff]}", "expected value at line 1 column 15"},
    };
    for (const auto& c : cases) {
        auto read = SessionIndex::from_json(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.name << ": " << read.error().display();
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().display(), c.error) << c.name;
        }
    }
}

// --- summary and identifiers ---------------------------------------------------------------------

Session with_messages(std::vector<Message> messages) {
    // Builds the smallest session a summary needs; the id, times and the rest stay at their
    // defaults.
    Session s;
    s.messages = std::move(messages);
    return s;
}

// The limit is 80 characters. Longer text is cut to 77 and gets "...", which brings it back to
// exactly 80, so 81 characters is the shortest input that changes.
TEST(Summary, Cases) {
    const std::string eighty(80, 'a');
    const std::string eighty_one(81, 'b');
    // 81 two-byte characters take 162 bytes. Counting bytes would cut far too early and could
    // split a character, so the expected text is 77 whole characters plus the dots.
    std::string two_byte;
    for (int i = 0; i < 81; ++i) two_byte += "é";
    std::string two_byte_cut;
    for (int i = 0; i < 77; ++i) two_byte_cut += "é";
    std::string three_byte;
    for (int i = 0; i < 100; ++i) three_byte += "語";
    std::string three_byte_cut;
    for (int i = 0; i < 77; ++i) three_byte_cut += "語";

    // A user message without any text block. It still counts as the first user message, so the
    // summary is empty and the later user text is not used instead.
    Message tool_only;
    tool_only.role = Role::User;
    tool_only.content.push_back(qorva_types::ToolResultBlock{"c1", "out", false});
    Message thinking_then_text;
    thinking_then_text.role = Role::User;
    thinking_then_text.content.push_back(qorva_types::ThinkingBlock{"hm"});
    thinking_then_text.content.push_back(qorva_types::TextBlock{"second block"});

    struct Case {
        const char* name;
        std::vector<Message> messages;
        std::string summary;
    };
    // The line cut drops the "\r" along with the "\n" but keeps leading spaces, hence " a".
    // Reminder blocks are passed over wherever they stand: a user message holding nothing else
    // gives way to the next one, and a reminder behind the user's words adds nothing.
    const std::vector<Case> cases = {
        {"no messages", {}, ""},
        {"no user message", {Message::text(Role::Assistant, "hi")}, ""},
        {"80 characters unchanged", {Message::text(Role::User, eighty)}, eighty},
        {"81 characters cut",
         {Message::text(Role::User, eighty_one)},
         std::string(77, 'b') + "..."},
        {"cut by characters, not bytes",
         {Message::text(Role::User, two_byte)},
         two_byte_cut + "..."},
        {"100 three-byte characters",
         {Message::text(Role::User, three_byte)},
         three_byte_cut + "..."},
        {"assistant first, then the user",
         {Message::text(Role::Assistant, "hi"), Message::text(Role::User, "hello")},
         "hello"},
        {"only the first line", {Message::text(Role::User, " a\r\nb ")}, " a"},
        {"recalled context before the user's words is skipped",
         {Message::text(Role::User, "<system-reminder>\nRecalled from your durable cross-session "
                                    "memory:\n- x\n</system-reminder>"),
          Message::text(Role::User, "fix the build\nthen test")},
         "fix the build"},
        {"the turn's skill hint after the user's words is left out",
         {Message{
             Role::User,
             {qorva_types::TextBlock{"deploy it"},
              qorva_types::TextBlock{"<system-reminder>\nSkill hint: deploy\n</system-reminder>"}},
             std::nullopt,
             std::nullopt}},
         "deploy it"},
        {"first user message holds only a tool result",
         {Message::text(Role::Assistant, "x"), tool_only, Message::text(Role::User, "later")},
         ""},
        {"first text block of the first user message",
         {Message::text(Role::System, "sys"), thinking_then_text},
         "second block"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(summarize_first_user_message(with_messages(c.messages)), c.summary) << c.name;
    }
}

TEST(SessionId, Validation) {
    const std::string forty(40, 'f');
    const std::string forty_one(41, 'f');
    struct Case {
        std::string id;
        bool valid;
    };
    // Both ends of the length range are tried from either side: 6 and 40 pass, 5 and 41 fail. Ids
    // become part of file names, so path characters must be refused. "latest" has a valid length
    // but is not hexadecimal, which keeps the keyword from ever clashing with an id.
    const std::vector<Case> cases = {
        {"ABCDEF", true}, {"abc-123", true}, {forty, true},  {"0a1b2c3d4e5f", true},
        {"abc12", false}, {forty_one, false}, {"g12345", false}, {"", false},
        {"abc 123", false}, {"../../etc", false}, {"latest", false},
    };
    for (const auto& c : cases) {
        auto result = validate_session_id(c.id);
        EXPECT_EQ(result.has_value(), c.valid) << c.id;
        if (!c.valid) {
            EXPECT_EQ(result.error().display(),
                      "Invalid session ID '" + c.id +
                          "': must be 6-40 hex characters (optionally with hyphens)");
        }
    }
}

} // namespace
