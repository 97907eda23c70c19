#include <qorva_safety/redaction.hpp>

#include <gtest/gtest.h>
#include <qorva_base/secrets.hpp>

#include <string>
#include <vector>

namespace {

using qorva_safety::redact_pii;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

/// `n` fullwidth digits (U+FF11 "１", three bytes each).
std::string fullwidth_digits(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\uff11";
    return out;
}

struct Case {
    std::string name;
    std::string input;
    std::string expected;
};

const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl_-x";
const std::string pem_body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nBKcwggSjAgEAAoIBAQC7\n";

TEST(RedactPiiTest, Table) {
    const std::vector<Case> cases = {
        // Phone numbers.
        {"e164 between blanks", "call +4915112345678 now", "call [REDACTED:PHONE_E164] now"},
        {"leading zero stays", "call +0123456789 now", "call +0123456789 now"},
        {"too short stays", "call +123456 now", "call +123456 now"},
        {"shortest", "x +1234567 y", "x [REDACTED:PHONE_E164] y"},
        {"too long stays", "+1234567890123456", "+1234567890123456"},
        {"no boundary after stays", "+4915112345678abc", "+4915112345678abc"},
        {"end of text", "+4915112345678", "[REDACTED:PHONE_E164]"},
        // Digits of any script count, as `\d` with Unicode classes counts them.
        {"e164 with arabic-indic digits", "call +1\u0662\u0663\u0664\u0665\u0666\u0667 now",
         "call [REDACTED:PHONE_E164] now"},
        {"e164 run continued by another script", "x +1234567\u0668 y", "x [REDACTED:PHONE_E164] y"},
        {"e164 other-script run too long stays", "+123456789012345\u0660",
         "+123456789012345\u0660"},
        // Discord mentions.
        {"mention", "hi <@123456789012345678>!", "hi [REDACTED:DISCORD_MENTION]!"},
        {"mention with bang", "<@!123456789012345678>", "[REDACTED:DISCORD_MENTION]"},
        {"mention too short", "<@1234567890123456>", "<@1234567890123456>"},
        {"mention too long", "<@123456789012345678901>", "<@123456789012345678901>"},
        {"mention with fullwidth digits", "<@" + fullwidth_digits(18) + ">",
         "[REDACTED:DISCORD_MENTION]"},
        {"mention with 16 fullwidth digits stays", "<@" + fullwidth_digits(16) + ">",
         "<@" + fullwidth_digits(16) + ">"},
        // Connection URLs.
        {"postgres url", "db=postgres://app:s3cr%21t@db.example:5432/main?x=1 next",
         "db=[REDACTED:DB_CONNECTION_STRING] next"},
        {"scheme case ignored", "MongoDB+SRV://u:p@cluster0/x", "[REDACTED:DB_CONNECTION_STRING]"},
        {"postgresql", "postgresql://u:p@h", "[REDACTED:DB_CONNECTION_STRING]"},
        {"no password stays", "postgres://host/db", "postgres://host/db"},
        {"no at stays", "redis://user:pass", "redis://user:pass"},
        {"other scheme stays", "https://u:p@example.com", "https://u:p@example.com"},
        // PEM blocks.
        {"private key block",
         "before\n-----BEGIN RSA PRIVATE KEY-----\n" + pem_body +
             "-----END RSA PRIVATE KEY-----\nafter",
         "before\n[REDACTED:PRIVATE_KEY_BLOCK]\nafter"},
        {"two blocks",
         "-----BEGIN PRIVATE KEY-----\na\n-----END PRIVATE KEY-----\nmiddle\n"
         "-----BEGIN OPENSSH PRIVATE KEY-----\nb\n-----END OPENSSH PRIVATE KEY-----",
         "[REDACTED:PRIVATE_KEY_BLOCK]\nmiddle\n[REDACTED:PRIVATE_KEY_BLOCK]"},
        {"unterminated block stays", "-----BEGIN PRIVATE KEY-----\nabc",
         "-----BEGIN PRIVATE KEY-----\nabc"},
        {"public key stays", "-----BEGIN PUBLIC KEY-----\nx\n-----END PUBLIC KEY-----",
         "-----BEGIN PUBLIC KEY-----\nx\n-----END PUBLIC KEY-----"},
        // JSON Web Tokens and bearer headers.
        {"jwt", "token " + jwt + " end", "token [REDACTED:JWT] end"},
        {"bearer carrying a jwt", "Authorization: Bearer " + jwt,
         "Authorization: Bearer [REDACTED:JWT]"},
        {"bearer", "Authorization: Bearer " + repeat('a', 24), "Authorization: [REDACTED:BEARER_TOKEN]"},
        {"bearer too short", "Bearer abc", "Bearer abc"},
        // Vendor keys.
        {"aws access key", "id AKIA" + repeat('Z', 16) + "XYZ", "id [REDACTED:AWS_ACCESS_KEY]XYZ"},
        {"aws secret", "aws_secret_access_key = \"" + repeat('k', 40) + "\" rest",
         "[REDACTED:AWS_SECRET_KEY] rest"},
        // Case is ignored as Unicode folds it: the long s is an "s", the Kelvin sign a "k".
        {"aws secret with a long s", "aws_\u017fecret = " + repeat('k', 40),
         "[REDACTED:AWS_SECRET_KEY]"},
        {"aws secret holding a kelvin sign", "AWS secret:" + repeat('a', 39) + "\u212a end",
         "[REDACTED:AWS_SECRET_KEY] end"},
        {"aws secret one character short stays", "AWS secret:" + repeat('a', 39),
         "AWS secret:" + repeat('a', 39)},
        {"scheme with a long s", "po\u017ftgres://u:p@h x", "[REDACTED:DB_CONNECTION_STRING] x"},
        {"openai", "sk-" + repeat('a', 40), "[REDACTED:OPENAI_API_KEY]"},
        {"anthropic", "key sk-ant-api03-" + repeat('b', 10) + "_x-y", "key [REDACTED:ANTHROPIC_API_KEY]"},
        {"github classic", "ghp_" + repeat('c', 36), "[REDACTED:GITHUB_PAT]"},
        {"github fine grained", "github_pat_" + repeat('d', 22) + "_" + repeat('e', 10),
         "[REDACTED:GITHUB_PAT_FG]"},
        {"github server", "ghs_" + repeat('f', 30), "[REDACTED:GITHUB_OAUTH]"},
        {"slack", "xoxb-123-456-" + repeat('g', 8), "[REDACTED:SLACK_TOKEN]"},
        {"google key", "AIza" + repeat('h', 35), "[REDACTED:GOOGLE_API_KEY]"},
        {"google refresh", "t 1//0" + repeat('i', 25) + " u", "t [REDACTED:GOOGLE_OAUTH_REFRESH] u"},
        {"stripe", "sk_live_" + repeat('j', 24), "[REDACTED:STRIPE_SECRET_KEY]"},
        {"sendgrid", "SG." + repeat('k', 22) + "." + repeat('l', 10),
         "[REDACTED:SENDGRID_API_KEY]." + repeat('l', 10)},
        {"huggingface", "hf_" + repeat('m', 34), "[REDACTED:HUGGINGFACE_TOKEN]"},
        {"npm", "npm_" + repeat('n', 36), "[REDACTED:NPM_TOKEN]"},
        {"npm too short", "npm_" + repeat('n', 29), "npm_" + repeat('n', 29)},
        {"digitalocean", "dop_v1_" + repeat('o', 64), "[REDACTED:DIGITALOCEAN_TOKEN]"},
        {"groq", "gsk_" + repeat('p', 40), "[REDACTED:GROQ_API_KEY]"},
        {"browserbase", "bb_live_" + repeat('q', 20), "[REDACTED:BROWSERBASE_KEY]"},
        // Telegram.
        {"telegram with bot", "url bot123456789:" + repeat('r', 35) + "/send",
         "url [REDACTED:TELEGRAM_BOT_TOKEN]/send"},
        {"telegram plain", "123456789:" + repeat('s', 35), "[REDACTED:TELEGRAM_BOT_TOKEN]"},
        {"telegram with arabic-indic digits",
         "bot\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668:" + repeat('r', 30),
         "[REDACTED:TELEGRAM_BOT_TOKEN]"},
        {"telegram seven digits", "1234567:" + repeat('s', 35), "1234567:" + repeat('s', 35)},
        // Several kinds, each in place.
        {"several kinds",
         "a +4915112345678 b <@123456789012345678> c ghp_" + repeat('t', 24) + " d +4915112345679",
         "a [REDACTED:PHONE_E164] b [REDACTED:DISCORD_MENTION] c [REDACTED:GITHUB_PAT] d "
         "[REDACTED:PHONE_E164]"},
        {"nothing", "plain text, no secrets: +12 <@1> sk-short", "plain text, no secrets: +12 <@1> sk-short"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_pii(c.input), c.expected) << c.name;
        EXPECT_EQ(qorva_safety::contains_pii(c.input), c.input != c.expected) << c.name;
    }
}

TEST(RedactPiiTest, UnchangedTextIsTheSameBuffer) {
    std::string text = "nothing to hide here, " + repeat('x', 100);
    const char* buffer = text.data();
    const std::string result = redact_pii(std::move(text));
    EXPECT_EQ(result.data(), buffer);
}

TEST(RedactPiiTest, KindsAndMarkers) {
    EXPECT_EQ(qorva_safety::pii_kinds().size(), 29u);
    EXPECT_EQ(qorva_safety::pii_kind_name(qorva_safety::pii_kinds().front()), "AWS_ACCESS_KEY");
    EXPECT_EQ(qorva_safety::redaction_marker(qorva_safety::PiiKind::Jwt), "[REDACTED:JWT]");
}

TEST(RedactPiiTest, HostileInputsStayFast) {
    // Shapes that make backtracking matchers quadratic; each must come back unchanged (and
    // quickly: the suite would stall otherwise).
    const std::vector<std::string> inputs = {
        repeat('1', 200000),
        std::string(50000, 'a') + "ws",
        [] {
            std::string s;
            for (int i = 0; i < 20000; ++i) s += "eyJa";
            return s;
        }(),
        [] {
            std::string s;
            for (int i = 0; i < 20000; ++i) s += "postgres://a:";
            return s;
        }(),
        [] {
            std::string s;
            for (int i = 0; i < 20000; ++i) s += "-----BEGIN PRIVATE KEY-----";
            return s;
        }(),
        [] {
            std::string s;
            for (int i = 0; i < 20000; ++i) s += "awssecret";
            return s;
        }(),
    };
    for (const auto& input : inputs) {
        EXPECT_EQ(redact_pii(input), input) << input.substr(0, 20);
    }
}

// What must not leave in a URL or a search query: a registered key, or a credential shape; a
// phone number or a Discord mention is no secret.
TEST(HoldsOutboundSecret, RegisteredKeysAndCredentialShapes) {
    using qorva_safety::holds_outbound_secret;
    qorva_base::clear_registered_secrets();
    EXPECT_FALSE(holds_outbound_secret("q=hunter2-pin-4821"));
    qorva_base::register_secret("hunter2-pin-4821");
    EXPECT_TRUE(holds_outbound_secret("q=hunter2-pin-4821"));
    for (const std::string text : {"sk-ant-api03-x", "ghp_0123456789abcdefghij", "AKIAABCDEFGHIJKLMNOP",
                                   "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln",
                                   "postgres://u:secretpw@db.example/x"}) {
        EXPECT_TRUE(holds_outbound_secret(text)) << text;
    }
    for (const std::string text : {"call +4915112345678", "<@123456789012345678>", "plain words"}) {
        EXPECT_FALSE(holds_outbound_secret(text)) << text;
    }
    qorva_base::clear_registered_secrets();
}

} // namespace
