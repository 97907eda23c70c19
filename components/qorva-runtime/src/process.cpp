/*
 * Starts child processes and carries their input and output until they end. A builder's settings
 * become a prepared plan, one spawner thread clones and execs the child from it, and a pipe that
 * closes on exec reports whether that worked. A monitor thread per child then polls the output
 * pipes, the input feed, the exit and a wake descriptor, and turns kill requests and the deadline
 * into signals to the child's process group. The handle returned to the caller shares the monitor:
 * it posts a kill request under the monitor's lock, waits for the finished flag and takes the
 * output once. Dropping the handle kills the group and waits for the monitor to end.
 */
#include <algorithm>

#include <qorva_base/thread.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <qorva_base/head_tail.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_runtime/process.hpp>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace qorva_runtime {

// ---------------------------------------------------------------------------------------------
// Errors and statuses

namespace {

std::string os_error_text(int os_error) {
    char buffer[256];
    // GNU strerror_r: returns the message, which may or may not be `buffer`.
    return std::string(strerror_r(os_error, buffer, sizeof buffer));
}

} // namespace

// The message is built before the program name is moved into the error. The other factories here
// keep the same order, since a moved-from name would leave the text without the program.
ProcessError ProcessError::spawn_failed(std::string program, int os_error) {
    std::string message = "failed to spawn `" + program + "`: " + os_error_text(os_error);
    return ProcessError(Kind::Spawn, std::move(program), os_error, std::move(message));
}

ProcessError ProcessError::bad_directory(std::string program, const std::filesystem::path& dir,
                                         int os_error) {
    std::string message = "failed to spawn `" + program + "`: cannot change to directory `" +
                          dir.string() + "`: " + os_error_text(os_error);
    return ProcessError(Kind::Spawn, std::move(program), os_error, std::move(message));
}

ProcessError ProcessError::io(std::string program, std::string_view action, int os_error) {
    std::string message =
        "failed to " + std::string(action) + " for `" + program + "`: " + os_error_text(os_error);
    return ProcessError(Kind::Io, std::move(program), os_error, std::move(message));
}

ProcessError ProcessError::stdin_closed(std::string program) {
    std::string message = "stdin of `" + program + "` is closed";
    return ProcessError(Kind::StdinClosed, std::move(program), 0, std::move(message));
}

ProcessError ProcessError::cancelled(std::string program) {
    std::string message = "write to stdin of `" + program + "` cancelled";
    return ProcessError(Kind::Cancelled, std::move(program), 0, std::move(message));
}

ProcessError ProcessError::timed_out(std::string program) {
    std::string message = "write to stdin of `" + program + "` timed out";
    return ProcessError(Kind::TimedOut, std::move(program), 0, std::move(message));
}

ProcessError ProcessError::already_waited(std::string program) {
    std::string message = "`" + program + "` was already waited for";
    return ProcessError(Kind::AlreadyWaited, std::move(program), 0, std::move(message));
}

// Exit code 3 gives "exit status: 3"; an abort with a core dump gives "signal: 6 (SIGABRT) (core
// dumped)". The abbreviation is left out for a number the C library has no name for, because the
// lookup then returns null.
std::string ExitStatus::display() const {
    if (!m_signaled) return "exit status: " + std::to_string(m_value);
    std::string text = "signal: " + std::to_string(m_value);
    if (const char* name = sigabbrev_np(m_value)) text += std::string(" (SIG") + name + ")";
    if (m_core_dumped) text += " (core dumped)";
    return text;
}

// ---------------------------------------------------------------------------------------------
// Small descriptor helpers

