// The retry policy over real sockets, the rate-limit delays and the dumps.
#include "provider_test_support.hpp"

#include <qorva_providers/retry.hpp>

#include <qorva_base/log.hpp>
#include <qorva_base/owned_path.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qorva_providers::retry {
namespace {

using namespace std::chrono_literals;
using provider_tests::RecordedWaits;
using provider_tests::test_client;
using qorva_base::LogRecord;
using qorva_base::LogValue;
using qorva_runtime::CancelToken;
using qorva_testkit::LoopbackServer;
using Response = qorva_testkit::Response;

// Keeps just the records logged under the retry target, so that a test can compare the whole list
// without records of other components getting in.
std::vector<LogRecord> retry_warnings(const qorva_base::LogCapture& capture) {
    return capture.records_for("qorva_providers::retry");
}

// Builds the warning expected after an attempt that will be followed by another. `attempt` counts
// from 1 and names the attempt that just failed, and `total` is fixed at 3. The retry tests read
// `fields` by position, so `attempt` has to stay first.
LogRecord status_warning(std::uint32_t attempt, std::uint16_t status) {
    return {qorva_base::LogLevel::Warn,
            "qorva_providers::retry",
            "transient HTTP status; retrying",
            {{"attempt", LogValue(attempt)}, {"total", LogValue(3u)}, {"status", LogValue(status)}}};
}

TEST(RetryRequest, ThreeTransientStatusesReturnTheThirdResponse) {
    LoopbackServer server;
    // Numbered bodies show which answer comes back: "busy 2" can only be that of the third
    // attempt.
    for (int i = 0; i < 3; ++i) server.enqueue(Response::text(503, "busy " + std::to_string(i)));
    qorva_base::LogCapture capture;
    RecordedWaits waits;
    const auto client = test_client();
    // The wait between attempts is passed in as a callable, so the test can compare the delays the
    // policy asked for.
    auto response = retry_request(client.request("POST", server.url("/v1/messages")).body("{}"),
                                  CancelToken(), waits.wait());
    // Running out of attempts on a bad status is not an error: the last response is handed over
    // with its status and a body that can still be read.
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status(), 503);
    EXPECT_EQ(response->read_to_end(1024, CancelToken()).value_or(""), "busy 2");
    // Three attempts have two gaps, 250 ms and then 1000 ms. No wait follows the last attempt,
    // since nothing comes after it.
    EXPECT_EQ(*waits.waits, (std::vector<std::chrono::milliseconds>{250ms, 1000ms}));
    EXPECT_EQ(server.request_count(), 3u);
    // The third 503 is returned instead of logged, so there are warnings for attempts 1 and 2
    // alone.
    EXPECT_EQ(retry_warnings(capture),
              (std::vector<LogRecord>{status_warning(1, 503), status_warning(2, 503)}));
}

TEST(RetryRequest, TransientThenSuccess) {
    // 599 is the top of the 5xx range, and 408 is a 4xx status that is retried all the same,
    // unlike those in the next test.
    for (const int transient : {503, 408, 599}) {
        LoopbackServer server;
        server.enqueue(Response::text(transient, "slow"));
        server.enqueue(Response::text(200, "ok"));
        RecordedWaits waits;
        const auto client = test_client();
        auto response = retry_request(client.get(server.url("/x")), CancelToken(), waits.wait());
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status(), 200);
        EXPECT_EQ(response->read_to_end(1024, CancelToken()).value_or(""), "ok");
        EXPECT_EQ(*waits.waits, (std::vector<std::chrono::milliseconds>{250ms})) << transient;
    }
}

TEST(RetryRequest, NotFoundAndRateLimitAreNotRetried) {
    // 429 comes back at once like the other client errors. How long to hold off after a rate limit
    // is worked out separately, by `retry_after_delay_ms`.
    for (const int status : {404, 429, 400}) {
        LoopbackServer server;
        server.enqueue(Response::text(status, "no"));
        // Queued so that a wrong retry would show up as a 200 and a second request.
        server.enqueue(Response::text(200, "never asked for"));
        RecordedWaits waits;
        const auto client = test_client();
        auto response = retry_request(client.get(server.url("/x")), CancelToken(), waits.wait());
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status(), status);
        EXPECT_TRUE(waits.waits->empty());
        EXPECT_EQ(server.request_count(), 1u);
    }
}

