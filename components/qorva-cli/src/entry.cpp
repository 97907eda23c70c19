#include <qorva_cli/entry.hpp>

#include <qorva_base/terminal.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/thread.hpp>

#include <fmt/format.h>

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace qorva_cli {

namespace {

struct ThreadJob {
    std::function<RunResult()> body;
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<RunResult> result; ///< guarded by mutex
    bool done = false;               ///< guarded by mutex
};

void* entry_thread_main(void* raw) {
    // The thread shares the job with the caller, which may be gone before the thread has ended.
    const std::shared_ptr<ThreadJob> job = std::move(*static_cast<std::shared_ptr<ThreadJob>*>(raw));
    delete static_cast<std::shared_ptr<ThreadJob>*>(raw);
    pthread_setname_np(pthread_self(), kEntryThreadName);
    std::optional<RunResult> result;
    try {
        result = job->body();
    } catch (const std::exception& error) {
        // A thread that could not start is a shortage to name, not a fault; anything else keeps
        // its own text.
        if (const auto shortage = qorva_base::thread_start_failure(error))
            result = std::unexpected(qorva_base::Error(shortage->display()));
        else
            result = std::unexpected(qorva_base::Error(std::string("qorva-cli entry thread panicked: ") + error.what()));
    } catch (...) {
        result = std::unexpected(qorva_base::Error("qorva-cli entry thread panicked"));
    }
    // What the body captured goes before the caller hears of the end.
    job->body = nullptr;
    std::lock_guard lock(job->mutex);
    job->result = std::move(result);
    job->done = true;
    job->finished.notify_all();
    return nullptr;
}

} // namespace

RunResult run_on_entry_thread(std::function<RunResult()> body) {
    auto job = std::make_shared<ThreadJob>();
    job->body = std::move(body);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kEntryStackBytes);
    // The caller waits for the body's result, not for the thread's end: giving back a large
    // stack that the run has touched takes a while, and the process usually ends right after.
    if (rc == 0 && !kOrdinaryExit) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    auto* shared = new std::shared_ptr<ThreadJob>(job);
    if (rc == 0) rc = pthread_create(&thread, &attr, &entry_thread_main, shared);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete shared;
        return std::unexpected(qorva_base::Error(
            fmt::format("failed to spawn qorva-cli entry thread: {}",
                        qorva_base::io_error_display(std::error_code(rc, std::system_category())))));
    }
    {
        std::unique_lock lock(job->mutex);
        job->finished.wait(lock, [&] { return job->done; });
    }
    if constexpr (kOrdinaryExit) pthread_join(thread, nullptr);
    if (!job->result)
        return std::unexpected(qorva_base::Error("qorva-cli entry thread panicked"));
    return std::move(*job->result);
}

std::string format_run_error(const qorva_base::Error& error) {
    std::string out = fmt::format("Error: {}\n", error.message());
    std::vector<const qorva_base::Error*> causes;
    for (const qorva_base::Error* cause = error.cause(); cause != nullptr; cause = cause->cause())
        causes.push_back(cause);
    if (causes.empty()) return out;
    out += "\nCaused by:\n";
    if (causes.size() == 1) {
        out += fmt::format("    {}\n", causes.front()->message());
        return out;
    }
    for (std::size_t i = 0; i < causes.size(); ++i)
        out += fmt::format("{:>5}: {}\n", i, causes[i]->message());
    return out;
}

int report_run_result(const RunResult& result, std::FILE* err) {
    if (result) return static_cast<int>(*result);
    // A run error may quote what a file or a server said.
    const std::string text = qorva_base::shown_on(err, format_run_error(result.error()));
    std::fwrite(text.data(), 1, text.size(), err);
    std::fflush(err);
    return 1;
}

} // namespace qorva_cli