namespace {

// Sole owner of one descriptor, with -1 meaning none. Moving leaves -1 behind, so a descriptor is
// closed once however often its owner is passed on.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return m_fd; }
    // Gives up ownership without closing. The caller must pass the number to something that closes
    // it, as spawn does with the monitor and the stdin handle.
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Sets the number to -1 after closing, so a second call does nothing. Without that, a repeated
// close could hit an unrelated descriptor that another thread had opened under the same number.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

/// Moves a descriptor the child will dup2 onto 0, 1 or 2 out of that range, so that no dup2
/// in the child overwrites another descriptor it still needs. Returns false on failure.
bool lift_above_stdio(UniqueFd& fd) {
    // A negative number means the stream is inherited, so there is nothing to move. Low numbers
    // occur when this program runs with a standard stream closed: a new pipe end may then be
    // numbered 0, and is copied here to the first free number from 3 up.
    if (fd.get() < 0 || fd.get() > 2) return true;
    const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return false;
    fd.reset(lifted);
    return true;
}

/// Writes one byte-count to an eventfd; used to wake poll loops.
void signal_eventfd(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
}

// One read takes the whole counter back to zero, so several signals sent before it count as a
// single wake. The eventfds used here are non-blocking, so draining one that was not signalled
// returns at once.
void drain_eventfd(int fd) {
    std::uint64_t value;
    [[maybe_unused]] const auto n = ::read(fd, &value, sizeof value);
}

void block_all_signals_in_this_thread() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Starting children
//
// Why clone(CLONE_VM | CLONE_VFORK) and not posix_spawn or fork: the child has to call
// prctl(PR_SET_PDEATHSIG) and setpgid between the fork and the exec, which posix_spawn cannot
// do (it has setpgroup, but no death signal). fork copies the page tables of a large,
// many-threaded program for every child; a vfork-style clone shares the memory and suspends
// only the calling thread until the exec, which is what posix_spawn itself does inside glibc.
// The child runs on its own small stack and only makes system calls on data prepared before
// the clone (no allocation, no locks). Under the sanitizers, whose interceptors are not safe
// in a memory-sharing child, plain fork is used instead.
//
// Why one spawner thread: the kernel sends the death signal when the *thread* that created the
// child exits, not the process. Pool threads come and go (idle blocking threads exit), so every
// child is created by one thread that lives as long as the program.

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUseFork = true;
#else
constexpr bool kUseFork = false;
#endif

constexpr std::size_t kChildStackBytes = 256 * 1024;

// The stage decides which error the caller gets: a chdir failure becomes the bad-directory error,
// and the other two become a plain spawn failure with the errno.
enum ChildStage : int { StageSetup = 1, StageChdir = 2, StageExec = 3 };

// Sent through the report pipe in one small write, which a pipe delivers whole. The parent can
// therefore take a full-sized read as a failure and an end of file as success.
struct ChildFailure {
    int stage;
    int error;
};

/// Everything the child needs, prepared by the parent.
struct ChildPlan {
    std::vector<std::string> candidates; // paths to try with execve, in order
    std::vector<std::string> argv_storage;
    std::vector<std::string> envp_storage;
    // These point into the strings of argv_storage and envp_storage and end with a null pointer.
    // Neither storage vector may be changed once the pointers are taken, because a reallocation
    // would leave them dangling.
    std::vector<char*> argv;
    std::vector<char*> envp;
    // Borrowed from a local string in spawn(), which stays alive because spawn() blocks until the
    // child has executed the program or failed.
    const char* cwd = nullptr;
    int stdin_fd = -1; // -1: inherit
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Descriptors given to the child: `data_fds[i]` becomes `data_targets[i]`. Each source is
    // numbered above every target, so that no dup2 overwrites a source still to be placed.
    std::vector<int> data_fds;
    std::vector<int> data_targets;
    int report_fd = -1;
    // Compared with getppid() in the child to notice a parent that died before the death signal
    // was armed.
    pid_t parent_pid = 0;
};

// Ends with _exit rather than exit: the child may be sharing the parent's memory, and running exit
// handlers or flushing stdio buffers there would act on the parent's own state.
[[noreturn]] void child_fail(const ChildPlan& plan, int stage, int error) {
    const ChildFailure failure{stage, error};
    [[maybe_unused]] const auto n = ::write(plan.report_fd, &failure, sizeof failure);
    ::_exit(127);
}

/// Runs in the child. Only async-signal-safe system calls on prepared data.
[[noreturn]] void child_main(const ChildPlan& plan) {
    // Handlers of this program must not run in the child (with CLONE_VM they would run on our
    // memory); SIGPIPE gets its default back so pipelines in the child behave.
    for (int sig = 1; sig < NSIG; ++sig) {
        // The kernel refuses a new action for these two. A signal whose action cannot be read is
        // passed over as well, so neither case stops the start.
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        // Signals this program ignores stay ignored in the child, apart from SIGPIPE. The exec
        // would drop caught handlers by itself, but signals are unblocked before the exec, so the
        // handlers have to be gone by then.
        if ((old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) || sig == SIGPIPE) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            ::sigaction(sig, &dfl, nullptr);
        }
    }
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan, StageSetup, errno);
    // Closes a race: if the parent died before prctl took effect, no death signal will come, but
    // the child already has another parent. It exits without a report because nobody is left to
    // read one.
    if (::getppid() != plan.parent_pid) ::_exit(127); // this program is already gone
    // The child leads a new group whose id equals its pid, which is what lets the monitor signal
    // the group with a negative pid. As this happens before the exec, the group exists by the time
    // the parent hears that the start succeeded.
    if (::setpgid(0, 0) != 0) child_fail(plan, StageSetup, errno);
    // A source of -1 leaves the inherited stream in place. The sources were lifted above 2
    // beforehand, so each dup2 makes a real copy, and that copy has no close-on-exec flag.
    if (plan.stdin_fd >= 0 && ::dup2(plan.stdin_fd, 0) < 0) child_fail(plan, StageSetup, errno);
    if (plan.stdout_fd >= 0 && ::dup2(plan.stdout_fd, 1) < 0) child_fail(plan, StageSetup, errno);
    if (plan.stderr_fd >= 0 && ::dup2(plan.stderr_fd, 2) < 0) child_fail(plan, StageSetup, errno);
    // Done before the exec, so a program given as a relative path with a slash, or found through a
    // relative PATH entry, is looked up from the new directory.
    if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(plan, StageChdir, errno);
    // Descriptors that others opened without O_CLOEXEC must not leak into the child.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    // The given descriptors after that, so that they stay open across the exec (dup2 clears the
    // flag on its copy).
    for (std::size_t i = 0; i < plan.data_fds.size(); ++i) {
        // The sources lie above the highest target, so with targets 4 and 5 neither copy can
        // destroy a source that is still to be placed. The report pipe was moved above the targets
        // for the same reason.
        if (::dup2(plan.data_fds[i], plan.data_targets[i]) < 0) child_fail(plan, StageSetup, errno);
    }

    // The spawner thread has its signals blocked, and a signal mask survives the exec. Without
    // this reset the new program would start deaf to SIGTERM, and the gentle stage of a kill would
    // do nothing.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int error = ENOENT;
    bool saw_eacces = false;
    for (const std::string& candidate : plan.candidates) {
        ::execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
        error = errno;
        // A candidate that may not be executed does not end the search, since a later directory
        // may hold a usable one, but it is remembered. If the first gives EACCES and the last
        // ENOENT, EACCES is reported, which tells more than "not found". An error other than these
        // or ENOTDIR ends the search at once.
        if (error == EACCES) {
            saw_eacces = true;
            continue;
        }
        if (error != ENOENT && error != ENOTDIR) break;
    }
    child_fail(plan, StageExec,
               saw_eacces && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

int child_entry(void* arg) {
    child_main(*static_cast<const ChildPlan*>(arg));
}

// A pid of -1 means the start failed and `failure` holds the stage and errno; otherwise the child
// is running the requested program.
struct SpawnResult {
    pid_t pid = -1;
    ChildFailure failure{0, 0};
};

/// Starts a child from the calling thread (the spawner's).
SpawnResult start_child(ChildPlan& plan, void* stack_top) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {-1, {StageSetup, errno}};
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);
    // The child's given descriptors are placed over whatever has their numbers there: not this one.
    const int highest_target =
        plan.data_targets.empty() ? -1 : *std::max_element(plan.data_targets.begin(), plan.data_targets.end());
    // With targets 5 and 9 and the pipe end at 7, the end is moved to 10 or higher. Left at 7 it
    // would lie within the range the child's dup2 calls write to, and a target with its number
    // would cut off the failure report.
    if (highest_target >= 0 && report_write.get() <= highest_target) {
        const int lifted = ::fcntl(report_write.get(), F_DUPFD_CLOEXEC, highest_target + 1);
        if (lifted < 0) return {-1, {StageSetup, errno}};
        report_write.reset(lifted);
    }
    plan.report_fd = report_write.get();
    plan.parent_pid = ::getpid();

    pid_t pid;
    if (kUseFork || stack_top == nullptr) {
        // The fallback for sanitizer runs and for a child stack that could not be mapped. The
        // child then works on a copy of the memory, while the clone below shares it and suspends
        // this thread until the exec or exit.
        pid = ::fork();
        if (pid == 0) child_main(plan);
    } else {
        pid = ::clone(child_entry, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    }
    if (pid < 0) return {-1, {StageSetup, errno}};
    // The child has its own copy of the write end. As long as the parent kept this one open, the
    // read below would see no end of file after a successful exec and would block for good.
    report_write.reset();

    ChildFailure failure{0, 0};
    ssize_t n;
    do {
        n = ::read(report_read.get(), &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    // A full record means the child is exiting with a failure, so it is reaped here; the caller
    // gets no pid and could not do it. A read of zero bytes means the exec closed the pipe.
    if (n == static_cast<ssize_t>(sizeof failure)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return {-1, failure};
    }
    return {pid, {0, 0}}; // the exec closed the report pipe: the child runs
}

/// The one thread that creates children. Never destroyed: it must outlive every child.
class Spawner {
public:
    static Spawner& instance() {
        // Allocated and not deleted, so no destructor runs at program exit while the detached
        // thread still uses the lock and queue.
        static Spawner* spawner = new Spawner();
        return *spawner;
    }

    /// Starts the child on the spawner thread and waits for the outcome.
    SpawnResult spawn(ChildPlan& plan) {
        // The request lives on the caller's stack and the queue holds just its address. That is
        // sound because the caller does not return, once it has queued the request, until `done`
        // is set.
        Request request{&plan, {}, false};
        std::unique_lock lock(m_mutex);
        // The thread is started by the first spawn, under the lock, so two first callers cannot
        // start two. When starting fails the flag stays false and the next spawn tries again.
        if (!m_started) {
            auto started = qorva_base::start_thread([this] { thread_main(); });
            if (!started) {
                // A failure must carry a nonzero errno to make sense in the message, so an empty
                // code is reported as EAGAIN.
                const int code = started.error().code().value();
                return {-1, {StageSetup, code != 0 ? code : EAGAIN}};
            }
            started->detach();
            m_started = true;
        }
        m_requests.push_back(&request);
        // The spawner and the waiting callers share one condition variable. Waking a single waiter
        // could pick another caller instead of the spawner, and the request would then sit in the
        // queue.
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return request.done; });
        return request.result;
    }

private:
    struct Request {
        ChildPlan* plan;
        SpawnResult result;
        bool done;
    };

    Spawner() = default;

    void thread_main() {
        // Children inherit this thread's signal mask until they reset it; with every signal
        // blocked nothing can interrupt the child between clone and exec.
        block_all_signals_in_this_thread();
        pthread_setname_np(pthread_self(), "qorva-spawner");
        // Stays null when the mapping fails, which makes start_child fall back to fork. One stack
        // serves every child: children are started one after another, and the clone returns only
        // when the child has left the stack by exec or exit.
        void* stack = nullptr;
        if (!kUseFork) {
            void* mapped = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
            if (mapped != MAP_FAILED)
                stack = static_cast<char*>(mapped) + kChildStackBytes; // stacks grow down
        }
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [&] { return !m_requests.empty(); });
            Request* request = m_requests.front();
            m_requests.pop_front();
            // The lock is let go during the start so that other callers can queue their requests
            // meanwhile. They are served in order of arrival.
            lock.unlock();
            request->result = start_child(*request->plan, stack);
            lock.lock();
            // Set under the lock as the last touch of the request. Once the lock is released the
            // caller may return and its stack frame disappears, so nothing may use the pointer
            // after this.
            request->done = true;
            m_cv.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Request*> m_requests;
    bool m_started = false;
};

