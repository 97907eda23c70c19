// Vertex AI: the RS256 assertion (checked with the openssl program), the three token sources
// against loopback endpoints, the token cache and its refresh margin, and the client for both
// publishers. No test reaches the real metadata server.
#include "family_test_support.hpp"

#include <qorva_providers/vertex/provider.hpp>

#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace qorva_providers::vertex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using provider_tests::test_client;
using qorva_runtime::CancelToken;
using qorva_testkit::LoopbackServer;
using qorva_testkit::TempDir;
using Response = qorva_testkit::Response;

// Collects six bits per character and emits a byte whenever at least eight are waiting. Bits left
// over at the end are dropped, so text without padding decodes at full length. For "eyJ" the
// values are 30, 50 and 9: after two characters 30*64+50 = 1970 holds 12 bits, and 1970 >> 4 gives
// 123, '{'; the third character completes 34, '"'.
std::string base64url_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = value(c);
        // The padding sign '=' ends up here as well, so a padded part decodes to "<invalid>" and
        // fails the comparison in the test.
        if (v < 0) return "<invalid>";
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Bytes already emitted stay in the upper part of the buffer, and the mask cuts them
            // off. The unsigned shift above lets the oldest bits fall out without overflow
            // trouble.
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// A zero exit status means the shell found and ran the program. The tests that need real RSA keys
// skip themselves when this is false, so a machine without openssl still passes.
bool have_openssl() {
    return std::system("openssl version > /dev/null 2>&1") == 0;
}

// A fresh 2048-bit RSA key in PEM form, and its public half in pub.pem.
std::string generate_key(const TempDir& dir) {
    const std::string key = dir.file("key.pem").string();
    const std::string command = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
                                " > /dev/null 2>&1 && openssl pkey -in " + key + " -pubout -out " +
                                dir.file("pub.pem").string() + " > /dev/null 2>&1";
    // This has to be EXPECT rather than ASSERT: a fatal gtest assertion returns without a value,
    // which does not compile in a function that returns a string.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return dir.read("key.pem");
}

// Serialising through the JSON writer escapes the line breaks of the PEM text, so the multi-line
// key fits in one JSON string and comes back unchanged when the file is parsed.
std::string key_file_json(const std::string& pem, const std::string& token_uri) {
    return qorva_json::to_compact(json{{"client_email", "svc@p.iam.gserviceaccount.com"},
                                       {"private_key", pem},
                                       {"token_uri", token_uri},
                                       {"type", "service_account"}});
}

