// The keyring on Linux: the freedesktop Secret Service, reached through libsecret.

#include <qorva_config/credentials/store.hpp>

#include <libsecret/secret.h>

#include <string>

namespace qorva_config {

namespace {

const SecretSchema* entry_schema() {
    // The attribute names of the generic schema that other keyring clients use, so that entries
    // show up in the usual tools under their service and account.
    static const SecretSchema schema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

/// No bus, no service on the bus, a broken connection: nobody answers. An error the service
/// itself returns (locked collection, refused prompt) is a backend error.
KeyringFailure failure_of(GError* error) {
    KeyringFailure failure;
    failure.message = error->message != nullptr ? error->message : "unknown error";
    failure.kind = (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)
                       ? KeyringFailure::Kind::NoBackend
                       : KeyringFailure::Kind::Other;
    g_error_free(error);
    return failure;
}

class SecretServiceBackend final : public SecretBackend {
public:
    std::expected<std::optional<std::string>, KeyringFailure> read(std::string_view service,
                                                                   std::string_view account) const override {
        std::string s(service);
        std::string a(account);
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(entry_schema(), nullptr, &error, "service", s.c_str(),
                                                    "username", a.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(failure_of(error));
        if (secret == nullptr) return std::optional<std::string>();
        std::string out(secret);
        secret_password_free(secret);
        return std::optional<std::string>(std::move(out));
    }

    std::expected<void, KeyringFailure> write(std::string_view service, std::string_view account,
                                              std::string_view secret) const override {
        std::string s(service);
        std::string a(account);
        std::string v(secret);
        std::string label = s + " " + a;
        GError* error = nullptr;
        gboolean stored = secret_password_store_sync(entry_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     v.c_str(), nullptr, &error, "service", s.c_str(), "username",
                                                     a.c_str(), nullptr);
        std::fill(v.begin(), v.end(), '\0');
        if (error != nullptr) return std::unexpected(failure_of(error));
        if (!stored) return std::unexpected(KeyringFailure{KeyringFailure::Kind::Other, "the secret was not stored"});
        return {};
    }

    std::expected<bool, KeyringFailure> erase(std::string_view service, std::string_view account) const override {
        std::string s(service);
        std::string a(account);
        GError* error = nullptr;
        gboolean removed = secret_password_clear_sync(entry_schema(), nullptr, &error, "service", s.c_str(),
                                                      "username", a.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(failure_of(error));
        return removed != FALSE;
    }
};

} // namespace

std::shared_ptr<SecretBackend> secret_service_backend() {
    static const auto backend = std::make_shared<SecretServiceBackend>();
    return backend;
}

} // namespace qorva_config
