/*
 * Gives tests a directory of their own and a home environment built inside it. TempDir creates a
 * uniquely named directory and removes it in its destructor; its write, read and make_dir methods
 * report trouble as test failures and carry on. TempHome lays out its folders in a TempDir and
 * points the environment variables at them. Its accessors only compose paths, so their names must
 * match the folders made in the constructor.
 */
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <qorva_testkit/temp.hpp>
#include <sstream>
#include <system_error>

namespace qorva_testkit {
namespace {

// True when `relative` names something inside the directory: not absolute, no "..".
bool stays_inside(const std::filesystem::path& relative) {
    if (relative.empty() || relative.has_root_path()) {
        return false;
    }
    // Normalizing first lets harmless detours pass: "a/../b" becomes "b" and is accepted, while
    // "a/../../b" becomes "../b" and is refused.
    for (const auto& part : relative.lexically_normal()) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

// Gives the owner full access to every directory below `root`, so that remove_all can empty
// directories whose write or search bit a test removed.
void restore_owner_access(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, error);
    // The root was opened up first because the iterator could not list it otherwise. Each
    // directory gets its access back when visited, before the increment steps into it. Links are
    // left out because changing their permissions would affect the target, which may lie
    // elsewhere.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, error);
        }
    }
}

} // namespace

TempDir::TempDir(std::string_view prefix) {
    std::error_code error;
    auto base = std::filesystem::temp_directory_path(error);
    if (error) {
        base = "/tmp";
    }
    // mkdtemp replaces the six X's in place, so the string must be writable, and afterwards it
    // holds the real path.
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(),
                                "TempDir: cannot create " + pattern);
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
    // Access is repaired only if the first removal failed. Both attempts use an error code so that
    // the destructor does not throw.
    if (error) {
        restore_owner_access(m_path);
        std::filesystem::remove_all(m_path, error);
    }
}

std::filesystem::path TempDir::file(const std::filesystem::path& relative) const {
    // Only joins the paths. An absolute argument would replace m_path altogether, which is why
    // write and make_dir check theirs before touching the disk.
    return m_path / relative;
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative,
                                     std::string_view text) const {
    auto target = file(relative);
    if (!stays_inside(relative)) {
        ADD_FAILURE() << "TempDir::write: " << relative << " is not inside the directory";
        return target;
    }
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) {
        ADD_FAILURE() << "TempDir::write: cannot create " << target.parent_path() << ": "
                      << error.message();
        return target;
    }
    // An existing file is replaced, and binary mode keeps the bytes as given.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so the check that follows also catches errors that show up only
    // then.
    out.close();
    if (!out) {
        ADD_FAILURE() << "TempDir::write: cannot write " << target;
    }
    return target;
}

// A failure and an empty file both return an empty string; only the failure is reported to the
// test.
std::string TempDir::read(const std::filesystem::path& relative) const {
    auto target = file(relative);
    std::ifstream in(target, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "TempDir::read: cannot open " << target;
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        ADD_FAILURE() << "TempDir::read: cannot read " << target;
        return {};
    }
    return std::move(text).str();
}

std::filesystem::path TempDir::make_dir(const std::filesystem::path& relative) const {
    auto target = file(relative);
    if (!stays_inside(relative)) {
        ADD_FAILURE() << "TempDir::make_dir: " << relative << " is not inside the directory";
        return target;
    }
    std::error_code error;
    // A directory that already exists is not an error here.
    std::filesystem::create_directories(target, error);
    if (error) {
        ADD_FAILURE() << "TempDir::make_dir: cannot create " << target << ": " << error.message();
    }
    return target;
}

TempHome::TempHome(QuorvelHome quorvel_home) : m_dir("qorva-home") {
    m_env.set("HOME", m_dir.make_dir("home").string());
    // The variable is either pointed into the directory or removed, so a value from the
    // surrounding environment does not reach the test.
    if (quorvel_home == QuorvelHome::Set) {
        m_env.set("QUORVEL_HOME", m_dir.make_dir("quorvel").string());
    } else {
        m_env.unset("QUORVEL_HOME");
    }
    m_env.set("XDG_DATA_HOME", m_dir.make_dir("xdg/data").string());
    m_env.set("XDG_CONFIG_HOME", m_dir.make_dir("xdg/config").string());
    m_env.set("XDG_CACHE_HOME", m_dir.make_dir("xdg/cache").string());
    // A machine without Node as far as the program can tell: the real package runner is slow to
    // start and reaches for a registry.
    const auto npx = m_dir.write("bin/npx", "#!/bin/sh\nexit 127\n");
    std::filesystem::permissions(npx, std::filesystem::perms::owner_all);
    const auto path = EnvScope::get("PATH");
    // The private bin comes first so that its npx wins. The colon is added only before a non-empty
    // PATH, because an empty element would mean the current directory.
    m_env.set("PATH", bin_dir().string() + (path && !path->empty() ? ":" + *path : std::string()));
}

std::filesystem::path TempHome::bin_dir() const {
    return root() / "bin";
}

std::filesystem::path TempHome::home() const {
    return root() / "home";
}
// The path is returned in either mode, but the constructor creates the folder only for
// QuorvelHome::Set.
std::filesystem::path TempHome::quorvel_home() const {
    return root() / "quorvel";
}
std::filesystem::path TempHome::data_home() const {
    return root() / "xdg" / "data";
}
std::filesystem::path TempHome::config_home() const {
    return root() / "xdg" / "config";
}
std::filesystem::path TempHome::cache_home() const {
    return root() / "xdg" / "cache";
}

} // namespace qorva_testkit
