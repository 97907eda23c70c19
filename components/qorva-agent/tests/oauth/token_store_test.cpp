// Token files: the exact text written, the forms read back, the names and the permissions.

#include <qorva_agent/oauth/token_store.hpp>

#include <gtest/gtest.h>
#include <qorva_testkit/temp.hpp>

#include <sys/stat.h>

namespace qorva_agent::oauth {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(TokenFile, GoldenTextAndReadForms) {
    const OAuthTokens full{"a\"b", "r", 1700000000, "Bearer", "s1 s2"};
    EXPECT_EQ(token_file_text(full), "{\n  \"access_token\": \"a\\\"b\",\n  \"refresh_token\": \"r\",\n"
                                     "  \"expires_at_unix_secs\": 1700000000,\n  \"token_type\": \"Bearer\",\n"
                                     "  \"scope\": \"s1 s2\"\n}");
    const OAuthTokens bare{"a", std::nullopt, std::nullopt, "Bearer", std::nullopt};
    EXPECT_EQ(token_file_text(bare), "{\n  \"access_token\": \"a\",\n  \"refresh_token\": null,\n"
                                     "  \"expires_at_unix_secs\": null,\n  \"token_type\": \"Bearer\",\n  \"scope\": null\n}");
    EXPECT_EQ(read_token_file_text(token_file_text(full)), full);
    EXPECT_EQ(read_token_file_text(R"({"scope":null,"access_token":"a","extra":1})"), bare);
    EXPECT_EQ(read_token_file_text(R"(["a","r",5,"mac",null])"), (OAuthTokens{"a", "r", 5, "mac", std::nullopt}));

    struct Bad {
        std::string text;
        std::string error;
    };
    for (const auto& bad : std::vector<Bad>{{R"({"refresh_token":"r"})", "missing field `access_token`"},
                                            {R"({"access_token":"a","access_token":"b"})", "duplicate field `access_token`"},
                                            {R"({"access_token":"a","expires_at_unix_secs":"5"})", "invalid type"},
                                            {"not json", ""}}) {
        const auto read = read_token_file_text(bad.text);
        ASSERT_FALSE(read) << bad.text;
        EXPECT_NE(read.error().find(bad.error), std::string::npos) << read.error();
    }
}

TEST(TokenStore, SavesPrivatelyAndLoadsBack) {
    qorva_testkit::TempDir temp;
    const fs::path dir = temp.path() / "home" / ".quorvel" / "oauth";
    auto store = OAuthTokenStore::open(dir);
    ASSERT_TRUE(store);
    EXPECT_EQ(mode_of(dir), 0700U);
    EXPECT_EQ(*store->load("google_meet"), std::optional<OAuthTokens>{});
    const OAuthTokens tokens{"at", "rt", 99, "Bearer", std::nullopt};
    ASSERT_TRUE(store->save("google_meet", tokens));
    EXPECT_EQ(mode_of(dir / "google_meet.json"), 0600U);
    EXPECT_EQ(temp.read("home/.quorvel/oauth/google_meet.json"), token_file_text(tokens));
    EXPECT_EQ(*store->load("google_meet"), std::optional(tokens));
    // Nothing but the token file is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    EXPECT_EQ(store->token_path(std::string("a/b\\c\0d", 7)), dir / "a_b_c_d.json");

    fs::remove_all(dir);
    ASSERT_TRUE(store->save("google_meet", tokens));
    EXPECT_EQ(mode_of(dir), 0700U);

    temp.write("home/.quorvel/oauth/broken.json", R"({"token_type":"Bearer"})");
    const auto broken = store->load("broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), OAuthStoreError::Kind::Json);
    EXPECT_TRUE(broken.error().display().starts_with("json error: missing field `access_token`"));
}

TEST(TokenStore, DefaultStoreIsUnderTheHomeDirectory) {
    qorva_testkit::TempDir temp;
    const qorva_base::MapEnvironment env{{"HOME", temp.path().string()}};
    auto store = OAuthTokenStore::open_default(env);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->dir(), temp.path() / ".quorvel" / "oauth");
    EXPECT_TRUE(fs::is_directory(store->dir()));
    EXPECT_EQ(OAuthStoreError(OAuthStoreError::Kind::HomeUnresolvable).display(), "home directory unresolvable");

    temp.write("file", "x");
    auto blocked = OAuthTokenStore::open(temp.path() / "file" / "oauth");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), OAuthStoreError::Kind::Io);
    EXPECT_TRUE(blocked.error().display().starts_with("io error: "));
}

} // namespace
} // namespace qorva_agent::oauth
