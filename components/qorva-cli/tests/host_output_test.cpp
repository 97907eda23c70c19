/*
 * Tests small helpers for output to a host: masking registered strings in text, the initial state
 * of a StreamHost, and reading the query of an OAuth redirect.
 */
#include <qorva_cli/host_output.hpp>

#include <gtest/gtest.h>

namespace qorva_cli {
namespace {

TEST(SharedStringList, RedactsListedValuesAndFollowsTheSharedList) {
    SharedStringList broker;
    SharedStringList masking;
    // From here on masking sees what broker holds, including later replacements, without being
    // linked again.
    share_string_list(masking, broker);
    // The empty entry must be ignored, since an empty string matches at every position of a text.
    broker.replace({"", "id-1", "id-2"});
    EXPECT_EQ(redact_registered_values(masking, "id-1 and id-1, id-2, id-3"),
              "[REDACTED] and [REDACTED], [REDACTED], id-3");
    broker.replace({"id-2"});
    EXPECT_EQ(redact_registered_values(masking, "id-1 id-2"), "id-1 [REDACTED]");
    SharedStringList empty;
    EXPECT_EQ(redact_registered_values(empty, "text"), "text");
}

TEST(StreamHost, StartsEmptyAndKeepsTheMessageId) {
    StreamHost host(nullptr);
    EXPECT_FALSE(host.state.has_value());
    EXPECT_FALSE(host.flags->first);
    EXPECT_FALSE(host.flags->second);
    EXPECT_EQ(host.counter, 0u);
    EXPECT_TRUE(host.masking.values().empty());
    set_locked_string(host, "msg-7");
    EXPECT_EQ(locked_string(host), "msg-7");
}

TEST(HostHelpers, OAuthRedirectQueries) {
    struct Case {
        std::string url;
        OAuthRedirectParams params;
    };
    // The last duplicate wins, "%FF" stays as written, a plus is not turned into a space, and a
    // key without "=" yields an empty value rather than none.
    const std::vector<Case> cases = {
        {"/cb?code=a%20b&state=x&state=y", {"a b", "y", std::nullopt}},
        {"/cb?code=%FF", {"%FF", std::nullopt, std::nullopt}},
        {"/cb?&&error=denied+x&other=1&code", {"", std::nullopt, "denied+x"}},
        {"http://127.0.0.1/cb", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_oauth_redirect_query(c.url), c.params) << c.url;
}

} // namespace
} // namespace qorva_cli
