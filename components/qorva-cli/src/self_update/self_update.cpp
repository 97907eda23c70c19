#include <qorva_cli/self_update/self_update.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <qorva_base/stdio.hpp>
#include <qorva_base/base64.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_cli/cli.hpp>
#include <qorva_config/program_files.hpp>
#include <qorva_egress/status_text.hpp>
#include <qorva_json/json.hpp>
#include <qorva_runtime/cancel.hpp>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace qorva_cli::self_update {
namespace {

namespace fs = std::filesystem;
using qorva_base::Error;

Error os_error(std::string context, int error) {
    return Error(std::move(context), Error(std::error_code(error, std::generic_category()).message() +
                                           " (os error " + std::to_string(error) + ")"));
}

/// A file descriptor closed at scope end.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::expected<void, Error> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error("write chunk", errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

std::expected<qorva_egress::EgressClient, Error> build_client(const SelfUpdateOptions& options,
                                                              std::chrono::milliseconds total) {
    auto builder = qorva_egress::EgressClient::builder();
    builder.connect_timeout(std::chrono::seconds(30))
        .read_timeout(std::chrono::seconds(300))
        .total_timeout(total)
        .redirect(qorva_egress::RedirectPolicy::limited(10))
        .user_agent();
    if (options.guard) builder.guard_addresses(*options.guard);
    auto client = builder.build();
    if (!client) return std::unexpected(Error("could not build the HTTP client", Error::from(client.error())));
    return std::move(*client);
}

std::string http_failure(std::string_view url, int status) {
    return fmt::format("GET {} failed: HTTP {}", url, qorva_egress::status_display(status));
}

/// The release's version text as it may reach the terminal: the code host's answer is outside
/// input, so controls (C0, DEL, C1) become U+FFFD and ill-formed bytes their lossy decoding.
std::string shown_version(std::string_view text) {
    const std::string valid = qorva_base::to_utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c < 0x20 || c == 0x7F) {
            out += "\xEF\xBF\xBD";
        } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            out += "\xEF\xBF\xBD"; // U+0080..U+009F
            ++i;
        } else {
            out += valid[i];
        }
    }
    return out;
}

} // namespace

const qorva_json::Record<ReleaseAsset>& ReleaseAsset::record() {
    static const auto r = qorva_json::Record<ReleaseAsset>("Asset")
                              .required("name", &ReleaseAsset::name)
                              .required("browser_download_url", &ReleaseAsset::browser_download_url);
    return r;
}

const qorva_json::Record<Release>& Release::record() {
    static const auto r = qorva_json::Record<Release>("Release")
                              .required("tag_name", &Release::tag_name)
                              .required("assets", &Release::assets);
    return r;
}

std::expected<Release, qorva_base::Error> read_release(std::string_view body) {
    auto read = qorva_json::read<Release>(body);
    if (!read) return std::unexpected(Error("parse release JSON", Error::from(read.error())));
    return std::move(*read);
}

const ReleaseAsset* Release::find_asset(std::string_view name) const {
    for (const auto& asset : assets)
        if (asset.name == name) return &asset;
    return nullptr;
}

std::string normalize_release_version(std::string_view tag) {
    while (tag.starts_with('v')) tag.remove_prefix(1);
    if (const auto cut = tag.find("-quorvel-base"); cut != std::string_view::npos) tag = tag.substr(0, cut);
    return std::string(tag);
}

std::string release_asset_name(std::string_view os, std::string_view arch) {
    if (os == "windows" && arch == "x86_64") return "quorvel-core-x86_64-pc-windows-msvc.exe";
    if (os == "linux" && (arch == "x86_64" || arch == "aarch64"))
        return fmt::format("quorvel-core-{}-unknown-linux-gnu", arch);
    if (os == "macos" && (arch == "x86_64" || arch == "aarch64"))
        return fmt::format("quorvel-core-{}-apple-darwin", arch);
    return fmt::format("quorvel-core-{}-{}", arch, os);
}

std::string current_release_asset_name() {
    struct utsname name {};
    ::uname(&name);
    std::string arch = name.machine;
    if (arch == "arm64") arch = "aarch64";
    return release_asset_name("linux", arch);
}