TEST(VertexTokens, AssertionIsAnRs256JwtThatOpensslVerifies) {
    if (!have_openssl()) GTEST_SKIP() << "the openssl program is not installed";
    TempDir dir;
    const std::string pem = generate_key(dir);
    // The key goes in directly, without a key file. Its third field, the token address, must come
    // back as the "aud" claim below.
    ServiceAccountKey key{"svc@p.iam.gserviceaccount.com", pem, "https://oauth2.example/token"};
    auto jwt = vertex_service_account_assertion(key, 1'700'000'000);
    ASSERT_TRUE(jwt.has_value()) << jwt.error().display();

    const auto first = jwt->find('.');
    const auto second = jwt->find('.', first + 1);
    ASSERT_NE(second, std::string::npos);
    // JWT parts use base64url without padding, so no '=' may appear anywhere in the assertion.
    EXPECT_EQ(jwt->find('='), std::string::npos);
    EXPECT_EQ(base64url_decode(jwt->substr(0, first)), R"({"typ":"JWT","alg":"RS256"})");
    // The decoded text is compared literally, which pins the order of the claims as well as their
    // values. The expiry is the issue time plus one hour: 1700000000 + 3600 = 1700003600.
    EXPECT_EQ(base64url_decode(jwt->substr(first + 1, second - first - 1)),
              R"({"iss":"svc@p.iam.gserviceaccount.com","scope":"https://www.googleapis.com/auth/cloud-platform",)"
              R"("aud":"https://oauth2.example/token","iat":1700000000,"exp":1700003600})");
    // The signature covers the header and payload with the dot between them, but not the second
    // dot. The text is cut exactly there, since one extra byte would make the verification fail.
    dir.write("input.txt", jwt->substr(0, second));
    // openssl reads the signature as raw bytes, so it is decoded before it is written out.
    dir.write("sig.bin", base64url_decode(jwt->substr(second + 1)));
    const std::string verify = "openssl dgst -sha256 -verify " + dir.file("pub.pem").string() + " -signature " +
                               dir.file("sig.bin").string() + " " + dir.file("input.txt").string() + " > /dev/null 2>&1";
    EXPECT_EQ(std::system(verify.c_str()), 0);

    // Text that is not PEM has to come back as an error value. Only the start of the message is
    // compared, and the detail after it is left open.
    ServiceAccountKey bad{"a", "not a pem", "u"};
    auto refused = vertex_service_account_assertion(bad, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().display().starts_with("Connection error: Invalid RSA key: ")) << refused.error().display();
}

// Bundles a provider with the fake clock it reads, so that a test can move time forward by hand.
// The project "proj" and region "us-central1" fixed here reappear in the request paths that the
// streaming tests expect.
struct Vertex {
    Vertex(VertexAuth auth, VertexEndpoints endpoints, bool caching = false, qorva_config::DebugConfig dumps = {})
        : provider("proj", "us-central1", std::move(auth), caching, {}, std::move(dumps),
                   VertexEnvironment{{test_client(), &clock, waits.wait()}, std::move(endpoints)}) {}
    // The clock and the waits must be declared before the provider. Members are built in
    // declaration order and destroyed in reverse, and the provider's environment is given the
    // clock's address and a wait taken from `waits`.
    qorva_testkit::FakeClock clock;
    provider_tests::RecordedWaits waits;
    VertexProvider provider;
};

// Follows one provider through a first exchange, a cache hit just inside the refresh margin and a
// new fetch exactly on it.
TEST(VertexTokens, ServiceAccountExchangeAndRefreshMargin) {
    if (!have_openssl()) GTEST_SKIP() << "the openssl program is not installed";
    TempDir dir;
    LoopbackServer tokens;
    const std::string pem = generate_key(dir);
    // The token address inside the key file points at the loopback server. That alone keeps the
    // exchange local, because the endpoints passed to the provider below are left at their
    // defaults.
    const auto key_path = dir.write("sa.json", key_file_json(pem, tokens.url("/oauth/token")));
    tokens.enqueue(Response::json(200, R"({"access_token":"tok-1","expires_in":120,"token_type":"Bearer"})"));
    // This reply leaves out expires_in on purpose; the last check of the test shows the lifetime
    // assumed instead.
    tokens.enqueue(Response::json(200, R"({"access_token":"tok-2"})"));

    Vertex v(VertexAuth::service_account(key_path.string()), {});
    const std::uint64_t t0 = 1767225600; // the fake clock's start
    auto first = v.provider.access_token(CancelToken());
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(*first, "tok-1");
    // The cache stores an absolute expiry in seconds, the clock's time at the fetch plus
    // expires_in, not the remaining lifetime.
    EXPECT_EQ(v.provider.cached_token(), (CachedToken{"tok-1", t0 + 120}));
    const auto sent = tokens.last_request();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->target, "/oauth/token");
    EXPECT_EQ(sent->header("Content-Type"), "application/x-www-form-urlencoded");
    // The colons of the grant type must arrive percent-encoded as %3A. The assertion begins with
    // "ey" because that is how the opening {" of a JSON header looks in base64url.
    EXPECT_TRUE(sent->body.starts_with("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=ey"))
        << sent->body;

    v.clock.advance(59s); // 61 s left: still served from the cache
    EXPECT_EQ(v.provider.access_token(CancelToken()), "tok-1");
    EXPECT_EQ(tokens.request_count(), 1u);
    // The margin includes its boundary: a token is reused only while more than 60 seconds remain.
    // Of the 120 seconds granted, 59 + 1 have now passed, so exactly 60 are left and the second
    // reply is used.
    v.clock.advance(1s); // 60 s left: fetched anew
    EXPECT_EQ(v.provider.access_token(CancelToken()), "tok-2");
    EXPECT_EQ(tokens.request_count(), 2u);
    // The second fetch happened 60 seconds after the start, and without expires_in the lifetime
    // counts as 3600 seconds.
    EXPECT_EQ(v.provider.cached_token(), (CachedToken{"tok-2", t0 + 60 + 3600}));
}

// The cases fail at successive stages: opening the file, parsing its JSON and reading the PEM key.
// The last one therefore supplies all three fields, so that parsing succeeds and the key itself is
// what gets refused.
TEST(VertexTokens, ServiceAccountFailures) {
    TempDir dir;
    LoopbackServer tokens;
    struct Case {
        std::string name;
        std::string file_text; // "" : no file at all
        std::string expected_prefix;
    };
    const std::vector<Case> cases = {
        {"missing file", "", "Connection error: Failed to read key file: No such file or directory"},
        {"not a key file", R"({"client_email":"a","token_uri":"u"})", "Connection error: Failed to parse key file: missing field `private_key`"},
        {"not a PEM key", R"({"client_email":"a","private_key":"nope","token_uri":"u"})", "Connection error: Invalid RSA key: "},
    };
    for (const auto& c : cases) {
        // An empty text selects a path that was never written, which produces the operating
        // system's "No such file" message. Otherwise the case name doubles as the file name.
        const auto path = c.file_text.empty() ? dir.file("absent.json") : dir.write(c.name + ".json", c.file_text);
        // Each case gets its own provider, so no state carries over from the one before.
        Vertex v(VertexAuth::service_account(path.string()), {});
        auto token = v.provider.access_token(CancelToken());
        ASSERT_FALSE(token.has_value()) << c.name;
        EXPECT_TRUE(token.error().display().starts_with(c.expected_prefix)) << c.name << ": " << token.error().display();
    }
    EXPECT_EQ(tokens.request_count(), 0u);
}

// One provider goes through every stage. This works because the credentials file is read again on
// each attempt and a failed attempt caches nothing, so rewriting the file between calls is enough
// to change the outcome.
TEST(VertexTokens, ApplicationDefaultCredentials) {
    TempDir home;
    LoopbackServer tokens;
    VertexEndpoints endpoints;
    endpoints.oauth_token_url = tokens.url("/token");
    // Looking up the credentials under a temporary home keeps the test away from any real gcloud
    // login on the machine.
    endpoints.home = home.path();
    Vertex v(VertexAuth::application_default(), endpoints);

    auto missing = v.provider.access_token(CancelToken());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(),
              "Connection error: Failed to read ADC at " + home.path().string() +
                  "/.config/gcloud/application_default_credentials.json: No such file or directory. Run 'gcloud auth "
                  "application-default login'.");

    // The "type" value is not what gets this file refused: the error expected below names the
    // missing refresh_token.
    home.write(".config/gcloud/application_default_credentials.json", R"({"type":"service_account","client_id":"i","client_secret":"s"})");
    auto incomplete = v.provider.access_token(CancelToken());
    ASSERT_FALSE(incomplete.has_value());
    EXPECT_TRUE(incomplete.error().display().starts_with("Connection error: Failed to parse ADC: missing field `refresh_token`"))
        << incomplete.error().display();

    // The values hold a space, an ampersand and a slash to exercise the form encoding. In the body
    // checked below they arrive as id+1, s%262 and r%2F3; a bare '&' would have split the client
    // secret into two fields.
    home.write(".config/gcloud/application_default_credentials.json",
               R"({"client_id":"id 1","client_secret":"s&2","refresh_token":"r/3","type":"authorized_user"})");
    tokens.enqueue(Response::json(400, R"({"error":"invalid_grant"})"));
    auto refused = v.provider.access_token(CancelToken());
    ASSERT_FALSE(refused.has_value());
    // A 400 from the token endpoint does not surface as an HTTP status. Its body is read like any
    // token reply, and the error reports the missing access_token.
    EXPECT_TRUE(refused.error().display().starts_with("Connection error: Token parse error: missing field `access_token`"))
        << refused.error().display();
    EXPECT_EQ(tokens.last_request()->body, "client_id=id+1&client_secret=s%262&refresh_token=r%2F3&grant_type=refresh_token");
    EXPECT_EQ(v.provider.cached_token(), std::nullopt);

    // With expires_in 0 the token expires at the moment it is fetched. It is still handed to the
    // caller who asked for it, but zero seconds left is within the 60-second margin, so the next
    // call fetches again.
    tokens.enqueue(Response::json(200, R"({"access_token":"adc-tok","expires_in":0})"));
    tokens.enqueue(Response::json(200, R"({"access_token":"adc-tok-2","expires_in":3600})"));
    EXPECT_EQ(v.provider.access_token(CancelToken()), "adc-tok");
    EXPECT_EQ(v.provider.access_token(CancelToken()), "adc-tok-2"); // expires_in 0 is never served again
    // The three requests are the refused one and the two successful ones. The two attempts that
    // failed on the credentials file never reached the network.
    EXPECT_EQ(tokens.request_count(), 3u);
}

