/*
 * Checks AWS Signature Version 4 signing against fixed expected strings. The rows from cases() run
 * compute_signature from request to finished Authorization value, while two further tests pin its
 * intermediate texts, so a changed signature can be traced to the stage that moved. sign_request
 * is checked for the header map it returns and for the error it gives on bad input. The expected
 * signatures depend on suite_time and example_credentials, so changing either one invalidates
 * them.
 */
#include <qorva_providers/bedrock/sigv4.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qorva_providers::sigv4::AwsCredentials;
using qorva_providers::sigv4::SigningError;
using qorva_providers::sigv4::SigningParams;
using qorva_providers::sigv4::SignableRequest;

// 2015-08-30T12:36:00Z, the instant of AWS's published SigV4 test suite.
qorva_base::SystemTime suite_time() { return qorva_base::from_unix_seconds(1440938160); }

// With a token the signer also signs x-amz-security-token, as the session-token row shows; without
// one that name is absent from SignedHeaders.
AwsCredentials example_credentials(std::optional<std::string> token = std::nullopt) {
    return {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::move(token),
            std::nullopt, "quorvel-core"};
}

// Golden values. "get-vanilla" is AWS's published SigV4 test-suite case (its signature is the
// one the suite documents). The other rows were produced once with Debian's python3-botocore
// 1.29.27 (botocore.auth.SigV4Auth.add_auth on an AWSRequest with those headers and body,
// datetime pinned to 2015-08-30 12:36:00 UTC, the example credentials above) and pasted here.
struct Case {
    const char* name;
    const char* method;
    const char* url;
    // Holds just the caller's own headers. host and x-amz-date appear in the expected
    // SignedHeaders of each row although none lists them here, because the signer supplies both.
    std::vector<std::pair<std::string, std::string>> headers;
    const char* body;
    const char* region;
    const char* service;
    std::optional<std::string> token;
    // The whole header value is compared, so a wrong credential scope or header list fails as well
    // as a wrong signature.
    const char* authorization;
};

// Row order matters: SignedHeadersAreAddedToTheMap takes the session-token row as cases()[2], so
// add new rows at the end.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"get-vanilla", "GET", "https://example.amazonaws.com/", {}, "", "us-east-1", "service",
         std::nullopt,
         "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
         "SignedHeaders=host;x-amz-date, "
         "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        // The model id's ":" is "%3A" on the wire and "%253A" in the canonical URI.
        {"double-encoded-model-path", "POST",
         "https://bedrock-runtime.us-east-1.amazonaws.com/model/"
         "anthropic.claude-3-5-sonnet-20241022-v2%3A0/invoke-with-response-stream",
         {{"content-type", "application/json"}},
         R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":16})", "us-east-1", "bedrock",
         std::nullopt,
         "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/bedrock/aws4_request, "
         "SignedHeaders=content-type;host;x-amz-date, "
         "Signature=a1838d0d3fee1bfcb748d3acf206326f6251c996d4184d7244ad27f864c989eb"},
        {"session-token", "POST",
         "https://bedrock-runtime.eu-west-1.amazonaws.com/model/mistral.mistral-large-2407-v1%3A0/"
         "invoke",
         {{"content-type", "application/json"}}, R"({"max_tokens":8})", "eu-west-1", "bedrock",
         "AQoDYXdzEPT//////////wEXAMPLEtc764",
         "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/eu-west-1/bedrock/aws4_request, "
         "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, "
         "Signature=ee1c8e9bdd8b068cc7b1cdbd420093751a3fad395b3484e0b886b10f31484778"},
        {"port-query-and-blanks", "GET", "http://127.0.0.1:8080/a%20b/c?b=2&a=1&a=0",
         {{"X-Custom", "  one   two  "}}, "", "us-west-2", "bedrock", std::nullopt,
         "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-west-2/bedrock/aws4_request, "
         "SignedHeaders=host;x-amz-date;x-custom, "
         "Signature=5adb4d3f4f456bda33c5aa934fdd368bf73381cf70899c2261a52e73c92a110f"},
    };
    return table;
}

TEST(SigV4, SignaturesEqualTheGoldenValues) {
    for (const auto& c : cases()) {
        // The last row exercises normalisation. SigV4 sorts the query, so b=2&a=1&a=0 is signed as
        // a=0&a=1&b=2, and X-Custom is signed as x-custom with its value reduced to "one two". The
        // port stays part of the signed host.
        SignableRequest request{c.method, c.url, {}, c.body};
        for (const auto& [name, value] : c.headers) request.headers.append(name, value);
        auto parts = qorva_providers::sigv4::compute_signature(
            request, example_credentials(c.token), {c.region, c.service, suite_time()});
        ASSERT_TRUE(parts.has_value()) << c.name;
        EXPECT_EQ(parts->authorization, c.authorization) << c.name;
    }
}