// An entry without an equals sign counts as a name in full, because substr with npos takes the
// whole string.
std::string_view env_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// Starts from this program's environment and replays the recorded changes in call order. Setting A
// and then clearing gives an empty result, while clearing and then setting A leaves just A. A Set
// replaces the first entry of that name in place, or appends one; a Remove drops each entry of
// that name.
std::vector<std::string> build_environment(const std::vector<ProcessBuilder::EnvOp>& ops) {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e)
        entries.emplace_back(*e);
    for (const auto& op : ops) {
        switch (op.kind) {
        case ProcessBuilder::EnvOpKind::Clear:
            entries.clear();
            break;
        case ProcessBuilder::EnvOpKind::Remove:
            std::erase_if(entries, [&](const std::string& e) { return env_name(e) == op.name; });
            break;
        case ProcessBuilder::EnvOpKind::Set: {
            std::string entry = op.name + "=" + op.value;
            auto it = std::find_if(entries.begin(), entries.end(),
                                   [&](const std::string& e) { return env_name(e) == op.name; });
            if (it != entries.end())
                *it = std::move(entry);
            else
                entries.push_back(std::move(entry));
            break;
        }
        }
    }
    return entries;
}

// Lists the paths to try, in PATH order. The PATH is the one the child will have, not this
// program's, so a builder that changes it also changes where the program is found. The list is
// made before the clone because the child must not allocate.
std::vector<std::string> exec_candidates(const std::string& program,
                                         const std::vector<std::string>& environment) {
    if (program.find('/') != std::string::npos) return {program};
    std::string_view path = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& entry : environment) {
        if (env_name(entry) == "PATH") {
            path = std::string_view(entry).substr(5);
            break;
        }
    }
    std::vector<std::string> candidates;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(':', start);
        std::string_view dir =
            path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        // An empty element stands for the current directory. With PATH=/a::/b and program x the
        // candidates are /a/x, ./x and /b/x.
        if (dir.empty()) dir = ".";
        candidates.push_back(std::string(dir) + "/" + program);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return candidates;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The monitor: one thread per child that reads its output, feeds its stdin, enforces the
// timeout and the kills, and notices its exit.

namespace detail {

namespace {

/// One output stream of the child.
struct StreamReader {
    int fd = -1;
    // Byte budget of the capture. With 0 nothing is kept, but the bytes are still counted.
    std::size_t capture_max = 0;
    LineCallback on_line;
    RawLineCallback on_raw_line;
    RawChunkCallback on_chunk;
    bool raw_stopped = false; // an over-length protocol line ended the delivery
    bool skip_overlong = false; // an over-length protocol line is skipped, not the end
    bool skipping = false;      // inside the rest of an over-length line
    std::string tail;           // its last bytes, at most kOverlongTailBytes
    // In line mode, the longest unfinished piece held back before it is cut and delivered. In raw
    // mode, the cap on one line including its newline.
    std::size_t max_line = ProcessBuilder::kMaxLineBytes;
    std::function<void()> on_end;
    Captured captured;
    /// Set for `CaptureKeep::HeadAndTail`: what the capture keeps, moved into `captured` at the end.
    std::optional<qorva_base::HeadAndTail> ends;
    std::string pending; // bytes of the line being assembled

    // Routes a block by the callback that is set: chunks go out as they came, raw lines go to
    // feed_raw, and anything else is captured and, if wanted, split into text lines. The three
    // ways exclude each other, so chunks and raw lines are counted but not captured.
    void feed(const char* data, std::size_t size) {
        if (on_chunk) {
            captured.total_bytes += size;
            try {
                on_chunk(std::string_view(data, size));
            } catch (...) {
                // The stream must still be read after the callback has thrown, or the child would
                // block on a full pipe. Later blocks fall through to the capture path, whose
                // budget is 0 in this mode, so they are just counted.
                on_chunk = nullptr;
            }
            return;
        }
        if (on_raw_line) {
            feed_raw(data, size);
            return;
        }
        captured.total_bytes += size;
        std::size_t kept = 0;
        if (ends) {
            ends->append(std::string_view(data, size));
        } else if (captured.bytes.size() < capture_max) {
            // With a budget of 10 and 8 bytes held, a block of 5 adds 2. The total is then 13,
            // which is above 10 and marks the capture as truncated.
            kept = std::min(size, capture_max - captured.bytes.size());
            captured.bytes.append(data, kept);
        }
        if (captured.total_bytes > capture_max) captured.truncated = true;
        // Counts the bytes that do not have the form 10xxxxxx, so a dropped two-byte character
        // adds 1, not 2. If the budget cuts through a character, its leading byte was kept and the
        // rest adds nothing. In head-and-tail mode the count comes from `ends` when the stream
        // finishes.
        if (capture_max > 0 && !ends) {
            // What the reader of the capture is told it misses, in characters.
            for (std::size_t i = kept; i < size; ++i)
                captured.dropped_chars += (static_cast<unsigned char>(data[i]) & 0xC0) != 0x80;
        }
        if (!on_line) return;
        pending.append(data, size);
        std::size_t start = 0;
        // The delivered views point into `pending`, so the finished lines are erased in one go
        // after the loop, not one by one inside it.
        for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos;
             start = newline + 1) {
            std::string_view line(pending.data() + start, newline - start);
            // Removes one carriage return, so a line ending in CR LF arrives like one ending in
            // LF.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            emit(line);
        }
        pending.erase(0, start);
        // Keeps an unfinished line from growing without bound. With a limit of 4 and "abcdefghij"
        // pending, "abcd" and "efgh" are delivered and "ij" waits for more. The cut is moved back
        // to a character boundary; if that gives 0, the full limit is used, because a cut of 0
        // would loop forever.
        while (pending.size() > max_line) {
            std::size_t cut = qorva_base::floor_char_boundary(pending, max_line);
            if (cut == 0) cut = max_line;
            emit(std::string_view(pending).substr(0, cut));
            pending.erase(0, cut);
        }
    }

    /// Protocol lines: only the new bytes are searched for a newline, and a line never grows
    /// past the cap.
    void feed_raw(const char* data, std::size_t size) {
        captured.total_bytes += size;
        std::size_t at = 0;
        // Once delivery has stopped, the block is counted and dropped. Reading goes on all the
        // same, so the child does not block on a full pipe.
        while (at < size && !raw_stopped) {
            if (skipping) {
                at += skip_overlong_bytes(data + at, size - at);
                continue;
            }
            // Takes no more than the line still has room for. With a cap of 8, 6 bytes pending and
            // a block of 5, just 2 bytes are searched and added, and the other 3 are handled in
            // the next round.
            const std::size_t take = std::min(max_line - pending.size(), size - at);
            const void* newline = std::memchr(data + at, '\n', take);
            if (newline) {
                const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - (data + at)) + 1;
                // The newline is kept in what is delivered and counts toward the cap, unlike in
                // text mode. A receiver can thus tell a complete line from a piece that was cut
                // off.
                pending.append(data + at, length);
                at += length;
                emit_raw();
                continue;
            }
            pending.append(data + at, take);
            at += take;
            // The cap was reached with no newline, so the first max_line bytes go out as a piece.
            // After that, either delivery ends for good or the rest of the line is skipped, and
            // its last bytes follow as a second piece when the newline arrives.
            if (pending.size() == max_line) {
                emit_raw();
                if (skip_overlong) {
                    skipping = true;
                    tail.clear();
                } else {
                    raw_stopped = true;
                }
            }
        }
    }