TEST(VertexTokens, MetadataServerAtALoopbackAddress) {
    LoopbackServer metadata;
    VertexEndpoints endpoints;
    endpoints.metadata_token_url = metadata.url("/computeMetadata/v1/instance/service-accounts/default/token");
    Vertex v(VertexAuth::metadata_server(), endpoints);
    metadata.enqueue(Response::json(200, R"({"access_token":"md","expires_in":300})"));
    EXPECT_EQ(v.provider.access_token(CancelToken()), "md");
    const auto sent = metadata.last_request();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->method, "GET");
    // Google's metadata server demands this header on token requests, so a provider that omitted
    // it would pass against the loopback server and fail in real use.
    EXPECT_EQ(sent->header("Metadata-Flavor"), "Google");

    VertexEndpoints closed;
    closed.metadata_token_url = "http://127.0.0.1:" + std::to_string(provider_tests::closed_port()) + "/token";
    // A second provider is needed here, since the first already holds a token with 300 seconds to
    // run and would answer from its cache.
    Vertex down(VertexAuth::metadata_server(), closed);
    auto failed = down.provider.access_token(CancelToken());
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().display().starts_with("Connection error: Metadata server error: ")) << failed.error().display();
}

TEST(VertexClient, ModelsPublishersAndUrls) {
    struct Case {
        std::string model;
        bool gemini;
    };
    // The cases pin a match that ignores case, needs the whole word "gemini" and also finds it
    // behind a resource path. Names that do not match go to the Anthropic publisher.
    for (const auto& c : std::vector<Case>{{"gemini-2.5-pro", true}, {"GEMINI-2.5-PRO", true}, {"gemini", true},
                                           {"gemin", false}, {"projects/p/models/gemini-x", true},
                                           {"claude-sonnet-4-6@20251015", false}}) {
        EXPECT_EQ(is_gemini_model(c.model), c.gemini) << c.model;
    }
    // Case is ignored only when choosing the publisher; the model name goes into the URL exactly
    // as given.
    EXPECT_EQ(vertex_stream_url("proj", "europe-west4", "GEMINI-2.5-PRO"),
              "https://europe-west4-aiplatform.googleapis.com/v1/projects/proj/locations/europe-west4/publishers/google/"
              "models/GEMINI-2.5-PRO:streamGenerateContent?alt=sse");
    // An empty project is not refused and leaves an empty path segment. The '@' before a model's
    // version is escaped as %40.
    EXPECT_EQ(vertex_stream_url("", "r", "claude-sonnet-4-6@20251015"),
              "https://r-aiplatform.googleapis.com/v1/projects//locations/r/publishers/anthropic/models/"
              "claude-sonnet-4-6%4020251015:streamRawPredict");
    // An origin override replaces the scheme and the regional host and leaves the path alone,
    // which is how the streaming tests reach a loopback server. Escaping '/' and '?' keeps a model
    // name within one path segment, so it cannot start a query.
    EXPECT_EQ(vertex_stream_url("p", "r", "a/gemini?x", std::string("http://h")),
              "http://h/v1/projects/p/locations/r/publishers/google/models/a%2Fgemini%3Fx:streamGenerateContent?alt=sse");
}

