#pragma once
// Temporary directories and temporary homes that clean up after themselves.
//
//     qorva_testkit::TempDir dir;
//     auto config = dir.write("conf/app.toml", "x = 1\n");   // creates conf/
//     EXPECT_EQ(dir.read("conf/app.toml"), "x = 1\n");
//
//     qorva_testkit::TempHome home;   // HOME, QUORVEL_HOME and the XDG homes point inside it
//     EXPECT_EQ(qorva_testkit::EnvScope::get("HOME"), home.home().string());
//
// write and read report failures as test failures (ADD_FAILURE) and go on: write returns the
// path all the same, read returns "". A TempHome changes the process environment; see env.hpp
// for what that asks of the test.

#include <filesystem>
#include <qorva_testkit/env.hpp>
#include <string>
#include <string_view>

namespace qorva_testkit {

class TempDir {
public:
    /// Creates "<system temp dir>/<prefix>-XXXXXX" with a unique suffix, mode 0700. Throws
    /// std::system_error when it cannot (the test then fails with that message).
    explicit TempDir(std::string_view prefix = "qorva-test");
    /// Removes the directory and everything in it (write bits are restored first where a test
    /// took them away).
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    /// path() / relative.
    [[nodiscard]] std::filesystem::path file(const std::filesystem::path& relative) const;
    /// Writes `text` to path()/relative (creating parents, replacing the file); returns that path.
    /// An absolute or escaping `relative` is a test failure and writes nothing.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const;
    /// The bytes of path()/relative; "" and a test failure when it cannot be read.
    [[nodiscard]] std::string read(const std::filesystem::path& relative) const;
    /// Creates path()/relative with its parents; returns it.
    std::filesystem::path make_dir(const std::filesystem::path& relative) const;

private:
    std::filesystem::path m_path;
};

/// Whether a TempHome sets QUORVEL_HOME or leaves it unset, to exercise the fallbacks to HOME
/// and XDG_DATA_HOME.
enum class QuorvelHome { Set, Unset };

/// A TempDir whose sub-folders stand in for the user's homes. For its life:
///   HOME            = <root>/home
///   QUORVEL_HOME    = <root>/quorvel   (unset with QuorvelHome::Unset)
///   XDG_DATA_HOME   = <root>/xdg/data
///   XDG_CONFIG_HOME = <root>/xdg/config
///   XDG_CACHE_HOME  = <root>/xdg/cache
///   PATH            = <root>/bin, then the previous PATH; <root>/bin holds an `npx` that exits
///                     127, so that the program finds no Node package runner unless a test puts
///                     its own fake in front (or into bin_dir())
/// All the folders exist (the quorvel one only when set). The variables' previous values come
/// back when it is destroyed.
class TempHome {
public:
    explicit TempHome(QuorvelHome quorvel_home = QuorvelHome::Set);

    [[nodiscard]] const TempDir& dir() const { return m_dir; }
    [[nodiscard]] const std::filesystem::path& root() const { return m_dir.path(); }
    [[nodiscard]] std::filesystem::path home() const;
    /// <root>/quorvel, also when QUORVEL_HOME was left unset.
    [[nodiscard]] std::filesystem::path quorvel_home() const;
    [[nodiscard]] std::filesystem::path data_home() const;
    [[nodiscard]] std::filesystem::path config_home() const;
    [[nodiscard]] std::filesystem::path cache_home() const;
    /// <root>/bin, first on PATH.
    [[nodiscard]] std::filesystem::path bin_dir() const;

private:
    TempDir m_dir; // destroyed after m_env: the variables are restored before the folders go
    EnvScope m_env;
};

/// The process's working directory changed for a scope, and back after it.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& dir) : m_previous(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() {
        std::error_code ignored;
        std::filesystem::current_path(m_previous, ignored);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path m_previous;
};

} // namespace qorva_testkit
