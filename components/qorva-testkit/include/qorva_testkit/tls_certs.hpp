#pragma once
// Certificates for loopback TLS servers, made once per test process with the `openssl` program:
// a test CA, a server certificate it signs for 127.0.0.1, localhost, tls.test and *.tls.test (names
// that tests map to 127.0.0.1), one it signs for a
// different host only, and a second CA that signed nothing here.
//
//     const auto& certs = qorva_testkit::test_certificates();   // fails the test when openssl is missing
//     client.trust(certs.ca_file);                              // verification succeeds for 127.0.0.1
//     server.use(certs.wrong_host_cert_file, certs.wrong_host_key_file);   // name mismatch

#include <expected>
#include <filesystem>
#include <string>

namespace qorva_testkit {

struct TestCertificates {
    std::filesystem::path ca_file;
    std::filesystem::path other_ca_file;
    /// For IP 127.0.0.1 and DNS localhost, tls.test and *.tls.test.
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    /// For DNS mail.other.test only.
    std::filesystem::path wrong_host_cert_file;
    std::filesystem::path wrong_host_key_file;
};

/// Makes the files in `dir`; the failing openssl command and its output otherwise.
[[nodiscard]] std::expected<TestCertificates, std::string>
make_test_certificates(const std::filesystem::path& dir);

/// One set for the whole test process, in a directory removed at exit. Throws
/// std::runtime_error with the reason when the files cannot be made.
[[nodiscard]] const TestCertificates& test_certificates();

} // namespace qorva_testkit
