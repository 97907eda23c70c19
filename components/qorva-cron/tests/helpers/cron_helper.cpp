// A second process for the store and runner tests.
//
//   cron_helper add <jobs.json> <count>
//       adds <count> enabled slash jobs "/status" every minute, one store call each
//   cron_helper tick <jobs.json> <dispatch-log> <history.jsonl> <dispatch-ms>
//       runs one runner tick whose handler appends each fired command to <dispatch-log> and
//       takes <dispatch-ms> milliseconds per dispatch

#include <qorva_base/ids.hpp>
#include <qorva_base/time.hpp>
#include <qorva_cron/runner.hpp>
#include <qorva_cron/store.hpp>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

class AppendingHandler final : public qorva_cron::CronHandler {
public:
    AppendingHandler(std::string log, int millis) : m_log(std::move(log)), m_millis(millis) {}
    std::expected<qorva_cron::Dispatched, qorva_cron::CronError>
    dispatch(const qorva_cron::TargetRepr& target) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_millis));
        const auto& slash = std::get<qorva_cron::SlashTarget>(target);
        const std::string line = slash.command + "\n";
        const int fd = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0) return std::unexpected(qorva_cron::CronError::dispatch("cannot open log"));
        (void)::write(fd, line.data(), line.size());
        ::close(fd);
        return {};
    }

private:
    std::string m_log;
    int m_millis;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    qorva_cron::FileCronStore store(argv[2]);
    if (mode == "add" && argc == 4) {
        const int count = std::stoi(argv[3]);
        for (int i = 0; i < count; ++i) {
            qorva_cron::CronJob job;
            job.id = qorva_base::Uuid::new_v4().to_string();
            job.expression = "* * * * *";
            job.target = qorva_cron::SlashTarget{"/status"};
            job.created_at = qorva_base::to_utc_timestamp(qorva_base::system_clock().now_system());
            if (auto added = store.add(std::move(job)); !added) {
                std::fprintf(stderr, "%s\n", added.error().display().c_str());
                return 1;
            }
        }
        return 0;
    }
    if (mode == "tick" && argc == 6) {
        AppendingHandler handler(argv[3], std::stoi(argv[5]));
        auto ticked = qorva_cron::cron_runner_tick(store, handler, std::filesystem::path(argv[4]));
        if (!ticked) {
            std::fprintf(stderr, "%s\n", ticked.error().display().c_str());
            return 1;
        }
        return 0;
    }
    return 2;
}