TEST(VertexClient, AnthropicBodies) {
    ChatRequest request;
    request.max_tokens = 50;
    request.messages.push_back(qorva_types::Message::text(qorva_types::Role::User, "Hi"));
    // Without caching the system prompt is a plain string, sent even when empty. The body names no
    // model because the URL already does. Comparing whole strings works because nlohmann::json
    // keeps object keys sorted.
    EXPECT_EQ(qorva_json::to_compact(vertex_anthropic_body(request, {}, false)),
              R"({"anthropic_version":"vertex-2023-10-16","max_tokens":50,"messages":[{"content":[{"text":"Hi","type":"text"}],"role":"user"}],"stream":true,"system":""})");
    request.system = "S";
    // The thinking budget is added on top of the requested answer length, so max_tokens becomes 50
    // + 1024 = 1074 in the body below.
    request.thinking = ThinkingConfig::enabled(1024);
    request.tools.push_back({"a", "A.", json{{"type", "object"}}, false});
    request.tools.push_back({"b", "B.", json{{"type", "object"}}, false});
    // With caching on, the system prompt turns into a list of blocks so that it can carry a cache
    // marker. Of the two tools only the last is marked, and the message gets no marker.
    EXPECT_EQ(qorva_json::to_compact(vertex_anthropic_body(request, {}, true)),
              R"({"anthropic_version":"vertex-2023-10-16","max_tokens":1074,"messages":[{"content":[{"text":"Hi","type":"text"}],"role":"user"}],"stream":true,)"
              R"("system":[{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"}],"thinking":{"budget_tokens":1024,"type":"enabled"},)"
              R"("tools":[{"description":"A.","input_schema":{"type":"object"},"name":"a"},{"cache_control":{"type":"ephemeral"},"description":"B.","input_schema":{"type":"object"},"name":"b"}]})");
}