    /// The rest of an over-length line: only its last bytes are kept; at its newline they are
    /// delivered and the next line starts. Returns the bytes consumed.
    std::size_t skip_overlong_bytes(const char* data, std::size_t size) {
        const void* newline = std::memchr(data, '\n', size);
        const std::size_t length =
            newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) + 1 : size;
        const std::size_t cap = ProcessBuilder::kOverlongTailBytes;
        // A block that fills the tail by itself replaces it; a shorter one is appended and the
        // front trimmed. With a cap of 4, a tail of "abcd" followed by "ef" becomes "cdef".
        if (length >= cap) {
            tail.assign(data + length - cap, cap);
        } else {
            tail.append(data, length);
            if (tail.size() > cap) tail.erase(0, tail.size() - cap);
        }
        if (newline) {
            skipping = false;
            // `pending` was cleared when the head of the line was delivered, so the swap hands the
            // tail to emit_raw without a copy. Skipping is switched off first, so the byte after
            // the newline starts a normal line.
            pending.swap(tail);
            emit_raw();
            tail.clear();
        }
        return length;
    }

    void emit_raw() {
        if (on_raw_line) {
            try {
                on_raw_line(pending);
            } catch (...) {
                on_raw_line = nullptr;
                // A throwing callback ends raw delivery, and the flag stops the loop in feed_raw
                // from building further lines for it.
                raw_stopped = true;
            }
        }
        pending.clear(); // keeps its capacity for the next line
    }

    /// End of stream: deliver a last line that had no newline.
    void finish() {
        // The dropped count has to be read before take() moves the contents out.
        if (ends) {
            captured.dropped_chars = ends->dropped_chars();
            captured.bytes = std::move(*ends).take();
            ends.reset();
        }
        // A partial last line is delivered here, except inside an over-length line: its collected
        // tail is not delivered if the stream ends before the newline.
        if (on_raw_line && !raw_stopped && !skipping && !pending.empty()) emit_raw();
        if (on_line && !pending.empty()) emit(pending);
        pending.clear();
        close_fd(fd);
        if (on_end) {
            // Moved out before the call so that it runs once, after the last line and with the
            // descriptor already closed.
            auto done = std::move(on_end);
            on_end = nullptr;
            try {
                done();
            } catch (...) {
            }
        }
    }

    void emit(std::string_view line) {
        if (!on_line) return;
        try {
            on_line(qorva_base::to_utf8_lossy(line));
        } catch (...) {
            on_line = nullptr; // a throwing callback is not called again
        }
    }
};

// try_reap asks for ended children alone, so the code left for the default case is death by a
// signal without a core dump.
ExitStatus status_from(const siginfo_t& info) {
    switch (info.si_code) {
    case CLD_EXITED:
        return ExitStatus::exited(info.si_status);
    case CLD_DUMPED:
        return ExitStatus::signaled(info.si_status, /*core_dumped=*/true);
    default:
        return ExitStatus::signaled(info.si_status);
    }
}

} // namespace

// Owns the child's pid, the parent's pipe ends and the monitor thread. After start(), the streams,
// the feed and the timers belong to that thread; other threads reach it through the locked members
// and the wake descriptor.
class ProcessMonitor {
public:
    struct Setup {
        std::string program;
        pid_t pid;
        int pidfd; // -1: fall back to polling waitid
        int stdout_fd;
        ProcessBuilder::OutputSpec stdout_spec;
        int stderr_fd;
        ProcessBuilder::OutputSpec stderr_spec;
        CaptureKeep capture_keep;
        int feed_fd; // stdin pipe fed with `feed`, or -1
        std::string feed;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::chrono::milliseconds grace;
        std::function<void()> on_exit;
    };

    ProcessMonitor(Setup setup, int wake_fd)
        : m_program(std::move(setup.program)), m_pid(setup.pid), m_pidfd(setup.pidfd),
          m_wake_fd(wake_fd), m_feed_fd(setup.feed_fd), m_feed(std::move(setup.feed)),
          m_deadline(setup.deadline), m_grace(setup.grace), m_on_exit(std::move(setup.on_exit)) {
        configure(m_out, setup.stdout_fd, setup.stdout_spec, setup.capture_keep);
        configure(m_err, setup.stderr_fd, setup.stderr_spec, setup.capture_keep);
    }

    // Closes whatever the thread did not, including everything it was given when the thread could
    // not be started.
    ~ProcessMonitor() {
        close_fd(m_out.fd);
        close_fd(m_err.fd);
        close_fd(m_feed_fd);
        close_fd(m_pidfd);
        close_fd(m_wake_fd);
    }

    // The thread holds a reference to the monitor, so the object stays valid until the loop has
    // ended, even if the handle goes away first.
    void start(std::shared_ptr<ProcessMonitor> self) {
        m_thread = qorva_base::start_thread_or_throw([self = std::move(self)] { self->thread_main(); });
    }

    /// Asks for the group to be killed; the first reason wins, and nothing happens once the
    /// child is finished.
    void request_kill(StopReason reason) {
        {
            std::lock_guard lock(m_mutex);
            if (m_finished || m_kill_request) return;
            m_kill_request = reason;
        }
        // The loop may be blocked in poll with no timeout and would not see the flag without this.
        // The wake descriptor is closed in the destructor and not at the end of the loop, so a
        // late write still hits the right descriptor.
        signal_eventfd(m_wake_fd);
    }

    void wait_finished() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_finished; });
    }

    bool finished() const {
        std::lock_guard lock(m_mutex);
        return m_finished;
    }

    // Hands the output out once and returns nothing after that. Call it after wait_finished(),
    // because an earlier call would use up the single take on an empty output.
    std::optional<Output> take_output() {
        std::lock_guard lock(m_mutex);
        if (m_taken) return std::nullopt;
        m_taken = true;
        return std::move(m_output);
    }

    void join_thread() {
        if (!m_thread.joinable()) return;
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach(); // the handle died inside one of our own line callbacks
        else
            m_thread.join();
    }

    pid_t pid() const { return m_pid; }
    const std::string& program() const { return m_program; }

