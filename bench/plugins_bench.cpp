// The bootstrap's plugin step over 50 signed on-disk plugins (a 1 MiB program and a manifest
// each, both signed), beside plain verification of the same files: libsodium in-process, and
// `openssl pkeyutl -verify -rawin` once per file. No plugin runtime is in this build, so every
// load ends after its signature checks with "not available in this build"; the step's time is
// the walk, the confinement, reading and verifying the files. Run a release build:
//     cmake --preset release && /work/bin/qbuild build/release --target plugins_bench
//     build/release/bin/plugins_bench

#include <qorva_agent/plugins/step.hpp>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr int plugin_count = 50;
constexpr std::size_t program_bytes = 1 << 20;

// Creates missing parent directories first, so callers can name a file in a tree that does not
// exist yet. Binary mode keeps the bytes exactly as they were signed.
void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the raw detached signature, 64 bytes that may include zeros, hence the explicit length.
// The null argument skips the length output, which is fixed for Ed25519.
std::string sign(std::string_view message, const std::array<unsigned char, crypto_sign_SECRETKEYBYTES>& secret) {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret.data());
    return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}

// Owns a temporary tree with the plugins, an empty plugin root and the public key in two forms.
// The paths are initialized in declaration order and build on base, so base must stay first. The
// process id in its name keeps simultaneous runs apart.
struct Setup {
    fs::path base = fs::temp_directory_path() / ("qorva-plugins-bench-" + std::to_string(::getpid()));
    fs::path root = base / "root";
    fs::path empty_root = base / "empty";
    fs::path keys = base / "keys";
    fs::path pem = base / "key.pem";
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::vector<fs::path> programs;

    Setup() {
        // libsodium must be initialized before its other calls. A negative result is failure; 1
        // means it was already initialized, so the test is for less than zero.
        if (sodium_init() < 0) std::abort();
        // The key pair is new for each process, and the secret half is a local of this
        // constructor, so further files can be signed only here.
        std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
        crypto_sign_keypair(public_key.data(), secret.data());
        write(keys / "bench.pub", std::string(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
        fs::create_directories(empty_root);
        // The public key as openssl reads it: the SubjectPublicKeyInfo prefix of Ed25519 and the key.
        std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) +
                          std::string(reinterpret_cast<const char*>(public_key.data()), public_key.size());
        // The 12-byte prefix and 32-byte key make 44 bytes, which encode to 60 characters and a
        // terminator, well within the buffer. PEM needs the standard alphabet with padding, which
        // this variant gives.
        std::array<char, 128> b64{};
        sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        write(pem, "-----BEGIN PUBLIC KEY-----\n" + std::string(b64.data()) + "\n-----END PUBLIC KEY-----\n");
        std::string program(program_bytes, '\0');
        for (int i = 0; i < plugin_count; ++i) {
            const fs::path dir = root / ("plugin-" + std::to_string(i));
            // Adding i gives each plugin its own contents and so its own signature: plugin 0
            // starts with bytes 0 and 31, plugin 1 with 1 and 32.
            for (std::size_t b = 0; b < program.size(); ++b) program[b] = static_cast<char>((b * 31 + i) & 0xff);
            const std::string manifest = "[plugin]\nname = \"p" + std::to_string(i) +
                                         "\"\nversion = \"0.1.0\"\ndescription = \"d\"\nentry = \"e\"\nlicense = \"MIT\"\n"
                                         "[runtime]\nkind = \"subprocess\"\n[runtime.subprocess]\nbinary_path = "
                                         "\"bin/p\"\n";
            write(dir / "bin" / "p", program);
            // The program's signature lies beside the program and the manifest's lies beside the
            // manifest. The verification benchmarks find the former through the program's parent
            // directory, so the two places must stay in step.
            write(dir / "bin" / "quorvel-plugin.sig", sign(program, secret));
            write(dir / "plugin.toml", manifest);
            write(dir / "quorvel-manifest.sig", sign(manifest, secret));
            programs.push_back(dir / "bin" / "p");
        }
        ::setenv("QUORVEL_TRUSTED_KEYS_DIR", keys.c_str(), 1);
        ::unsetenv("QUORVEL_PLUGIN_TRUST_UNSIGNED");
    }
    // The error_code overload reports failure without throwing, so an incomplete removal cannot
    // end the process from a destructor.
    ~Setup() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

// The first benchmark to call this writes the files and sets the key directory in the environment;
// the tree is removed at normal process exit.
Setup& setup() {
    static Setup s;
    return s;
}

// Sizes the string from the file first, then fills it with one read.
std::string read(const fs::path& path) {
    std::string bytes(static_cast<std::size_t>(fs::file_size(path)), '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The baseline: the step's fixed cost with nothing to load. The plugin directory is a process-wide
// variable, so each step benchmark sets its own before its loop and does not depend on the order
// they run in.
void BM_PluginStepWithoutPlugins(benchmark::State& state) {
    ::setenv("QUORVEL_PLUGINS_DIR", setup().empty_root.c_str(), 1);
    for (auto _ : state) {
        auto step = qorva_agent::plugins::run_plugin_step(qorva_plugin_api::unavailable_runtimes(),
                                                          qorva_agent::plugins::ComputerUse::Off);
        benchmark::DoNotOptimize(step);
    }
}
BENCHMARK(BM_PluginStepWithoutPlugins)->Unit(benchmark::kMillisecond);

void BM_PluginStep50Signed(benchmark::State& state) {
    ::setenv("QUORVEL_PLUGINS_DIR", setup().root.c_str(), 1);
    for (auto _ : state) {
        auto step = qorva_agent::plugins::run_plugin_step(qorva_plugin_api::unavailable_runtimes(),
                                                          qorva_agent::plugins::ComputerUse::Off);
        // Proves that the intended path was timed. A plugin rejected earlier, for instance over
        // its signature, would carry a different error and make the step look faster. The size
        // test comes first, so indexing element 0 is valid.
        if (step.on_disk.size() != plugin_count || !step.on_disk[0].error ||
            step.on_disk[0].error->find("not available in this build") == std::string::npos) {
            state.SkipWithError("the plugins did not reach their runtime start");
            break;
        }
        benchmark::DoNotOptimize(step);
    }
}
BENCHMARK(BM_PluginStep50Signed)->Unit(benchmark::kMillisecond);

// Reading the program and its signature is inside the timed loop, as it is in the plugin step. The
// manifests are left out, so this is 50 verifications per iteration.
void BM_SodiumVerify50(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        for (const auto& program : s.programs) {
            const std::string bytes = read(program);
            const std::string sig = read(program.parent_path() / "quorvel-plugin.sig");
            const int ok = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                                       bytes.size(), s.public_key.data());
            benchmark::DoNotOptimize(ok);
        }
    }
}
BENCHMARK(BM_SodiumVerify50)->Unit(benchmark::kMillisecond);

// Starts a shell command per program, so process start-up is part of the result. The children's
// work shows in the wall time, not in this process's CPU time.
void BM_OpensslVerify50(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        for (const auto& program : s.programs) {
            // Ed25519 signs the message itself and not a digest made beforehand, which is why
            // -rawin is passed. Output is discarded, leaving the exit status as the verdict.
            const std::string command = "openssl pkeyutl -verify -pubin -inkey '" + s.pem.string() + "' -rawin -in '" +
                                        program.string() + "' -sigfile '" +
                                        (program.parent_path() / "quorvel-plugin.sig").string() + "' >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) {
                state.SkipWithError("openssl did not verify");
                return;
            }
        }
    }
}
BENCHMARK(BM_OpensslVerify50)->Unit(benchmark::kMillisecond);

} // namespace