TEST(SigV4, CanonicalRequestOfTheVanillaCase) {
    auto parts = qorva_providers::sigv4::compute_signature(
        {"GET", "https://example.amazonaws.com/", {}, ""}, example_credentials(),
        {"us-east-1", "service", suite_time()});
    ASSERT_TRUE(parts.has_value());
    // The lines are method, path, an empty query, the headers with a blank line after them, the
    // signed names and the SHA-256 of the body, here an empty one.
    EXPECT_EQ(parts->canonical_request,
              "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
              "host;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The last line is the SHA-256 of the canonical request above, so a change there shows up here
    // too.
    EXPECT_EQ(parts->string_to_sign,
              "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
              "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

TEST(SigV4, CanonicalUriEncodesTheWirePathAgain) {
    auto parts = qorva_providers::sigv4::compute_signature(
        {"POST", "https://h.example/model/a.b-v2%3A0/invoke", {}, ""}, example_credentials(),
        {"us-east-1", "bedrock", suite_time()});
    ASSERT_TRUE(parts.has_value());
    // "POST\n" fills positions 0 to 4, so searching from 5 skips the first line break and finds
    // the one that ends the path. The substring is therefore the method and path lines without the
    // rest.
    EXPECT_EQ(parts->canonical_request.substr(0, parts->canonical_request.find('\n', 5)),
              "POST\n/model/a.b-v2%253A0/invoke");
}

// The caller's headers come first and the signer's additions follow in a fixed order, with
// authorization last because it covers the others. host is signed but not returned in the map.
TEST(SigV4, SignedHeadersAreAddedToTheMap) {
    qorva_egress::Headers headers{{"content-type", "application/json"}};
    auto signed_headers = qorva_providers::sigv4::sign_request(
        {"POST", "https://bedrock-runtime.eu-west-1.amazonaws.com/model/mistral.mistral-large-2407-v1%3A0/invoke",
         headers, R"({"max_tokens":8})"},
        example_credentials("AQoDYXdzEPT//////////wEXAMPLEtc764"),
        {"eu-west-1", "bedrock", suite_time()});
    ASSERT_TRUE(signed_headers.has_value());
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& field : *signed_headers) fields.emplace_back(field.name, field.value);
    // The request repeats the session-token row, so that row's authorization value is expected
    // here again.
    EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                          {"content-type", "application/json"},
                          {"x-amz-date", "20150830T123600Z"},
                          {"x-amz-security-token", "AQoDYXdzEPT//////////wEXAMPLEtc764"},
                          {"authorization", cases()[2].authorization},
                      }));
    // Field 3 is authorization, which has to carry the sensitive mark.
    EXPECT_EQ(signed_headers->fields()[3].sensitivity, qorva_egress::Sensitivity::Sensitive);
}

TEST(SigV4, BadInputsAreRefused) {
    struct Bad {
        SignableRequest request;
        SigningParams params;
        SigningError expected;
    };
    // Each row has a single defect, so the result does not depend on the order of the signer's
    // checks. The header value error names the header but leaves out the value.
    const std::vector<Bad> table = {
        {{"GET", "example.com/", {}, ""}, {"us-east-1", "s", suite_time()},
         {SigningError::Kind::Request, "URL has no scheme: example.com/"}},
        {{"GET", "https:///x", {}, ""}, {"us-east-1", "s", suite_time()},
         {SigningError::Kind::Request, "URL has no host: https:///x"}},
        {{"GET", "https://h/", {}, ""}, {"", "s", suite_time()},
         {SigningError::Kind::Params, "region is empty"}},
        {{"GET", "https://h/", {{"bad name", "v"}}, ""}, {"us-east-1", "s", suite_time()},
         {SigningError::Kind::HeaderName, "invalid HTTP header name: bad name"}},
        {{"GET", "https://h/", {{"x-a", "line\nbreak"}}, ""}, {"us-east-1", "s", suite_time()},
         {SigningError::Kind::HeaderValue, "invalid HTTP header value for x-a"}},
    };
    for (const auto& bad : table) {
        auto result = qorva_providers::sigv4::sign_request(bad.request, example_credentials(), bad.params);
        ASSERT_FALSE(result.has_value()) << bad.request.url;
        // Compares the kind and the message text together, so rewording an error means updating
        // its row.
        EXPECT_EQ(result.error(), bad.expected);
    }
}

} // namespace
