/*
 * Gives plugin tests real Ed25519 material instead of fixed samples: a TestKey makes a new key
 * pair on construction, signs messages with the secret half and hands out the public half as raw
 * bytes, as base64 or as a TrustAnchor. A separate helper puts files on disk, creating the folders
 * they need.
 */
#pragma once
// Keys, signatures and plugin directories for the plugin tests, made with libsodium.

#include <qorva_agent/plugins/sig_verifier.hpp>

#include <qorva_base/base64.hpp>

#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qorva_agent_test {

struct TestKey {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};

    TestKey() {
        // sodium_init returns 1 when the library is already set up, so only a negative value is a
        // failure and a test may make several keys.
        if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");
        crypto_sign_keypair(public_key.data(), secret_key.data());
    }
    [[nodiscard]] std::string public_bytes() const {
        // The length is passed because key bytes may include zero.
        return std::string(reinterpret_cast<const char*>(public_key.data()), public_key.size());
    }
    [[nodiscard]] std::string base64() const { return qorva_base::base64_encode(public_key); }
    [[nodiscard]] qorva_agent::plugins::TrustAnchor anchor(std::size_t index = 0) const {
        qorva_agent::plugins::TrustAnchor a;
        std::copy(public_key.begin(), public_key.end(), a.key.begin());
        a.source.index = index;
        return a;
    }
    /// The 64-byte detached signature of `message`.
    [[nodiscard]] std::string sign(std::string_view message) const {
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        // The null argument skips the length output, since a detached signature has a fixed size.
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secret_key.data());
        return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
    }
};

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps the bytes as given, and an existing file is replaced.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace qorva_agent_test