private:
    // Moves forward only: Running to Terminating to Killed, or straight to Killed. Kill requests
    // and the deadline are looked at in Running, so the first reason stays the reported one.
    enum class Phase { Running, Terminating, Killed };

    static void configure(StreamReader& reader, int fd, const ProcessBuilder::OutputSpec& spec,
                          CaptureKeep keep) {
        reader.fd = fd;
        reader.capture_max = spec.capture_max_bytes;
        // Text lines are captured as well as delivered, but raw lines and chunks are not, so a
        // head-and-tail buffer is made for neither of those.
        const bool captures = spec.mode == ProcessBuilder::OutputMode::Capture ||
                              (spec.mode == ProcessBuilder::OutputMode::Lines && !spec.on_raw_line &&
                               !spec.on_chunk);
        if (keep == CaptureKeep::HeadAndTail && captures && spec.capture_max_bytes > 0)
            reader.ends.emplace(spec.capture_max_bytes);
        if (spec.mode == ProcessBuilder::OutputMode::Lines) {
            reader.on_line = spec.on_line;
            reader.on_raw_line = spec.on_raw_line;
            reader.on_chunk = spec.on_chunk;
            reader.max_line = spec.max_line_bytes;
            reader.on_end = spec.on_end;
            reader.skip_overlong = spec.overlong == ProcessBuilder::OverlongLine::SkipToNextLine;
        }
    }

    void thread_main() {
        block_all_signals_in_this_thread(); // also turns SIGPIPE on the feed into EPIPE
        pthread_setname_np(pthread_self(), "qorva-process");
        using clock = std::chrono::steady_clock;

        Phase phase = Phase::Running;
        StopReason reason = StopReason::Exited;
        std::optional<ExitStatus> status;
        clock::time_point grace_end{};
        clock::time_point drain_end{};

        // A negative pid addresses the whole group the child made for itself, so processes it
        // started are reached too unless they left the group.
        const auto kill_group = [&](int sig) { ::kill(-m_pid, sig); };
        const auto start_kill = [&](StopReason why) {
            reason = why;
            // With a grace of 2 s the group gets SIGTERM now and SIGKILL 2 s later, or sooner if
            // the leader is reaped. With no grace, or a leader already reaped, SIGKILL goes out at
            // once.
            if (m_grace.count() > 0 && !status) {
                kill_group(SIGTERM);
                phase = Phase::Terminating;
                grace_end = clock::now() + m_grace;
            } else {
                kill_group(SIGKILL);
                phase = Phase::Killed;
                drain_end = clock::now() + Process::kDrainAfterKill;
            }
        };

        for (;;) {
            if (phase == Phase::Running) {
                std::optional<StopReason> requested;
                {
                    std::lock_guard lock(m_mutex);
                    requested = m_kill_request;
                }
                // Tested before the deadline, so when both are due in the same turn the caller's
                // reason is reported instead of a timeout.
                if (requested) start_kill(*requested);
            }
            auto now = clock::now();
            if (phase == Phase::Running && m_deadline && now >= *m_deadline)
                start_kill(StopReason::TimedOut);
            if (phase == Phase::Terminating && (status || now >= grace_end)) {
                kill_group(SIGKILL); // whatever is left of the group
                phase = Phase::Killed;
                drain_end = now + Process::kDrainAfterKill;
            }
            const bool pipes_open = m_out.fd >= 0 || m_err.fd >= 0;
            // The exit of the leader alone is not the end: a background process may still hold the
            // output pipes, and its output is read until they close, the deadline passes or a kill
            // is requested.
            if (status && !pipes_open) break;
            if (phase == Phase::Killed && status && now >= drain_end)
                break; // a process outside the group holds our pipes: stop waiting for it

            // Room for the most that can be added: wake, exit, stdout, stderr and feed. An index
            // of -1 marks one that is absent this turn, and the order of the calls below fixes the
            // indexes.
            pollfd fds[5];
            int count = 0;
            const auto add = [&](int fd, short events) {
                fds[count] = pollfd{fd, events, 0};
                return count++;
            };
            const int wake_index = add(m_wake_fd, POLLIN);
            const int pid_index = (!status && m_pidfd >= 0) ? add(m_pidfd, POLLIN) : -1;
            const int out_index = m_out.fd >= 0 ? add(m_out.fd, POLLIN) : -1;
            const int err_index = m_err.fd >= 0 ? add(m_err.fd, POLLIN) : -1;
            const int feed_index = m_feed_fd >= 0 ? add(m_feed_fd, POLLOUT) : -1;

            std::optional<clock::time_point> wake_at;
            const auto wake_by = [&](clock::time_point t) {
                if (!wake_at || t < *wake_at) wake_at = t;
            };
            if (phase == Phase::Running && m_deadline) wake_by(*m_deadline);
            if (phase == Phase::Terminating) wake_by(grace_end);
            // The drain limit counts once the leader is reaped. Until then its exit is what the
            // loop waits for, and an expired limit would make poll return at once over and over.
            if (phase == Phase::Killed && status) wake_by(drain_end);
            if (!status && m_pidfd < 0)
                wake_by(now + std::chrono::milliseconds(10)); // no pidfd: poll for the exit
            int timeout_ms = -1;
            if (wake_at) {
                // Rounded up, because 0.4 ms rounded down to 0 would make the loop spin until the
                // time came. A time already past becomes 0, and a long wait is cut to 60 s, after
                // which the loop works it out afresh.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now);
                timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
            }

            const int ready = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
            if (ready < 0 && errno != EINTR) {
                // Not expected; avoid spinning and keep making progress through the timers.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (ready > 0 && fds[wake_index].revents) drain_eventfd(m_wake_fd);
            // Any event counts, not just readable data: poll also reports a hangup or an error
            // here, and the read that follows turns it into the end of the stream.
            if (out_index >= 0 && fds[out_index].revents) read_stream(m_out);
            if (err_index >= 0 && fds[err_index].revents) read_stream(m_err);
            if (feed_index >= 0 && fds[feed_index].revents) write_feed();
            // Without a pidfd the exit is checked on each turn, which the 10 ms wake-up above
            // keeps frequent. Once the status is known this is skipped, so the child is not waited
            // for twice.
            if (!status && (m_pidfd < 0 || (pid_index >= 0 && fds[pid_index].revents))) {
                status = try_reap();
                if (status) announce_exit();
            }
        }
        if (!status) announce_exit(); // abandoned without a status: the leader is gone all the same

        // Covers streams still open after the drain limit. It has to come before the captures are
        // moved out below, because finish() fills in the head-and-tail result and delivers the
        // last unfinished line.
        m_out.finish();
        m_err.finish();
        close_fd(m_feed_fd);
        close_fd(m_pidfd);

        Output output;
        output.status = status.value_or(ExitStatus::exited(-1));
        output.reason = reason;
        output.out = std::move(m_out.captured);
        output.err = std::move(m_err.captured);
        {
            std::lock_guard lock(m_mutex);
            m_output = std::move(output);
            // Set together with the output under the lock, so whoever sees the flag sees the full
            // result. The line, end and exit callbacks have returned by now, so a waiter can rely
            // on none of them running later.
            m_finished = true;
        }
        m_cv.notify_all();
    }

    void announce_exit() {
        if (!m_on_exit) return;
        // What the leader wrote before it exited is delivered first (a bounded amount: a
        // process it left behind may go on writing).
        for (StreamReader* reader : {&m_out, &m_err}) {
            // Stops as soon as nothing is ready. The bound is 64 rounds of up to 16 reads of 64
            // KiB, which is at most 64 MiB per stream.
            for (int round = 0; round < 64 && reader->fd >= 0; ++round) {
                pollfd ready{reader->fd, POLLIN, 0};
                if (::poll(&ready, 1, 0) <= 0 || ready.revents == 0) break;
                read_stream(*reader);
            }
        }
        auto callback = std::move(m_on_exit);
        m_on_exit = nullptr;
        try {
            callback();
        } catch (...) {
        }
    }

    /// Reaps the leader if it has exited.
    std::optional<ExitStatus> try_reap() {
        // Zeroed because waitid also returns 0 when the child has not ended yet; the pid field
        // then stays 0 and differs from m_pid.
        siginfo_t info{};
        for (;;) {
            if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG) == 0) break;
            if (errno == EINTR) continue;
            return ExitStatus::exited(-1); // ECHILD: someone else reaped it
        }
        if (info.si_pid != m_pid) return std::nullopt; // still running
        return status_from(info);
    }

    /// Reads what is there, at most 16 chunks: a child that writes faster than we read must
    /// not keep the loop from its timers and kill requests.
    void read_stream(StreamReader& reader) {
        char buffer[65536];
        // Sixteen full reads of 64 KiB make 1 MiB per call at most. What is left keeps the
        // descriptor readable, so the next poll returns at once and the loop carries on from
        // there.
        for (int chunks = 0; chunks < 16;) {
            const ssize_t n = ::read(reader.fd, buffer, sizeof buffer);
            if (n > 0) {
                reader.feed(buffer, static_cast<std::size_t>(n));
                ++chunks;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            reader.finish(); // end of file, or an error that ends the stream
            return;
        }
    }

    // Writes as much as the pipe takes and remembers the position, so the next readiness continues
    // from there. Closing at the end gives the child its end of input; with empty data that
    // happens the first time the pipe is writable.
    void write_feed() {
        while (m_feed_written < m_feed.size()) {
            const ssize_t n =
                ::write(m_feed_fd, m_feed.data() + m_feed_written, m_feed.size() - m_feed_written);
            if (n > 0) {
                m_feed_written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            break; // EPIPE: the child stopped reading
        }
        close_fd(m_feed_fd);
    }

    const std::string m_program;
    const pid_t m_pid;
    int m_pidfd;
    int m_wake_fd;
    StreamReader m_out;
    StreamReader m_err;
    int m_feed_fd;
    std::string m_feed;
    std::size_t m_feed_written = 0;
    const std::optional<std::chrono::steady_clock::time_point> m_deadline;
    const std::chrono::milliseconds m_grace;
    std::function<void()> m_on_exit;
    std::thread m_thread;

    // Guards the kill request, the finished and taken flags and the output. The streams, the feed
    // and the phase are touched by the monitor thread while it runs and need no lock.
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<StopReason> m_kill_request;
    bool m_finished = false;
    bool m_taken = false;
    Output m_output;
};

} // namespace detail

// ---------------------------------------------------------------------------------------------
// ProcessBuilder

ProcessBuilder::ProcessBuilder(std::string program) : m_program(std::move(program)) {}

