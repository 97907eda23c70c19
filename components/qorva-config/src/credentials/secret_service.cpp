// The keyring on Linux: the freedesktop Secret Service, reached through libsecret.
//
// libsecret brings GLib, GIO and GObject with it (a few milliseconds of every start), and only
// runs that use the keyring need them, so the library is opened at the first keyring operation.
// Its header still gives the types and constants; no libsecret or GLib symbol is linked.

#include <qorva_config/credentials/store.hpp>

#include <qorva_base/dynlib.hpp>

#include <libsecret/secret.h>

#include <algorithm>
#include <mutex>
#include <optional>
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

const qorva_base::LibrarySpec libsecret{"libsecret-1.so.0", "libsecret-1-0"};

// The signatures of the calls, spelled out: the header's declarations carry a sentinel
// attribute that a template argument cannot keep.
using LookupFn = gchar*(const SecretSchema*, GCancellable*, GError**, ...);
using StoreFn = gboolean(const SecretSchema*, const gchar*, const gchar*, const gchar*, GCancellable*, GError**,
                         ...);
using ClearFn = gboolean(const SecretSchema*, GCancellable*, GError**, ...);
using FreePasswordFn = void(gchar*);
using ErrorFreeFn = void(GError*);

/// The libsecret and GLib calls the backend makes, looked up once.
struct SecretApi {
    LookupFn* lookup = nullptr;
    StoreFn* store = nullptr;
    ClearFn* clear = nullptr;
    FreePasswordFn* free_password = nullptr;
    ErrorFreeFn* error_free = nullptr;
    GQuark dbus_error = 0; ///< G_DBUS_ERROR
    GQuark io_error = 0;   ///< G_IO_ERROR
};

std::expected<SecretApi, KeyringFailure> load_api(qorva_base::LibraryLoader& loader) {
    auto no_backend = [](const qorva_base::LibraryError& error) {
        return std::unexpected(KeyringFailure{KeyringFailure::Kind::NoBackend, error.display()});
    };
    auto lib = loader.open(libsecret);
    if (!lib) return no_backend(lib.error());
    const auto& l = **lib;
    SecretApi api;
    // GLib and GIO come in as libsecret's dependencies; the handle's lookup scope reaches them.
    auto lookup = l.symbol<LookupFn>("secret_password_lookup_sync");
    auto store = l.symbol<StoreFn>("secret_password_store_sync");
    auto clear = l.symbol<ClearFn>("secret_password_clear_sync");
    auto free_password = l.symbol<FreePasswordFn>("secret_password_free");
    auto error_free = l.symbol<ErrorFreeFn>("g_error_free");
    auto dbus_quark = l.symbol<GQuark()>("g_dbus_error_quark");
    auto io_quark = l.symbol<GQuark()>("g_io_error_quark");
    if (!lookup) return no_backend(lookup.error());
    if (!store) return no_backend(store.error());
    if (!clear) return no_backend(clear.error());
    if (!free_password) return no_backend(free_password.error());
    if (!error_free) return no_backend(error_free.error());
    if (!dbus_quark) return no_backend(dbus_quark.error());
    if (!io_quark) return no_backend(io_quark.error());
    api.lookup = *lookup;
    api.store = *store;
    api.clear = *clear;
    api.free_password = *free_password;
    api.error_free = *error_free;
    api.dbus_error = (*dbus_quark)();
    api.io_error = (*io_quark)();
    return api;
}

class SecretServiceBackend final : public SecretBackend {
public:
    explicit SecretServiceBackend(qorva_base::LibraryLoader& loader) : m_loader(loader) {}

    std::expected<std::optional<std::string>, KeyringFailure> read(std::string_view service,
                                                                   std::string_view account) const override {
        auto api = this->api();
        if (!api) return std::unexpected(api.error());
        std::string s(service);
        std::string a(account);
        GError* error = nullptr;
        gchar* secret = api->lookup(entry_schema(), nullptr, &error, "service", s.c_str(), "username", a.c_str(),
                                    nullptr);
        if (error != nullptr) return std::unexpected(failure_of(*api, error));
        if (secret == nullptr) return std::optional<std::string>();
        std::string out(secret);
        api->free_password(secret);
        return std::optional<std::string>(std::move(out));
    }

    std::expected<void, KeyringFailure> write(std::string_view service, std::string_view account,
                                              std::string_view secret) const override {
        auto api = this->api();
        if (!api) return std::unexpected(api.error());
        std::string s(service);
        std::string a(account);
        std::string v(secret);
        std::string label = s + " " + a;
        GError* error = nullptr;
        gboolean stored = api->store(entry_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr,
                                     &error, "service", s.c_str(), "username", a.c_str(), nullptr);
        std::fill(v.begin(), v.end(), '\0');
        if (error != nullptr) return std::unexpected(failure_of(*api, error));
        if (!stored) return std::unexpected(KeyringFailure{KeyringFailure::Kind::Other, "the secret was not stored"});
        return {};
    }

    std::expected<bool, KeyringFailure> erase(std::string_view service, std::string_view account) const override {
        auto api = this->api();
        if (!api) return std::unexpected(api.error());
        std::string s(service);
        std::string a(account);
        GError* error = nullptr;
        gboolean removed =
            api->clear(entry_schema(), nullptr, &error, "service", s.c_str(), "username", a.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(failure_of(*api, error));
        return removed != FALSE;
    }

private:
    /// No bus, no service on the bus, a broken connection: nobody answers. An error the service
    /// itself returns (locked collection, refused prompt) is a backend error.
    static KeyringFailure failure_of(const SecretApi& api, GError* error) {
        KeyringFailure failure;
        failure.message = error->message != nullptr ? error->message : "unknown error";
        failure.kind = (error->domain == api.dbus_error || error->domain == api.io_error)
                           ? KeyringFailure::Kind::NoBackend
                           : KeyringFailure::Kind::Other;
        api.error_free(error);
        return failure;
    }

    /// The calls, looked up at the first operation. A failed load is tried again next time, so
    /// installing the package helps without a restart.
    std::expected<SecretApi, KeyringFailure> api() const {
        std::lock_guard lock(m_mutex);
        if (m_api) return *m_api;
        auto loaded = load_api(m_loader);
        if (loaded) m_api = *loaded;
        return loaded;
    }

    qorva_base::LibraryLoader& m_loader;
    mutable std::mutex m_mutex;
    mutable std::optional<SecretApi> m_api;
};

} // namespace

std::shared_ptr<SecretBackend> secret_service_backend() {
    static const auto backend = std::make_shared<SecretServiceBackend>(qorva_base::LibraryLoader::shared());
    return backend;
}

std::shared_ptr<SecretBackend> secret_service_backend(qorva_base::LibraryLoader& loader) {
    return std::make_shared<SecretServiceBackend>(loader);
}

} // namespace qorva_config
