/*
 * Helps test how file writing copes with full disks and sudden ends. SmallDisk mounts a tmpfs of
 * limited size on a fresh folder, kill_child_when() signals a forked child at a chosen moment, and
 * the two temp file functions look for names starting with ".tmp".
 */
#include <qorva_testkit/disk.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qorva_testkit {

SmallDisk::SmallDisk(std::size_t bytes, std::size_t inodes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qorva-small-disk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        m_why = std::string("no folder to mount on: ") + std::strerror(errno);
        return;
    }
    // Set before the steps that can still fail, so the destructor removes the folder even when
    // nothing was mounted on it.
    m_path = pattern;
    if (::geteuid() != 0) {
        m_why = "mounting a tmpfs needs root";
        return;
    }
    std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (inodes != 0) options += ",nr_inodes=" + std::to_string(inodes);
    if (::mount("tmpfs", m_path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        m_why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return;
    }
    m_mounted = true;
}

SmallDisk::~SmallDisk() {
    if (m_path.empty()) return;
    // MNT_DETACH takes the mount away even while files on it are open, so that the folder itself
    // can then be removed.
    if (m_mounted) (void)::umount2(m_path.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

// Runs the work in a child while the parent polls ready(). True when the signal was sent; false
// when the fork failed, the child ended first or 60 seconds passed.
bool kill_child_when(const std::function<void()>& work, const std::function<bool()>& ready, int signal) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // The child takes every signal as a process without handlers does: it ends on it.
        for (const int each : {SIGINT, SIGHUP, SIGTERM}) ::signal(each, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        work();
        ::_exit(0);
    }
    bool sent = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // This call also reaps the child, so the function must return here: a later kill could hit
        // another process given the same pid.
        if (::waitpid(child, &status, WNOHANG) == child) return false;
        if (ready()) {
            sent = ::kill(child, signal) == 0;
            break;
        }
        std::this_thread::yield();
    }
    // Without this, the blocking wait below might never end for a child still at work.
    if (!sent) (void)::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return sent;
}

std::vector<std::string> temp_files_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.starts_with(".tmp")) out.push_back(std::move(name));
    }
    return out;
}

bool temp_file_started(const std::filesystem::path& dir, std::size_t min_bytes) {
    for (const auto& name : temp_files_in(dir)) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(dir / name, ec);
        // A file may be renamed or removed between the listing and this call; the error then just
        // skips it.
        if (!ec && size >= min_bytes) return true;
    }
    return false;
}

} // namespace qorva_testkit