std::expected<UpdateKey, Error> pinned_update_key(const qorva_base::Environment& env,
                                                  std::string_view built_in) {
    const auto from_env = env.get("QUORVEL_SELF_UPDATE_PUBKEY_B64");
    const std::string text(qorva_base::trim(from_env ? std::string_view(*from_env) : built_in));
    const auto fail = [](Error error) {
        return std::unexpected(error.context("parse pinned marketplace pubkey"));
    };
    if (sodium_init() < 0) return fail(Error("libsodium could not be initialised"));
    const auto bytes =
        qorva_base::base64_decode(text, qorva_base::Base64::Standard, qorva_base::MissingPadding::Refuse);
    if (!bytes) return fail(Error("pubkey base64 decode", Error("invalid Base64 text")));
    if (bytes->size() != 32) return fail(Error("pubkey must be 32 raw ed25519 bytes after base64 decode"));
    UpdateKey key{};
    std::copy_n(bytes->begin(), 32, key.begin());
    // Small-order points (the all-zero key among them) would let any signature pass.
    if (crypto_core_ed25519_is_valid_point(key.data()) != 1)
        return fail(Error("pubkey not a valid ed25519 point",
                          Error("not a point of the main subgroup (small order or off the curve)")));
    return key;
}

std::expected<void, Error> verify_release_signature(const UpdateKey& key, const fs::path& binary,
                                                    const fs::path& signature) {
    if (sodium_init() < 0) return std::unexpected(Error("libsodium could not be initialised"));
    std::array<unsigned char, 64> sig{};
    {
        Fd in(::open(signature.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.fd < 0) return std::unexpected(os_error("read sig " + signature.string(), errno));
        std::size_t have = 0;
        unsigned char extra = 0;
        while (have < sig.size()) {
            const auto got = ::read(in.fd, sig.data() + have, sig.size() - have);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(os_error("read sig " + signature.string(), errno));
            if (got == 0) break;
            have += static_cast<std::size_t>(got);
        }
        if (have != sig.size() || ::read(in.fd, &extra, 1) != 0)
            return std::unexpected(Error("sig must be 64 raw ed25519 bytes"));
    }
    // Ed25519: S·B == R + H(R ‖ A ‖ M)·A, with the hash taken over the file as it is read, so a
    // large release never sits in memory. R and A must be points of large order and S below the
    // group order, as the strict check asks.
    const unsigned char* r = sig.data();
    const unsigned char* s = sig.data() + 32;
    const auto fail = [] { return std::unexpected(Error("ed25519 verify failed")); };
    if (crypto_core_ed25519_is_valid_point(r) != 1 || crypto_core_ed25519_is_valid_point(key.data()) != 1)
        return fail();
    std::array<unsigned char, 64> wide{};
    std::copy_n(s, 32, wide.begin());
    std::array<unsigned char, 32> reduced{};
    crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
    if (sodium_memcmp(reduced.data(), s, 32) != 0) return fail(); // S not canonical

    crypto_hash_sha512_state hash;
    crypto_hash_sha512_init(&hash);
    crypto_hash_sha512_update(&hash, r, 32);
    crypto_hash_sha512_update(&hash, key.data(), 32);
    {
        Fd in(::open(binary.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.fd < 0) return std::unexpected(os_error("read binary " + binary.string(), errno));
        std::vector<unsigned char> buffer(std::size_t{1} << 20);
        while (true) {
            const auto got = ::read(in.fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(os_error("read binary " + binary.string(), errno));
            if (got == 0) break;
            crypto_hash_sha512_update(&hash, buffer.data(), static_cast<unsigned long long>(got));
        }
    }
    std::array<unsigned char, 64> digest{};
    crypto_hash_sha512_final(&hash, digest.data());
    std::array<unsigned char, 32> k{};
    crypto_core_ed25519_scalar_reduce(k.data(), digest.data());

    std::array<unsigned char, 32> sb{};
    std::array<unsigned char, 32> ka{};
    std::array<unsigned char, 32> right{};
    if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) return fail();
    if (crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), key.data()) != 0) return fail();
    if (crypto_core_ed25519_add(right.data(), r, ka.data()) != 0) return fail();
    if (sodium_memcmp(sb.data(), right.data(), 32) != 0) return fail();
    return {};
}