TEST(RetryRequest, AClosedPortFailsWithConnectionAfterThreeAttempts) {
    // The query carries a made-up key, so that a URL leaking into the error text can be found by
    // searching for it.
    const std::string url =
        "http://127.0.0.1:" + std::to_string(provider_tests::closed_port()) + "/v1?key=secret";
    qorva_base::LogCapture capture;
    RecordedWaits waits;
    const auto client = test_client();
    auto response = retry_request(client.get(url), CancelToken(), waits.wait());
    // When no attempt got a response there is none to hand back, so the result is an error, unlike
    // the case of three 503 answers.
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), ProviderError::Kind::Connection);
    EXPECT_TRUE(response.error().display().starts_with("Connection error: "));
    // The URL (which may carry a key) never reaches the text.
    EXPECT_EQ(response.error().display().find("http://"), std::string::npos)
        << response.error().display();
    EXPECT_EQ(response.error().display().find("secret"), std::string::npos);
    EXPECT_EQ(*waits.waits, (std::vector<std::chrono::milliseconds>{250ms, 1000ms}));
    const auto warnings = retry_warnings(capture);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].message, "connection error; retrying");
    // The second and last warning belongs to attempt 2. The failure of attempt 3 is reported
    // through the returned error.
    EXPECT_EQ(warnings[1].fields.front(), (std::pair<std::string, LogValue>{"attempt", LogValue(2u)}));
}

TEST(RetryRequest, AnAcceptedButSilentServerTimesOutAndIsRetried) {
    LoopbackServer server;
    for (int i = 0; i < 3; ++i) server.enqueue(Response::no_answer());
    RecordedWaits waits;
    // The short limit keeps the test quick: three silent attempts take about 600 ms in all.
    const auto client = test_client(200ms);
    auto response = retry_request(client.get(server.url("/hang")), CancelToken(), waits.wait());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), ProviderError::Kind::Connection);
    // Three requests arrived, so each attempt did connect and send, and the failure came from the
    // missing answer. It is still classed as Connection.
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(response.error().display().find("/hang"), std::string::npos);
}

TEST(RetryRequest, ATimeOutThenSuccess) {
    LoopbackServer server;
    server.enqueue(Response::no_answer());
    server.enqueue(Response::text(200, "late but fine"));
    RecordedWaits waits;
    const auto client = test_client(200ms);
    auto response = retry_request(client.get(server.url("/x")), CancelToken(), waits.wait());
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status(), 200);
    // A time-out uses up an attempt just as a bad status does, so the success on the second
    // attempt comes after the first delay, 250 ms.
    EXPECT_EQ(*waits.waits, (std::vector<std::chrono::milliseconds>{250ms}));
}

// Denies each request without looking at it, so that a test can tell a refusal by policy from a
// failure on the network.
class RefuseAll final : public qorva_egress::EgressPolicy {
public:
    qorva_egress::PolicyDecision check(const qorva_egress::Request&, const CancelToken&) override {
        return qorva_egress::PolicyDecision::deny("host not on the allow list");
    }
};

TEST(RetryRequest, APolicyRefusalIsFinal) {
    LoopbackServer server;
    auto client = qorva_egress::EgressClient::builder().policy(std::make_shared<RefuseAll>()).build();
    ASSERT_TRUE(client.has_value());
    RecordedWaits waits;
    auto response = retry_request(client->get(server.url("/x")), CancelToken(), waits.wait());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().display(), "egress error: egress denied: host not on the allow list");
    EXPECT_TRUE(waits.waits->empty());
    // The refusal comes before anything is sent, and neither a wait nor a second attempt follows
    // it.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(RetryRequest, ABuilderErrorIsNotSentAndNotRetried) {
    LoopbackServer server;
    RecordedWaits waits;
    const auto client = test_client();
    // A space is not allowed in a header name. The builder chain does not fail here itself: the
    // error comes out of `retry_request`, as kind Http and not Connection.
    auto response = retry_request(client.get(server.url("/x")).header("bad name", "v"),
                                  CancelToken(), waits.wait());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), ProviderError::Kind::Http);
    EXPECT_TRUE(waits.waits->empty());
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(RetryRequest, CancellingDuringTheWaitStops) {
    LoopbackServer server;
    server.enqueue(Response::text(500, "x"));
    server.enqueue(Response::text(200, "never asked for"));
    CancelToken cancel;
    const auto client = test_client();
    // This wait cancels the token it is given and reports Cancelled, which stands for a user who
    // gives up between two attempts.
    auto response = retry_request(client.get(server.url("/x")), cancel,
                                  [&](std::chrono::milliseconds, const CancelToken& token) {
                                      token.cancel();
                                      return qorva_runtime::WaitStatus::Cancelled;
                                  });
    ASSERT_FALSE(response.has_value());
    // The caller is told of the cancellation and not of the 500 that led to the wait.
    EXPECT_EQ(response.error().display(), "HTTP error: request cancelled");
    EXPECT_EQ(server.request_count(), 1u);
}

