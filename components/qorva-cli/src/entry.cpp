#include <qorva_cli/entry.hpp>

#include <qorva_base/fs.hpp>

#include <fmt/format.h>

#include <pthread.h>

#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace qorva_cli {

namespace {

struct ThreadJob {
    std::function<RunResult()> body;
    std::optional<RunResult> result;
};

void* entry_thread_main(void* raw) {
    auto* job = static_cast<ThreadJob*>(raw);
    pthread_setname_np(pthread_self(), kEntryThreadName);
    try {
        job->result = job->body();
    } catch (...) {
        job->result = std::unexpected(qorva_base::Error("qorva-cli entry thread panicked"));
    }
    return nullptr;
}

} // namespace

RunResult run_on_entry_thread(std::function<RunResult()> body) {
    auto job = std::make_unique<ThreadJob>();
    job->body = std::move(body);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kEntryStackBytes);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, &entry_thread_main, job.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return std::unexpected(qorva_base::Error(
            fmt::format("failed to spawn qorva-cli entry thread: {}",
                        qorva_base::io_error_display(std::error_code(rc, std::system_category())))));
    }
    pthread_join(thread, nullptr);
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
    const std::string text = format_run_error(result.error());
    std::fwrite(text.data(), 1, text.size(), err);
    std::fflush(err);
    return 1;
}

} // namespace qorva_cli
