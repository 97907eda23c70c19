/*
 * Makes throwaway TLS certificates for tests by running the openssl command line tool. Two
 * unrelated self-signed CAs come first, then two server certificates signed by the first CA: one
 * valid for loopback names and one for a different host. The accessor builds the set once per
 * process in a temporary directory held in a static, so the returned paths stay usable until
 * static destruction.
 */
#include <qorva_testkit/tls_certs.hpp>

#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qorva_testkit {

namespace fs = std::filesystem;

std::expected<TestCertificates, std::string> make_test_certificates(const fs::path& dir) {
    // Runs one openssl subcommand. After the insert, args[1] is the subcommand, so a failed
    // {"req", ...} is reported as "openssl req exited with 1: ..." followed by what the tool
    // printed.
    const auto openssl = [&](std::vector<std::string> args) -> std::expected<void, std::string> {
        args.insert(args.begin(), "openssl");
        auto run = run_capture(args);
        if (!run) return std::unexpected(fmt::format("openssl {}: {}", args[1], run.error()));
        if (run->exit_code != 0)
            return std::unexpected(fmt::format("openssl {} exited with {}: {}{}", args[1],
                                               run->exit_code, run->stdout_text,
                                               run->stderr_text));
        return {};
    };
    const auto path = [&](const std::string& name) { return (dir / name).string(); };
    for (const auto& [name, subject] : std::vector<std::pair<std::string, std::string>>{
             {"ca", "/CN=qorva test CA"}, {"other-ca", "/CN=qorva other CA"}}) {
        // -nodes leaves the private key unencrypted, so no passphrase is asked for and the run
        // needs no terminal.
        if (auto made = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                 "-subj", subject, "-keyout", path(name + ".key"), "-out",
                                 path(name + ".crt")});
            !made) {
            return std::unexpected(made.error());
        }
    }
    for (const auto& [name, san] : std::vector<std::pair<std::string, std::string>>{
             {"server", "IP:127.0.0.1, DNS:localhost, DNS:tls.test, DNS:*.tls.test"}, {"wrong-host", "DNS:mail.other.test"}}) {
        if (auto made = openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
                                 "-keyout", path(name + ".key"), "-out", path(name + ".csr")});
            !made) {
            return std::unexpected(made.error());
        }
        // The request carries just a CN, so the subject alternative names are added at signing
        // through -extfile. The temporary stream closes at the end of this statement, which puts
        // the text on disk before openssl reads it.
        std::ofstream(dir / (name + ".ext")) << "subjectAltName = " << san << "\n";
        if (auto made = openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.crt"),
                                 "-CAkey", path("ca.key"), "-CAcreateserial", "-days", "2",
                                 "-extfile", path(name + ".ext"), "-out", path(name + ".crt")});
            !made) {
            return std::unexpected(made.error());
        }
    }
    return TestCertificates{
        .ca_file = dir / "ca.crt",
        .other_ca_file = dir / "other-ca.crt",
        .cert_file = dir / "server.crt",
        .key_file = dir / "server.key",
        .wrong_host_cert_file = dir / "wrong-host.crt",
        .wrong_host_key_file = dir / "wrong-host.key",
    };
}

const TestCertificates& test_certificates() {
    static std::once_flag once;
    static std::unique_ptr<TempDir> dir;
    static std::expected<TestCertificates, std::string> made =
        std::unexpected(std::string("not made"));
    // A failed openssl run is stored in the result and does not leave the lambda as an exception,
    // so the once flag is spent and later callers get the same error without a second try.
    std::call_once(once, [] {
        dir = std::make_unique<TempDir>("qorva-test-certs");
        made = make_test_certificates(dir->path());
    });
    if (!made) throw std::runtime_error("test certificates: " + made.error());
    return *made;
}

} // namespace qorva_testkit