// ---------------------------------------------------------------------------------------------

TEST(ParseRetryAfterValue, Table) {
    qorva_testkit::FakeClock clock; // 2026-01-01T00:00:00Z, a Thursday
    // Dates are measured from the clock's instant, and one that is not later gives nothing. The
    // offset counts: 01:00:10 +0100 is 00:00:10 UTC, so 10000 ms. Impossible dates and times such
    // as 31 February or hour 24 are refused. In the asctime form the day fills two places, so "Jan
    // 1" and "Jan 01" are read but "Jan 1" is not.
    struct Case {
        const char* value;
        std::optional<std::uint64_t> ms;
    };
    // Plain numbers are seconds and may have a sign, a fraction or blanks around them. Zero,
    // negative and non-finite values give nothing, and 1e400, beyond the range of a double, counts
    // with these. The row of twenty nines is finite, but its milliseconds do not fit 64 bits, so
    // the result stops at the largest value instead of wrapping. No cap is applied at this stage:
    // 3600 gives 3600000.
    const std::vector<Case> cases{
        {"30", 30000},
        {" 30 ", 30000},
        {"+7", 7000},
        {"1.5", 1500},
        {"+0.25", 250},
        {"0", std::nullopt},
        {"0.0", std::nullopt},
        {"-5", std::nullopt},
        {"inf", std::nullopt},
        {"NaN", std::nullopt},
        {"1e400", std::nullopt},
        {"3600", 3600000},
        {"99999999999999999999", std::numeric_limits<std::uint64_t>::max()},
        {"Thu, 01 Jan 2026 00:00:10 GMT", 10000},
        {"01 Jan 2026 01:00:10 +0100", 10000},
        {"Wed, 31 Dec 2025 23:59:50 GMT", std::nullopt},
        {"Thu, 01 Jan 2026 00:00:00 GMT", std::nullopt},
        {"Thu, 32 Jan 2026 00:00:10 GMT", std::nullopt},
        // The two obsolete forms HTTP recipients must read: RFC 850 and asctime.
        {"Thursday, 01-Jan-26 00:00:10 GMT", 10000},
        {"Thursday, 01-Jan-26 00:00:00 GMT", std::nullopt},
        {"Thursday, 01-Jan-26 00:00:10 UTC", std::nullopt},
        {"Thursday, 31-Feb-26 00:00:10 GMT", std::nullopt},
        {"Thu Jan  1 00:00:10 2026", 10000},
        {"Thu Jan 01 00:01:00 2026", 60000},
        {"Wed Dec 31 23:59:50 2025", std::nullopt},
        {"Thu Jan  1 24:00:10 2026", std::nullopt},
        {"Thu Jan 1 00:00:10 2026", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_retry_after_value(c.value, clock), c.ms) << c.value;
}

TEST(RetryAfterDelayMs, Table) {
    qorva_testkit::FakeClock clock;
    struct Case {
        qorva_egress::Headers headers;
        std::string body;
        // Not optional here, unlike in the other two tables: a caller gets a delay whatever the
        // response holds.
        std::uint64_t ms;
    };
    // The header is tried first, then the JSON body, then a default of 5000 ms. A header that
    // gives no delay ("0", "-5" or one with a control character) falls through to the body. The
    // two sources have different caps: 3600 s in the header becomes 60000 ms, while 1000 s in the
    // body becomes 300000 ms. Header names match in either case, and a blank or unparsable body
    // simply leads to the default.
    const std::vector<Case> cases{
        {{{"Retry-After", "30"}}, "", 30000},
        {{{"retry-after", "1.5"}}, "", 1500},
        // A far-off header value is capped at 60 s.
        {{{"Retry-After", "3600"}}, "", 60000},
        {{{"Retry-After", "0"}}, R"({"retry_after": 7})", 7000},
        {{{"Retry-After", "-5"}}, "", 5000},
        {{{"Retry-After", "3\x01"}}, R"({"retry_after_ms": 1200})", 1200},
        {{}, R"({"retry_after": 7})", 7000},
        {{}, "   ", 5000},
        {{}, "not json", 5000},
        {{}, R"({"error": "slow down"})", 5000},
        {{}, R"({"retry_after": 1000})", 300000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_after_delay_ms(c.headers, c.body, clock), c.ms) << c.body;
    }
}

TEST(RetryAfterFromJson, Table) {
    qorva_testkit::FakeClock clock;
    struct Case {
        const char* body;
        std::optional<std::uint64_t> ms;
    };
    // `retry_after_ms` goes before `retry_after`, and a zero in it lets the other count. Fractions
    // are cut off in the field's own unit: 1500.9 ms gives 1500, 1.5 s gives 1000 and 0.5 s gives
    // nothing, although the real header reads "1.5" as 1500. The plain fields must be numbers,
    // while a value under `headers` must be a string. The fields are also found one level down, in
    // `parameters` or `body`.
    const std::vector<Case> cases{
        {R"({"retry_after_ms": 1500})", 1500},
        {R"({"retry_after_ms": 1500.9})", 1500},
        {R"({"retry_after": 2})", 2000},
        {R"({"retry_after": 1.5})", 1000},
        {R"({"retry_after": 0.5})", std::nullopt},
        {R"({"retry_after": 1000})", 300000},
        {R"({"retry_after_ms": 0, "retry_after": 3})", 3000},
        {R"({"retry_after_ms": -1, "retry_after": "4"})", std::nullopt},
        {R"({"parameters": {"retry_after": 1}})", 1000},
        {R"({"body": {"retry_after_ms": 800}})", 800},
        {R"({"headers": {"retry-after": "5"}})", 5000},
        {R"({"headers": {"retry-after": 5}})", std::nullopt},
        {R"({"other": 1})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([1])", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_after_from_json(nlohmann::json::parse(c.body), clock), c.ms) << c.body;
    }
}

TEST(ProviderErrorFromTransport, TimeoutsAndRefusalsAreConnectionErrors) {
    using qorva_egress::EgressError;
    // The key in the query must not reach the text, and comparing whole messages below would show
    // it if it did.
    const std::string url = "https://api.example.com/v1?key=secret";
    EXPECT_EQ(provider_error_from_transport(EgressError::transport(EgressError::Kind::Timeout,
                                                                   "operation timed out", url)),
              ProviderError::connection("operation timed out"));
    EXPECT_EQ(provider_error_from_transport(
                  EgressError::transport(EgressError::Kind::Connect, "connection refused", url))
                  .display(),
              "Connection error: connection refused");
    // A failed certificate check is classed as Http, which keeps it apart from time-outs and
    // refused connections.
    const auto tls = provider_error_from_transport(
        EgressError::transport(EgressError::Kind::Tls, "certificate expired", url));
    EXPECT_EQ(tls.kind(), ProviderError::Kind::Http);
    EXPECT_EQ(tls.display(), "HTTP error: certificate expired");
}

// ---------------------------------------------------------------------------------------------

unsigned mode_of(const std::filesystem::path& path) {
    // Zeroed first, so that a failed stat gives mode 0 and not stray memory. The check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // Drops the file type and leaves the nine permission bits.
    return info.st_mode & 0777;
}

TEST(Dumps, RequestDumpHoldsTheLatestBodyPrettyAndPrivate) {
    qorva_testkit::TempDir dir;
    // The first path is for requests and the second for responses, and either can be left unset.
    qorva_config::DebugConfig dumps{dir.file("request.json").string(), std::nullopt};
    dump_request_json(dumps, nlohmann::json{{"model", "m"}, {"messages", nlohmann::json::array({1})}});
    // The second dump replaces the first whole. Its keys come out sorted, "a" before "b", because
    // nlohmann::json keeps objects in key order.
    dump_request_json(dumps, nlohmann::json{{"b", {{"c", true}}}, {"a", 1}});
    EXPECT_EQ(dir.read("request.json"), "{\n  \"a\": 1,\n  \"b\": {\n    \"c\": true\n  }\n}");
    EXPECT_EQ(mode_of(dir.file("request.json")), 0600u);
}

TEST(Dumps, ResponseDumpGainsOneLinePerPayloadAndIsEmptiedOnRequest) {
    qorva_testkit::TempDir dir;
    qorva_config::DebugConfig dumps{std::nullopt, dir.file("response.txt").string()};
    // Unlike the request dump, this one appends, ending each payload with a newline.
    dump_response_text(dumps, "{\"type\":\"ping\"}");
    dump_response_text(dumps, "second");
    EXPECT_EQ(dir.read("response.txt"), "{\"type\":\"ping\"}\nsecond\n");
    EXPECT_EQ(mode_of(dir.file("response.txt")), 0600u);
    clear_response_dump(dumps);
    EXPECT_EQ(dir.read("response.txt"), "");
}

TEST(Dumps, PathsThatAreNotRegularFilesAreLeftAlone) {
    qorva_testkit::TempDir dir;
    const auto target = dir.write("target.txt", "precious");
    // Writing through the link would destroy the target's content, which is checked at the end.
    std::filesystem::create_symlink(target, dir.file("link"));
    dir.make_dir("directory");
    // Opening a FIFO for writing normally waits for a reader, and there is none here, so a plain
    // open would hang the test.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const char* name : {"link", "directory", "fifo"}) {
        // The same path serves both dumps, so that writing, appending and emptying are each tried
        // on it.
        const qorva_config::DebugConfig dumps{dir.file(name).string(), dir.file(name).string()};
        dump_request_json(dumps, nlohmann::json::object()); // must not block on the FIFO
        dump_response_text(dumps, "x");
        clear_response_dump(dumps);
    }
    EXPECT_EQ(dir.read("target.txt"), "precious");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("directory")));
}