// Gives token requests and model requests a server each, so a test can count and inspect them
// separately. The constructor body runs after both servers are built, so their addresses can be
// taken there.
struct Live {
    Live() {
        endpoints.metadata_token_url = tokens.url("/token");
        endpoints.api_origin_override = api.url();
    }
    LoopbackServer tokens;
    LoopbackServer api;
    VertexEndpoints endpoints;
};

TEST(VertexClient, GeminiAndAnthropicPublishersStream) {
    Live live;
    Vertex v(VertexAuth::metadata_server(), live.endpoints);
    // Only one token reply is queued for two model calls, so the second call depends on the cache.
    live.tokens.enqueue(Response::json(200, R"({"access_token":"vt","expires_in":3600})"));
    // This event ends its lines with CRLF, while the stream in the connection-closing test uses
    // bare line feeds; both forms have to parse.
    live.api.enqueue(Response::sse({{"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"G\"}]},\"finishReason\":\"STOP\"}]}\r\n\r\n"}}));
    // The token counts arrive in two places, 4 input tokens in the first event and 1 output token
    // in the last. The final Done event expected below must combine them.
    live.api.enqueue(Response::sse({{qorva_testkit::sse_event("message_start", R"({"message":{"usage":{"input_tokens":4}}})") +
                                     qorva_testkit::sse_event("content_block_start", R"({"content_block":{"type":"text"}})") +
                                     qorva_testkit::sse_event("content_block_delta", R"({"delta":{"type":"text_delta","text":"C"}})") +
                                     qorva_testkit::sse_event("message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})")}}));

    ChatRequest request;
    request.model = "gemini-2.5-pro";
    request.max_tokens = 7;
    auto gemini = v.provider.stream(request, CancelToken());
    ASSERT_TRUE(gemini.has_value()) << gemini.error().display();
    // The reply carried no usage data, so the usage in Done stays at its defaults.
    EXPECT_EQ(gemini->collect(), (std::vector<StreamEvent>{TextDelta{"G"}, Done{{}, StopReason::EndTurn, FinishReason::Stop}}));
    EXPECT_EQ(live.api.requests()[0].target,
              "/v1/projects/proj/locations/us-central1/publishers/google/models/gemini-2.5-pro:streamGenerateContent?alt=sse");
    EXPECT_EQ(live.api.requests()[0].header("Authorization"), "Bearer vt");
    // A request without messages still sends an empty "contents" list, and max_tokens becomes
    // maxOutputTokens.
    EXPECT_EQ(live.api.requests()[0].body, R"({"contents":[],"generationConfig":{"maxOutputTokens":7}})");

    // Changing the model name on the same provider is enough to switch the publisher, the body
    // format and the stream parser.
    request.model = "claude-sonnet-4-6";
    auto claude = v.provider.stream(request, CancelToken());
    ASSERT_TRUE(claude.has_value()) << claude.error().display();
    // Vertex's cache markers carry no lifetime: five minutes.
    EXPECT_EQ(claude->collect(), (std::vector<StreamEvent>{TextDelta{"C", 0}, Done{.usage = {4, 1, 0, 0}, .stop_reason = StopReason::EndTurn, .finish_reason = FinishReason::Stop, .cache_ttl = CacheTtl::FiveMinutes}}));
    EXPECT_EQ(live.api.requests()[1].target, "/v1/projects/proj/locations/us-central1/publishers/anthropic/models/claude-sonnet-4-6:streamRawPredict");
    EXPECT_EQ(live.api.requests()[1].body, R"({"anthropic_version":"vertex-2023-10-16","max_tokens":7,"messages":[],"stream":true,"system":""})");
    EXPECT_EQ(live.tokens.request_count(), 1u); // one token for both calls
}