ProcessBuilder& ProcessBuilder::arg(std::string value) {
    m_args.push_back(std::move(value));
    return *this;
}

ProcessBuilder& ProcessBuilder::args(std::vector<std::string> values) {
    for (auto& v : values)
        m_args.push_back(std::move(v));
    return *this;
}

// Records the change without applying it. The changes are replayed in call order at spawn time, on
// top of the environment this program has then.
ProcessBuilder& ProcessBuilder::env(std::string name, std::string value) {
    m_env_ops.push_back({EnvOpKind::Set, std::move(name), std::move(value)});
    return *this;
}

std::vector<std::string> ProcessBuilder::environment() const { return build_environment(m_env_ops); }

ProcessBuilder& ProcessBuilder::env_remove(std::string name) {
    m_env_ops.push_back({EnvOpKind::Remove, std::move(name), {}});
    return *this;
}

ProcessBuilder& ProcessBuilder::env_clear() {
    m_env_ops.push_back({EnvOpKind::Clear, {}, {}});
    return *this;
}

ProcessBuilder& ProcessBuilder::cwd(std::filesystem::path directory) {
    m_cwd = std::move(directory);
    return *this;
}

ProcessBuilder& ProcessBuilder::stdin_null() {
    m_stdin = StdinMode::Null;
    return *this;
}
ProcessBuilder& ProcessBuilder::stdin_inherit() {
    m_stdin = StdinMode::Inherit;
    return *this;
}
ProcessBuilder& ProcessBuilder::stdin_pipe() {
    m_stdin = StdinMode::Pipe;
    return *this;
}
ProcessBuilder& ProcessBuilder::stdin_bytes(std::string data) {
    m_stdin = StdinMode::Bytes;
    m_stdin_bytes = std::move(data);
    return *this;
}

namespace {

// The specs are filled by position: mode, capture budget, line callback, line limit, end callback,
// raw line callback, chunk callback, over-length rule. A field added to the struct in the middle
// would shift the values here and in the functions below.
ProcessBuilder::OutputSpec capture_spec(std::size_t max_bytes) {
    return {ProcessBuilder::OutputMode::Capture, max_bytes, {}, ProcessBuilder::kMaxLineBytes, {}, {}, {},
            ProcessBuilder::OverlongLine::EndDelivery};
}
ProcessBuilder::OutputSpec lines_spec(LineCallback on_line, std::size_t max_bytes) {
    return {ProcessBuilder::OutputMode::Lines, max_bytes, std::move(on_line), ProcessBuilder::kMaxLineBytes, {}, {}, {},
            ProcessBuilder::OverlongLine::EndDelivery};
}
ProcessBuilder::OutputSpec plain_spec(ProcessBuilder::OutputMode mode) {
    return {mode, 0, {}, ProcessBuilder::kMaxLineBytes, {}, {}, {},
            ProcessBuilder::OverlongLine::EndDelivery};
}
// The limit is raised to at least 1. With 0 the cutting loop in the stream reader would remove
// nothing from its buffer and would not end.
ProcessBuilder::OutputSpec bounded_lines_spec(LineCallback on_line, std::size_t max_line_bytes,
                                              std::function<void()> on_end) {
    return {ProcessBuilder::OutputMode::Lines, 0, std::move(on_line),
            std::max<std::size_t>(max_line_bytes, 1), std::move(on_end), {}, {},
            ProcessBuilder::OverlongLine::EndDelivery};
}

} // namespace

ProcessBuilder& ProcessBuilder::stdout_capture(std::size_t max_bytes) {
    m_stdout = capture_spec(max_bytes);
    return *this;
}
ProcessBuilder& ProcessBuilder::stdout_lines(LineCallback on_line, std::size_t capture_max_bytes) {
    m_stdout = lines_spec(std::move(on_line), capture_max_bytes);
    return *this;
}
ProcessBuilder& ProcessBuilder::stdout_lines(LineCallback on_line, std::size_t max_line_bytes,
                                             std::function<void()> on_end) {
    m_stdout = bounded_lines_spec(std::move(on_line), max_line_bytes, std::move(on_end));
    return *this;
}
ProcessBuilder& ProcessBuilder::stderr_lines(LineCallback on_line, std::size_t max_line_bytes,
                                             std::function<void()> on_end) {
    m_stderr = bounded_lines_spec(std::move(on_line), max_line_bytes, std::move(on_end));
    return *this;
}
ProcessBuilder& ProcessBuilder::stdout_capped_lines(RawLineCallback on_line, std::size_t cap_bytes,
                                                   std::function<void()> on_end, OverlongLine overlong) {
    m_stdout = {OutputMode::Lines, 0, {}, std::max<std::size_t>(cap_bytes, 1), std::move(on_end),
                std::move(on_line), {}, overlong};
    return *this;
}
ProcessBuilder& ProcessBuilder::on_exit(std::function<void()> callback) {
    m_on_exit = std::move(callback);
    return *this;
}
// Uses the Lines mode because that is the mode in which the monitor copies the callbacks. The
// chunk callback is tested first when data arrives, so no line splitting takes place.
ProcessBuilder& ProcessBuilder::stdout_chunks(RawChunkCallback on_chunk, std::function<void()> on_end) {
    m_stdout = {OutputMode::Lines, 0, {}, kMaxLineBytes, std::move(on_end), {}, std::move(on_chunk),
                OverlongLine::EndDelivery};
    return *this;
}
ProcessBuilder& ProcessBuilder::stdout_null() {
    m_stdout = plain_spec(OutputMode::Null);
    return *this;
}
ProcessBuilder& ProcessBuilder::stdout_inherit() {
    m_stdout = plain_spec(OutputMode::Inherit);
    return *this;
}
ProcessBuilder& ProcessBuilder::stderr_capture(std::size_t max_bytes) {
    m_stderr = capture_spec(max_bytes);
    return *this;
}
ProcessBuilder& ProcessBuilder::stderr_lines(LineCallback on_line, std::size_t capture_max_bytes) {
    m_stderr = lines_spec(std::move(on_line), capture_max_bytes);
    return *this;
}
ProcessBuilder& ProcessBuilder::stderr_null() {
    m_stderr = plain_spec(OutputMode::Null);
    return *this;
}
ProcessBuilder& ProcessBuilder::stderr_inherit() {
    m_stderr = plain_spec(OutputMode::Inherit);
    return *this;
}
ProcessBuilder& ProcessBuilder::capture_keeps(CaptureKeep keep) {
    m_capture_keep = keep;
    return *this;
}

// From here on the settings for stderr are ignored at spawn: no pipe is made for it, and with a
// captured stdout both streams arrive in that capture.
ProcessBuilder& ProcessBuilder::merge_stderr_into_stdout() {
    m_merge_stderr = true;
    return *this;
}

ProcessBuilder& ProcessBuilder::timeout(std::chrono::milliseconds limit) {
    m_timeout = limit;
    return *this;
}

ProcessBuilder& ProcessBuilder::kill_grace(std::chrono::milliseconds grace) {
    m_kill_grace = grace;
    return *this;
}

// A later call for the same child number replaces the earlier one, whether it gave bytes or a
// copy. Numbers below 3 are accepted here and refused by spawn().
ProcessBuilder& ProcessBuilder::descriptor_bytes(int child_fd, std::string bytes) {
    std::erase_if(m_descriptors, [child_fd](const ChildDescriptor& d) { return d.child_fd == child_fd; });
    m_descriptors.push_back(ChildDescriptor{child_fd, std::move(bytes)});
    return *this;
}

// Just the number is stored. The descriptor is duplicated at spawn time, so it must stay open
// until then, and the caller remains its owner.
ProcessBuilder& ProcessBuilder::descriptor_copy(int child_fd, int own_fd) {
    std::erase_if(m_descriptors, [child_fd](const ChildDescriptor& d) { return d.child_fd == child_fd; });
    m_descriptors.push_back(ChildDescriptor{child_fd, {}, own_fd});
    return *this;
}