TEST(Dumps, AFileNotTheUsersAloneIsLeftAsItIsAndSaidOnce) {
    qorva_testkit::TempDir dir;
    struct Case {
        const char* name;
        unsigned mode;
        uid_t owner; // kept when it is the user's own
        // For the user's own files this is just the end of the sentence, as the owner's name is
        // known only at run time. For another owner it is the full wording.
        const char* said;
    };
    const uid_t me = ::geteuid();
    std::vector<Case> cases{{"shared.json", 0644, me, "with mode 0644"}, {"group.json", 0620, me, "with mode 0620"}};
    // Giving a file to another uid takes root. The mode of that case is a correct 0600, so the
    // owner alone is the reason to refuse.
    if (me == 0)
        cases.push_back({"planted.json", 0600, 4243, "is owned by uid 4243 with mode 0600"});
    else
        std::cout << "[ note ] a file of another user needs root to make; only the user's shared files are tried\n";
    for (const auto& c : cases) {
        const auto path = dir.write(c.name, "");
        // Set explicitly, because the umask may take bits away from a newly created file.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (c.owner != me) {
            ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
        }
        const qorva_config::DebugConfig dumps{path.string(), path.string()};
        ::testing::internal::CaptureStderr();
        // Four calls in a row are refused but one line is expected on stderr. Each case expects a
        // line of its own, so the notice comes once per path and not once per process.
        dump_request_json(dumps, nlohmann::json{{"system", "secret prompt"}});
        dump_response_text(dumps, "answer");
        dump_request_json(dumps, nlohmann::json{{"system", "secret prompt"}});
        clear_response_dump(dumps);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(dir.read(c.name), "") << c.name;
        // The mode is not tightened on the user's behalf either: the file is left exactly as
        // found.
        EXPECT_EQ(mode_of(path), c.mode) << c.name;
        EXPECT_EQ(said, fmt::format("debug dump not written to {}: it {}; a dump file must be yours and private "
                                    "(mode 0600)\n",
                                    path.string(), c.owner != me ? c.said : fmt::format("is owned by {} {}",
                                                                                        qorva_base::describe_user(me),
                                                                                        c.said)))
            << c.name;
    }
    // Made private again, it is written.
    const auto path = dir.file("shared.json");
    // An earlier refusal does not stick: once the mode is 0600, the next dump goes through.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    dump_request_json({path.string(), std::nullopt}, nlohmann::json{{"a", 1}});
    EXPECT_EQ(dir.read("shared.json"), "{\n  \"a\": 1\n}");
}

TEST(Dumps, UnsetOrUnwritablePathsDoNothing) {
    // An empty config has neither path set, which is the normal state with dumps off.
    dump_request_json({}, nlohmann::json::object());
    dump_response_text({}, "x");
    // The parent directory does not exist. The failed open must not throw, and the directory must
    // not be created.
    const qorva_config::DebugConfig missing{"/nonexistent-dir/req.json", "/nonexistent-dir/resp"};
    dump_request_json(missing, nlohmann::json::object());
    dump_response_text(missing, "x");
    EXPECT_FALSE(std::filesystem::exists("/nonexistent-dir"));
}

} // namespace
} // namespace qorva_providers::retry