namespace {

/// Streams `url` into the open file `fd`, checking the byte count against the announced
/// length; `sync` flushes the file to disk at the end.
std::expected<void, Error> download_into(const qorva_egress::EgressClient& client, const std::string& url,
                                         int fd, bool sync) {
    const auto cancel = qorva_runtime::CancelToken::never();
    auto stream = client.request("GET", url).send_streaming(cancel);
    if (!stream) return std::unexpected(Error(fmt::format("GET {}", url), Error::from(stream.error())));
    if (!stream->is_success()) return std::unexpected(Error(http_failure(url, stream->status())));
    std::optional<std::uint64_t> announced;
    if (auto length = stream->headers().get("Content-Length")) {
        try {
            announced = std::stoull(std::string(*length));
        } catch (...) {
        }
    }
    std::uint64_t received = 0;
    while (true) {
        auto chunk = stream->next_chunk(cancel);
        if (!chunk) {
            // A body that ends before its announced length is a short download, whatever the
            // transport calls it.
            if (announced && received < *announced)
                return std::unexpected(Error(fmt::format("download size mismatch for {}: expected {} bytes, got {}",
                                                         url, *announced, received)));
            return std::unexpected(Error("read response chunk", Error::from(chunk.error())));
        }
        if (!*chunk) break;
        if (auto wrote = write_all(fd, **chunk); !wrote) return std::unexpected(wrote.error());
        received += (*chunk)->size();
    }
    if (sync && ::fsync(fd) != 0) return std::unexpected(os_error("flush file", errno));
    if (announced && *announced != received)
        return std::unexpected(Error(fmt::format("download size mismatch for {}: expected {} bytes, got {}",
                                                 url, *announced, received)));
    return {};
}

/// A new file beside the program that replaces it: created exclusively, 0600 until it is
/// installed, removed again unless `install` renames it over the program.
class StagedBinary {
public:
    static std::expected<StagedBinary, Error> create(const fs::path& executable) {
        StagedBinary staged;
        staged.m_path = executable.parent_path() /
                        ("." + executable.filename().string() + ".new-" + std::to_string(::getpid()));
        staged.m_executable = executable;
        const int fd = ::open(staged.m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(os_error("create " + staged.m_path.string(), errno));
        staged.m_fd = fd;
        return staged;
    }
    StagedBinary(StagedBinary&& other) noexcept
        : m_path(std::move(other.m_path)), m_executable(std::move(other.m_executable)),
          m_fd(std::exchange(other.m_fd, -1)), m_owned(std::exchange(other.m_owned, false)) {}
    StagedBinary& operator=(StagedBinary&&) = delete;
    StagedBinary(const StagedBinary&) = delete;
    ~StagedBinary() {
        if (m_fd >= 0) ::close(m_fd);
        if (m_owned) ::unlink(m_path.c_str());
    }

    [[nodiscard]] int fd() const { return m_fd; }
    [[nodiscard]] const fs::path& path() const { return m_path; }

    /// Gives the file the program's mode, flushes it and renames it over the program.
    std::expected<void, Error> install(mode_t mode) {
        if (::fchmod(m_fd, mode & 07777) != 0) return std::unexpected(os_error("chmod " + m_path.string(), errno));
        if (::fsync(m_fd) != 0) return std::unexpected(os_error("flush " + m_path.string(), errno));
        if (::rename(m_path.c_str(), m_executable.c_str()) != 0)
            return std::unexpected(os_error("rename " + m_path.string(), errno));
        m_owned = false;
        return {};
    }

private:
    StagedBinary() = default;
    fs::path m_path;
    fs::path m_executable;
    int m_fd = -1;
    bool m_owned = true;
};

std::expected<mode_t, Error> executable_mode(const fs::path& executable) {
    struct stat info {};
    if (::stat(executable.c_str(), &info) != 0) return std::unexpected(os_error("stat " + executable.string(), errno));
    return info.st_mode;
}

} // namespace

std::expected<void, Error> self_update_download(const qorva_egress::EgressClient& client,
                                                const std::string& url, const fs::path& path) {
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd < 0) return std::unexpected(os_error("create " + path.string(), errno));
    return download_into(client, url, out.fd, true);
}