namespace {

bool is_piped(ProcessBuilder::OutputMode mode) {
    return mode == ProcessBuilder::OutputMode::Capture || mode == ProcessBuilder::OutputMode::Lines;
}

/// A close-on-exec in-memory file holding `bytes`, positioned at its start, numbered above 2;
/// the errno when it cannot be made.
std::expected<UniqueFd, int> memory_file_with(std::string_view bytes) {
    UniqueFd file(::memfd_create("qorva-child-data", MFD_CLOEXEC));
    if (file.get() < 0 || !lift_above_stdio(file)) return std::unexpected(errno);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that stores nothing would repeat forever, so it is treated as an I/O error.
        if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    // The child's copy shares this file position, so without rewinding it would start reading at
    // the end and find nothing.
    if (::lseek(file.get(), 0, SEEK_SET) != 0) return std::unexpected(errno);
    return file;
}

/// A pipe whose parent end is non-blocking; both ends close-on-exec.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Leaves both ends blocking. spawn() later sets the non-blocking flag on the parent's ends alone,
// so the child gets ordinary blocking streams. Returns the errno on failure and nothing on
// success.
std::optional<int> make_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return std::nullopt;
}

} // namespace

// Prepares everything the child needs, has the spawner start it, then hands the parent's ends to a
// monitor. Being const, it leaves the builder unchanged, so the callbacks and stdin bytes are
// copied and not moved. On an early return the owning wrappers close what was opened so far.
std::expected<Process, ProcessError> ProcessBuilder::spawn() const {
    // Reads errno when called, so it has to follow the failed call directly. Places that have the
    // error code in a variable put it back into errno first.
    const auto io_error = [&](std::string_view action) {
        return std::unexpected(ProcessError::io(m_program, action, errno));
    };
    if (m_program.empty()) return std::unexpected(ProcessError::spawn_failed(m_program, ENOENT));

    ChildPlan plan;
    // Built before the search for the program, which needs the child's PATH.
    plan.envp_storage = build_environment(m_env_ops);
    plan.candidates = exec_candidates(m_program, plan.envp_storage);
    plan.argv_storage.reserve(m_args.size() + 1);
    plan.argv_storage.push_back(m_program);
    plan.argv_storage.insert(plan.argv_storage.end(), m_args.begin(), m_args.end());
    for (auto& a : plan.argv_storage)
        plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (auto& e : plan.envp_storage)
        plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    // Kept in a named local because the plan stores a bare pointer into it; a temporary would be
    // gone before the child uses it.
    const std::string cwd = m_cwd ? m_cwd->string() : std::string();
    if (m_cwd) plan.cwd = cwd.c_str();

    // Descriptors: the child's ends are dup2'ed onto 0-2 in the child; ours stay here.
    UniqueFd dev_null;
    const bool needs_null = m_stdin == StdinMode::Null || m_stdout.mode == OutputMode::Null ||
                            (!m_merge_stderr && m_stderr.mode == OutputMode::Null);
    if (needs_null) {
        dev_null.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (dev_null.get() < 0) return io_error("open /dev/null");
    }

    Pipe in_pipe, out_pipe, err_pipe;
    UniqueFd child_in, child_out, child_err;
    if (m_stdin == StdinMode::Pipe || m_stdin == StdinMode::Bytes) {
        if (make_pipe(in_pipe)) return io_error("create a stdin pipe");
        child_in = std::move(in_pipe.read);
    } else if (m_stdin == StdinMode::Null) {
        child_in.reset(::fcntl(dev_null.get(), F_DUPFD_CLOEXEC, 3));
    }
    if (is_piped(m_stdout.mode)) {
        if (make_pipe(out_pipe)) return io_error("create a stdout pipe");
        child_out = std::move(out_pipe.write);
    } else if (m_stdout.mode == OutputMode::Null) {
        child_out.reset(::fcntl(dev_null.get(), F_DUPFD_CLOEXEC, 3));
    }
    if (m_merge_stderr) {
        // A second descriptor for the same open stdout, so both streams go into one pipe in the
        // order they are written.
        if (child_out.get() >= 0) child_err.reset(::fcntl(child_out.get(), F_DUPFD_CLOEXEC, 3));
    } else if (is_piped(m_stderr.mode)) {
        if (make_pipe(err_pipe)) return io_error("create a stderr pipe");
        child_err = std::move(err_pipe.write);
    } else if (m_stderr.mode == OutputMode::Null) {
        child_err.reset(::fcntl(dev_null.get(), F_DUPFD_CLOEXEC, 3));
    }
    const bool null_failed =
        (m_stdin == StdinMode::Null && child_in.get() < 0) ||
        (m_stdout.mode == OutputMode::Null && child_out.get() < 0) ||
        (!m_merge_stderr && m_stderr.mode == OutputMode::Null && child_err.get() < 0) ||
        (m_merge_stderr && child_out.get() >= 0 && child_err.get() < 0);
    if (null_failed || !lift_above_stdio(child_in) || !lift_above_stdio(child_out) ||
        !lift_above_stdio(child_err))
        return io_error("prepare descriptors");
    plan.stdin_fd = child_in.get();
    plan.stdout_fd = child_out.get();
    plan.stderr_fd = child_err.get();

    std::vector<UniqueFd> data;
    int highest_target = 2;
    // The maximum is taken over all entries before the first source is made. With targets 3 and 10
    // the source for 3 must already lie above 10, or placing the second could overwrite it.
    for (const auto& given : m_descriptors) highest_target = std::max(highest_target, given.child_fd);
    for (const auto& given : m_descriptors) {
        if (given.child_fd < 3) {
            errno = EBADF;
            return io_error("prepare descriptors");
        }
        UniqueFd source;
        if (given.own_fd >= 0) {
            source.reset(::fcntl(given.own_fd, F_DUPFD_CLOEXEC, highest_target + 1));
            if (source.get() < 0) return io_error("prepare a data descriptor");
        } else {
            auto file = memory_file_with(given.bytes);
            if (!file) {
                errno = file.error();
                return io_error("prepare a data descriptor");
            }
            source = std::move(*file);
            if (source.get() <= highest_target) {
                // The duplicate is made before reset() closes the old number, since the argument
                // is evaluated first.
                source.reset(::fcntl(source.get(), F_DUPFD_CLOEXEC, highest_target + 1));
                if (source.get() < 0) return io_error("prepare a data descriptor");
            }
        }
        plan.data_fds.push_back(source.get());
        plan.data_targets.push_back(given.child_fd);
        // Keeps the source open until the child has been started; the plan holds bare numbers.
        data.push_back(std::move(source));
    }

    UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_fd.get() < 0) return io_error("create an eventfd");
    UniqueFd stdin_wake;
    if (m_stdin == StdinMode::Pipe) {
        stdin_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (stdin_wake.get() < 0) return io_error("create an eventfd");
    }
    // The monitor and the stdin writer rely on EAGAIN to return to their poll. A blocking end
    // would hold them in a read or write, out of reach of timeouts and kills.
    for (UniqueFd* ours : {&in_pipe.write, &out_pipe.read, &err_pipe.read}) {
        if (ours->get() >= 0 && !set_nonblocking(ours->get()))
            return io_error("prepare descriptors");
    }

    const SpawnResult started = Spawner::instance().spawn(plan);
    // The parent's copies of the child's ends must go. A write end kept here would hold back the
    // end of file on stdout or stderr, and a stdin read end would hide that the child stopped
    // reading.
    child_in.reset();
    child_out.reset();
    child_err.reset();
    data.clear();
    if (started.pid < 0) {
        if (started.failure.stage == StageChdir)
            return std::unexpected(
                ProcessError::bad_directory(m_program, *m_cwd, started.failure.error));
        return std::unexpected(ProcessError::spawn_failed(m_program, started.failure.error));
    }
    const pid_t pid = started.pid;
    const auto start_time = std::chrono::steady_clock::now();

    // A pidfd makes the exit pollable; without one (old kernels) the monitor polls waitid.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    detail::ProcessMonitor::Setup setup{
        m_program,
        pid,
        pidfd >= 0 ? pidfd : -1,
        out_pipe.read.release(),
        m_stdout,
        err_pipe.read.release(),
        m_stderr,
        m_capture_keep,
        m_stdin == StdinMode::Bytes ? in_pipe.write.release() : -1,
        m_stdin == StdinMode::Bytes ? m_stdin_bytes : std::string(),
        m_timeout ? std::optional(start_time + *m_timeout) : std::nullopt,
        m_kill_grace,
        m_on_exit,
    };
    // From here the monitor owns the pipe ends, the pidfd and the wake descriptor, so a failure
    // below closes them when the monitor goes away.
    auto monitor = std::make_shared<detail::ProcessMonitor>(std::move(setup), wake_fd.release());
    // No monitor means nobody to read, time or reap the child, so on failure its group is killed
    // and the leader reaped before the error is returned.
    try {
        monitor->start(monitor);
    } catch (const std::system_error& e) {
        ::kill(-pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        errno = e.code().value();
        return io_error("start a monitor thread");
    }

    std::unique_ptr<ProcessStdin> input;
    if (m_stdin == StdinMode::Pipe)
        input.reset(new ProcessStdin(m_program, in_pipe.write.release(), stdin_wake.release()));
    return Process(std::move(monitor), std::move(input));
}