TEST(VertexClient, ARefusedTokenIsDroppedAndStatusesMap) {
    Live live;
    Vertex v(VertexAuth::metadata_server(), live.endpoints);
    // Both tokens are good for an hour and the clock does not move, so the second can only be
    // fetched because the 401 threw away the first.
    live.tokens.enqueue(Response::json(200, R"({"access_token":"old","expires_in":3600})"));
    live.tokens.enqueue(Response::json(200, R"({"access_token":"new","expires_in":3600})"));
    live.api.enqueue(Response::text(401, "token revoked"));
    live.api.enqueue(Response::json(429, "{}").with_header("Retry-After", "3"));
    ChatRequest request;
    request.model = "gemini-2.5-pro";
    // The 401 goes straight back to the caller. Had the provider retried with a new token by
    // itself, this call would have consumed the queued 429 as well.
    auto refused = v.provider.stream(request, CancelToken());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ProviderError::api(401, "token revoked"));
    EXPECT_EQ(v.provider.cached_token(), std::nullopt);
    auto limited = v.provider.stream(request, CancelToken());
    ASSERT_FALSE(limited.has_value());
    // Retry-After counts in seconds and the error in milliseconds, so 3 becomes 3000.
    EXPECT_EQ(limited.error(), ProviderError::rate_limited(3000));
    EXPECT_EQ(live.api.requests()[1].header("Authorization"), "Bearer new");
    EXPECT_EQ(v.provider.cached_token()->access_token, "new"); // a 429 keeps the token
}

// Shows the order inside stream(): the request body is dumped before a token is asked for, so the
// dump exists even when authentication fails and nothing is sent.
TEST(VertexClient, ATokenFailureSendsNothingButDumps) {
    TempDir dir;
    qorva_config::DebugConfig dumps{dir.file("req.json").string(), std::nullopt};
    LoopbackServer api;
    VertexEndpoints endpoints;
    endpoints.home = dir.path(); // no ADC file there
    endpoints.api_origin_override = api.url();
    Vertex v(VertexAuth::application_default(), endpoints, false, dumps);
    ChatRequest request;
    request.model = "gemini-2.5-pro";
    auto failed = v.provider.stream(request, CancelToken());
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().display().starts_with("Connection error: Failed to read ADC at "));
    EXPECT_EQ(api.request_count(), 0u);
    // The dump is indented by two spaces, unlike the compact body that goes over the wire. The
    // zero is the default of max_tokens, which this test leaves unset.
    EXPECT_EQ(dir.read("req.json"), "{\n  \"contents\": [],\n  \"generationConfig\": {\n    \"maxOutputTokens\": 0\n  }\n}");
}

TEST(VertexClient, ClosingTheStreamClosesTheConnection) {
    // The event has no finishReason, so the reply is still unfinished when the test closes the
    // stream.
    provider_tests::HangUpWatcher api("data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hi\"}]}}]}\n\n");
    LoopbackServer tokens;
    tokens.enqueue(Response::json(200, R"({"access_token":"t"})"));
    VertexEndpoints endpoints;
    endpoints.metadata_token_url = tokens.url("/token");
    endpoints.api_origin_override = api.url();
    Vertex v(VertexAuth::metadata_server(), endpoints);
    ChatRequest request;
    request.model = "gemini-2.5-pro";
    auto stream = v.provider.stream(request, CancelToken());
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    // Reading one event first proves that the stream was live before it is closed.
    EXPECT_EQ(stream->next(), std::optional<StreamEvent>(TextDelta{"Hi"}));
    stream->close();
    EXPECT_TRUE(api.client_closed());
}

// The factory only picks the source. The key path here need not exist, because a bad key file is
// reported by access_token().
TEST(VertexClient, FactoryChoosesTheTokenSource) {
    VertexArgs args;
    args.project_id = "p";
    args.region = "r";
    args.credentials_file = "/k.json";
    auto with_key = make_vertex_provider(args, {provider_tests::quick_env(), {}});
    // The cast to a reference throws std::bad_cast if the factory returns another provider type,
    // which gtest reports as a failure.
    EXPECT_EQ(dynamic_cast<VertexProvider&>(*with_key).auth(), VertexAuth::service_account("/k.json"));
    args.credentials_file.reset();
    auto adc = make_vertex_provider(args, {provider_tests::quick_env(), {}});
    EXPECT_EQ(dynamic_cast<VertexProvider&>(*adc).auth(), VertexAuth::application_default());
}

} // namespace
} // namespace qorva_providers::vertex
