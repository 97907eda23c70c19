#pragma once
// Disks that run out and writers that are killed half-way, for the tests of the file writers.
//
//     qorva_testkit::SmallDisk disk(256 * 1024);          // a 256 KiB tmpfs, when root
//     if (!disk.ready()) GTEST_SKIP() << disk.why();
//     auto file = disk.path() / "a.txt";
//
//     auto killed = qorva_testkit::kill_child_when(
//         [&] { (void)write_the_file(); },                  // in a forked child
//         [&] { return qorva_testkit::temp_file_started(dir); }, SIGKILL);
//
// Only root may mount: elsewhere a SmallDisk is not ready and says why, and the test skips.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qorva_testkit {

/// A tmpfs of `bytes` mounted on a fresh folder in the temporary directory; unmounted and
/// removed when the object goes. `inodes`, when not 0, caps the files it holds (its root folder
/// counts as one), so that making one more fails with ENOSPC as a full disk's does.
class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes, std::size_t inodes = 0);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    [[nodiscard]] bool ready() const { return m_mounted; }
    /// Why it is not ready ("mounting a tmpfs needs root", the mount's error).
    [[nodiscard]] const std::string& why() const { return m_why; }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    bool m_mounted = false;
    std::string m_why;
};

/// Runs `work` in a forked child (which then ends with status 0; SIGINT, SIGHUP and SIGTERM
/// there have their default action and no signal is blocked) and sends it `signal` as soon
/// as `ready()` holds, polled for at most 60 s; waits for the child. True when the signal was
/// sent while the child still ran; false when the child ended first or `ready` never held.
bool kill_child_when(const std::function<void()>& work, const std::function<bool()>& ready, int signal);

/// True once a temporary file of `qorva_base::write_file_atomic`'s naming (".tmp…") in `dir`
/// holds at least `min_bytes`: the writer is under way and the target not yet replaced.
[[nodiscard]] bool temp_file_started(const std::filesystem::path& dir, std::size_t min_bytes = 1);

/// The names in `dir` that begin with ".tmp".
[[nodiscard]] std::vector<std::string> temp_files_in(const std::filesystem::path& dir);

} // namespace qorva_testkit