std::expected<void, Error> swap_in_new_binary(const fs::path& downloaded, const fs::path& executable) {
    const auto fail = [&](Error cause) {
        return std::unexpected(Error(fmt::format("replace {} with {}", executable.string(), downloaded.string()),
                                     std::move(cause)));
    };
    auto mode = executable_mode(executable);
    if (!mode) return fail(mode.error());
    auto staged = StagedBinary::create(executable);
    if (!staged) return fail(staged.error());
    Fd in(::open(downloaded.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return fail(os_error("open " + downloaded.string(), errno));
    std::vector<char> buffer(std::size_t{1} << 20);
    while (true) {
        const auto got = ::read(in.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(os_error("read " + downloaded.string(), errno));
        if (got == 0) break;
        if (auto wrote = write_all(staged->fd(), std::string_view(buffer.data(), static_cast<std::size_t>(got))); !wrote)
            return fail(wrote.error());
    }
    if (auto installed = staged->install(*mode); !installed) return fail(installed.error());
    return {};
}

SelfUpdateOptions program_self_update_options() {
    SelfUpdateOptions options;
    if (auto base = qorva_base::get_env("QUORVEL_SELF_UPDATE_API_BASE"); base && !base->empty())
        options.api_base = *base;
    options.built_in_key = QORVA_SELF_UPDATE_PUBKEY_B64;
    options.out = [](std::string_view line) { (void)qorva_base::write_standard_stream(stdout, line); };
    return options;
}

std::expected<void, Error> run_self_update(bool check_only, const SelfUpdateOptions& options) {
    const auto& env = options.env != nullptr ? *options.env : qorva_base::process_environment();
    const auto print = [&](std::string line) { options.out(line + "\n"); };
    std::string base = options.api_base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = fmt::format("{}/repos/{}/releases/latest", base, release_repository);

    auto client = build_client(options, std::chrono::seconds(30));
    if (!client) return std::unexpected(client.error());
    auto response = client->request("GET", url).send(qorva_runtime::CancelToken::never());
    if (!response) return std::unexpected(Error("GET releases/latest", Error::from(response.error())));
    std::optional<Release> release;
    if (response->status != 404) {
        if (!response->is_success()) return std::unexpected(Error(http_failure(url, response->status)));
        auto read = read_release(response->body);
        if (!read) return std::unexpected(read.error());
        release = std::move(*read);
    }

    print(fmt::format("current: v{}", kVersion));
    if (!release) {
        print(fmt::format("latest:  no releases published yet on {}", release_repository));
        return {};
    }
    const auto latest_raw = normalize_release_version(release->tag_name);
    const auto latest = shown_version(latest_raw);
    print(fmt::format("latest:  v{}", latest));
    // Any other version text counts as an update: no ordering of versions is applied.
    if (latest_raw == kVersion) {
        print("already up to date.");
        return {};
    }
    if (check_only) {
        print("(check-only: not installing)");
        return {};
    }

    const auto asset_name = current_release_asset_name();
    const auto sig_name = asset_name + ".sig";
    const auto* asset = release->find_asset(asset_name);
    if (asset == nullptr) return std::unexpected(Error(fmt::format("no {} in release v{}", asset_name, latest)));
    const auto* sig = release->find_asset(sig_name);
    if (sig == nullptr) return std::unexpected(Error(fmt::format("no {} in release v{}", sig_name, latest)));

    const auto running = options.executable.empty() ? qorva_config::running_program() : std::optional(options.executable);
    if (!running) return std::unexpected(Error("find the running executable", Error("/proc/self/exe cannot be read")));
    const auto& executable = *running;
    auto mode = executable_mode(executable);
    if (!mode) return std::unexpected(mode.error());
    // The new program is written once, straight into a private file beside the old one (so the
    // final rename stays on one file system and nothing is copied), read back for the signature
    // check and flushed only when it verified. The signature goes to a private folder.
    auto staged = StagedBinary::create(executable);
    if (!staged) return std::unexpected(staged.error());
    auto dir = qorva_base::ScopedTempDir::create("quorvel-self-update");
    if (!dir) return std::unexpected(Error("create temporary directory", Error(qorva_base::io_error_display(dir.error()))));
    auto downloads = build_client(options, std::chrono::hours(1));
    if (!downloads) return std::unexpected(downloads.error());
    const auto sig_path = dir->path() / sig_name;
    if (auto done = download_into(*downloads, asset->browser_download_url, staged->fd(), false); !done)
        return std::unexpected(done.error());
    if (auto done = self_update_download(*downloads, sig->browser_download_url, sig_path); !done)
        return std::unexpected(done.error());
    auto key = pinned_update_key(env, options.built_in_key);
    if (!key) return std::unexpected(key.error());
    if (auto verified = verify_release_signature(*key, staged->path(), sig_path); !verified)
        return std::unexpected(verified.error().context(
            "signature verification failed \xE2\x80\x94 refusing to install untrusted binary"));
    if (auto installed = staged->install(*mode); !installed)
        return std::unexpected(Error(fmt::format("replace {} with {}", executable.string(), staged->path().string()),
                                     installed.error()));
    print(fmt::format("upgraded to v{}", latest));
    return {};
}

} // namespace qorva_cli::self_update
