#include <quorvel_honcho/api.hpp>

#include <qorva_egress/client.hpp>
#include <qorva_egress/error.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/http_server.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qh = quorvel_honcho;
using qorva_testkit::LoopbackServer;
using qorva_testkit::Response;

namespace {

qh::SharedHonchoClient client_for(const LoopbackServer& server, std::string key = "k-1") {
    qorva_testkit::EnvScope env{{"HONCHO_API_KEY", key}, {"HONCHO_BASE_URL", server.url()}};
    auto client = qh::live_client_from_env();
    EXPECT_TRUE(client.has_value());
    return *client;
}

TEST(HonchoClientTest, ProfileRequestPathHeaderAndParsing) {
    LoopbackServer server;
    server.enqueue(Response::json(200, R"({"user_id": "a b/c", "preferences": {"x": "1"}, "extra": 3})"));
    server.enqueue(Response::json(200, R"(["u"])"));
    server.enqueue(Response::json(200, R"({"preferences": {}})"));
    auto client = client_for(server);
    auto profile = client->get_profile("a b/c");
    ASSERT_TRUE(profile) << profile.error().display();
    EXPECT_EQ(profile->user_id, "a b/c");
    EXPECT_EQ(profile->preferences.at("x"), "1");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/users/a%20b%2Fc");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer k-1");

    auto array_form = client->get_profile("u");
    ASSERT_TRUE(array_form) << array_form.error().display();
    EXPECT_TRUE(array_form->preferences.empty());

    auto missing_id = client->get_profile("u");
    ASSERT_FALSE(missing_id);
    EXPECT_EQ(missing_id.error().kind(), qh::HonchoError::Kind::Transport);
    EXPECT_EQ(missing_id.error().display().rfind("honcho transport: missing field `user_id`", 0), 0U)
        << missing_id.error().display();
}

TEST(HonchoClientTest, RepresentationsStatusesAndShapes) {
    LoopbackServer server;
    server.enqueue(Response::json(200, R"([{"kind": "k", "subject": "s", "value": "v", "confidence": 0.5,
                                             "evidence_count": 3, "more": true}, ["k2", "s2", "v2", 1, 0]])"));
    server.enqueue(Response::status_only(404));
    server.enqueue(Response::status_only(500));
    server.enqueue(Response::json(200, R"([{"kind": "k", "subject": "s", "value": "v", "confidence": 0.5}])"));
    auto client = client_for(server);
    auto list = client->representations("default");
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_EQ(list->size(), 2U);
    EXPECT_EQ((*list)[0], (qorva_user_model::DialecticInference{"k", "s", "v", 0.5F, 3}));
    EXPECT_EQ(server.requests()[0].target, "/v1/users/default/representations");

    auto not_found = client->representations("default");
    ASSERT_TRUE(not_found);
    EXPECT_TRUE(not_found->empty());

    auto failed = client->representations("default");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "honcho api: status 500 Internal Server Error");

    auto short_element = client->representations("default");
    ASSERT_FALSE(short_element);
    EXPECT_EQ(short_element.error().kind(), qh::HonchoError::Kind::Transport);
}

TEST(HonchoClientTest, LearnPreferencePostsKeyAndValue) {
    LoopbackServer server;
    server.enqueue(Response::text(201, "ignored body"));
    server.enqueue(Response::status_only(599));
    auto client = client_for(server, "");
    ASSERT_TRUE(client->learn_preference("default", "k", "v \"q\""));
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/users/default/preferences");
    EXPECT_EQ(request.body, R"({"key":"k","value":"v \"q\""})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_TRUE(request.header("Authorization").value_or("").starts_with("Bearer"));

    auto refused = client->learn_preference("default", "k", "v");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "honcho api: status 599 <unknown status code>");
}

TEST(HonchoClientTest, SilentServiceEndsAtTheTimeLimit) {
    LoopbackServer server;
    server.enqueue(Response::no_answer());
    auto built = client_for(server);
    qh::HonchoClient::Live live{server.url(), "k", std::make_shared<const qorva_egress::EgressClient>(
                                                        qorva_egress::EgressClient::make_default()),
                                std::chrono::milliseconds(200)};
    auto client = qh::HonchoClient::live(std::move(live));
    auto profile = client->get_profile("default");
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().kind(), qh::HonchoError::Kind::Egress);
    EXPECT_EQ(profile.error().display().rfind("honcho egress: ", 0), 0U);
}

TEST(HonchoClientTest, BuildingFromTheEnvironment) {
    {
        qorva_testkit::EnvScope env;
        env.unset("HONCHO_API_KEY");
        auto client = qh::live_client_from_env();
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().display(), "missing HONCHO_API_KEY for live mode");
    }
    {
        // A base URL without a scheme builds a client whose requests fail to send.
        qorva_testkit::EnvScope env{{"HONCHO_API_KEY", "k"}, {"HONCHO_BASE_URL", "not a url"}};
        auto client = qh::live_client_from_env();
        ASSERT_TRUE(client);
        auto profile = (*client)->get_profile("default");
        ASSERT_FALSE(profile);
        EXPECT_EQ(profile.error().kind(), qh::HonchoError::Kind::Egress);
    }
    {
        // A trailing slash is kept: the path has a double slash before v1.
        LoopbackServer server;
        server.enqueue(Response::json(200, R"({"user_id": "d"})"));
        qorva_testkit::EnvScope env{{"MY_KEY", "k"}};
        auto client = qh::new_live_client(server.url() + "/", "MY_KEY");
        ASSERT_TRUE(client);
        ASSERT_TRUE((*client)->get_profile("d"));
        EXPECT_EQ(server.requests()[0].target, "//v1/users/d");
    }
}

TEST(HonchoClientTest, MockAnswersInProcess) {
    auto client = qh::HonchoClient::mock();
    auto unseen = client->get_profile("new");
    ASSERT_TRUE(unseen);
    EXPECT_EQ(*unseen, (qh::UserProfile{"new", {}}));
    EXPECT_TRUE(client->mock_store()->profiles.empty());
    ASSERT_TRUE(client->learn_preference("u", "a", "1"));
    ASSERT_TRUE(client->learn_preference("u", "a", "2"));
    EXPECT_EQ(client->get_profile("u")->preferences.at("a"), "2");
    EXPECT_TRUE(client->representations("u")->empty());
}

TEST(HonchoClientTest, PathSegmentsAreEncoded) {
    EXPECT_EQ(qh::encode_path_segment("default"), "default");
    EXPECT_EQ(qh::encode_path_segment("../x"), "..%2Fx");
    EXPECT_EQ(qh::encode_path_segment("a?b#c"), "a%3Fb%23c");
    EXPECT_EQ(qh::encode_path_segment("é"), "%C3%A9");
}

} // namespace