// ---------------------------------------------------------------------------------------------
// ProcessStdin

ProcessStdin::ProcessStdin(std::string program, int fd, int wake_fd)
    : m_program(std::move(program)), m_fd(fd), m_wake_fd(wake_fd) {}

ProcessStdin::~ProcessStdin() {
    close_fd(m_fd);
    close_fd(m_wake_fd);
}

// Gives the child its end of input. The wake descriptor stays until the destructor, a second call
// does nothing, and a later write reports that stdin is closed.
void ProcessStdin::close() {
    close_fd(m_fd);
}

std::expected<void, ProcessError> ProcessStdin::write(std::string_view bytes,
                                                      const CancelToken& token) {
    return write_impl(bytes, std::nullopt, token);
}

std::expected<void, ProcessError>
ProcessStdin::write_until(std::string_view bytes, std::chrono::steady_clock::time_point deadline,
                          const CancelToken& token) {
    return write_impl(bytes, deadline, token);
}

// Writes until the pipe is full, then waits for room, a cancel or the deadline. A failure may come
// after part of the bytes went out, so the child can have received an incomplete message. With no
// bytes to write it succeeds without looking at the token.
std::expected<void, ProcessError>
ProcessStdin::write_impl(std::string_view bytes,
                         std::optional<std::chrono::steady_clock::time_point> deadline,
                         const CancelToken& token) {
    if (m_fd < 0) return std::unexpected(ProcessError::stdin_closed(m_program));

    // A write to a pipe whose reader is gone raises SIGPIPE, which would end this program.
    // Block it on this thread for the write, and swallow one raised by the write itself.
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigpending(&pending);
    // A SIGPIPE that was pending before the call belongs to someone else and has to be left alone,
    // so the clean-up below runs just when there was none.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    // Restores the caller's mask on each way out of the function. It is declared before the cancel
    // registration and is therefore destroyed after it.
    struct RestoreMask {
        sigset_t mask;
        ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{old_mask};

    // Removes a wake-up left by an earlier cancelled write. It must come before the new
    // registration, or it could swallow the signal of a cancel that belongs to this call.
    drain_eventfd(m_wake_fd);
    const int wake_fd = m_wake_fd;
    CancelRegistration registration = token.on_cancel([wake_fd] { signal_eventfd(wake_fd); });

    std::size_t written = 0;
    while (written < bytes.size()) {
        // Checked on each turn, as the wake-up carries no reason. A cancel that arrives between
        // this check and the poll leaves the eventfd readable, so the poll returns at once.
        if (token.is_cancelled()) return std::unexpected(ProcessError::cancelled(m_program));
        const ssize_t n = ::write(m_fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int timeout_ms = -1;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    *deadline - std::chrono::steady_clock::now());
                // The deadline matters only while the pipe is full; data the pipe accepts right
                // away is written even when the time has passed.
                if (left.count() <= 0) return std::unexpected(ProcessError::timed_out(m_program));
                timeout_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
            }
            pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR)
                return std::unexpected(ProcessError::io(m_program, "wait for stdin", errno));
            continue;
        }
        const int error = errno;
        if (error == EPIPE && !was_pending) {
            const timespec zero{0, 0};
            // Takes the blocked SIGPIPE off the queue without waiting. It must happen before the
            // mask is restored, or the signal would be delivered at that moment.
            while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        return std::unexpected(ProcessError::io(m_program, "write to stdin", error));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Process

Process::Process(std::shared_ptr<detail::ProcessMonitor> monitor,
                 std::unique_ptr<ProcessStdin> input)
    : m_monitor(std::move(monitor)), m_stdin(std::move(input)) {}

Process::Process(Process&& other) noexcept
    : m_monitor(std::move(other.m_monitor)), m_stdin(std::move(other.m_stdin)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and waited for before the new one is taken over, so the
        // assignment can block.
        release();
        m_monitor = std::move(other.m_monitor);
        m_stdin = std::move(other.m_stdin);
    }
    return *this;
}

Process::~Process() {
    release();
}

void Process::release() {
    if (!m_monitor) return;
    // Closing stdin comes first so the child sees its end of input. The kill request makes the
    // wait finite, and it has no effect on the reason if the child has already finished.
    m_stdin.reset();
    m_monitor->request_kill(StopReason::Killed);
    m_monitor->wait_finished();
    m_monitor->join_thread();
    // The leader has ended; end what is left of its group too (background jobs whose output
    // went elsewhere). The group id cannot be reused while any member lives.
    ::kill(-m_monitor->pid(), SIGKILL);
    m_monitor.reset();
}

pid_t Process::pid() const {
    return m_monitor ? m_monitor->pid() : -1;
}

const std::string& Process::program() const {
    // Gives the returned reference something lasting to point to when the handle was moved from.
    static const std::string none;
    return m_monitor ? m_monitor->program() : none;
}

// Closes stdin and blocks until the monitor is done. A non-zero exit, a timeout or a cancel is not
// an error here: it comes back as an output with its status and stop reason. A second call gets
// the already-waited error.
std::expected<Output, ProcessError> Process::wait(const CancelToken& token) {
    if (!m_monitor) return std::unexpected(ProcessError::already_waited(std::string()));
    if (m_stdin) m_stdin->close(); // a child reading stdin to its end would otherwise wait forever
    {
        // The callback holds its own reference to the monitor, so it stays valid whenever it runs.
        // It only posts the request; the wait still lasts until the child has been stopped and its
        // output drained.
        CancelRegistration registration = token.on_cancel(
            [monitor = m_monitor] { monitor->request_kill(StopReason::Cancelled); });
        m_monitor->wait_finished();
    }
    auto output = m_monitor->take_output();
    if (!output) return std::unexpected(ProcessError::already_waited(m_monitor->program()));
    return std::move(*output);
}

// Returns without waiting for the end. Use wait() to get the output and the reason.
void Process::kill() {
    if (m_monitor) m_monitor->request_kill(StopReason::Killed);
}

bool Process::has_finished() const {
    return !m_monitor || m_monitor->finished();
}

// The handle is destroyed on return, after the output has been moved out, so processes the child
// left behind in its group are killed at that point.
std::expected<Output, ProcessError> run(const ProcessBuilder& builder, const CancelToken& token) {
    auto process = builder.spawn();
    if (!process) return std::unexpected(std::move(process.error()));
    return process->wait(token);
}

// Joins with single spaces and no quoting, so the argument "a b" looks the same as the two
// arguments "a" and "b". The text cannot be split back into arguments.
std::string ProcessBuilder::command_line() const {
    std::string line = m_program;
    for (const auto& a : m_args)
        line += " " + a;
    return line;
}

namespace {

class SystemProcessLauncher final : public ProcessLauncher {
public:
    std::expected<Output, ProcessError> run(const ProcessBuilder& builder,
                                            const CancelToken& token) override {
        return qorva_runtime::run(builder, token);
    }
};

} // namespace

ProcessLauncher& system_process_launcher() {
    static SystemProcessLauncher launcher;
    return launcher;
}

} // namespace qorva_runtime
