#include <qorva_sandbox/process_tree.hpp>

#include <qorva_sandbox/backends.hpp>

#include <qorva_base/log.hpp>

#include <chrono>
#include <mutex>
#include <optional>

namespace qorva_sandbox {
namespace {

constexpr std::string_view log_target = "qorva_sandbox::process_tree";

/// The words before the command: the whole host as it is ("/" bound with its devices), a PID
/// namespace of its own, and its end when this program ends.
std::vector<std::string> tree_prefix(const std::filesystem::path& bwrap) {
    return {bwrap.string(), "--dev-bind", "/", "/", "--unshare-pid", "--die-with-parent", "--"};
}

/// The bwrap that makes the namespaces, once it has been seen to work; nothing when it cannot.
const std::optional<std::filesystem::path>& working_bwrap() {
    static std::once_flag once;
    static std::optional<std::filesystem::path> found;
    std::call_once(once, [] {
        const auto program = default_bubblewrap_program();
        auto words = tree_prefix(program);
        words.insert(words.end(), {"/bin/sh", "-c", "exit 0"});
        qorva_runtime::ProcessBuilder trial(words.front());
        trial.args(std::vector<std::string>(words.begin() + 1, words.end()));
        trial.stdin_null().stdout_null().stderr_capture(4096).timeout(std::chrono::seconds(10));
        auto ran = qorva_runtime::run(trial, qorva_runtime::CancelToken::never());
        if (ran && ran->reason == qorva_runtime::StopReason::Exited && ran->status.success()) {
            found = program;
            return;
        }
        QLOG_DEBUG(log_target,
                   "commands start in their own process group only: bwrap cannot make a PID "
                   "namespace here",
                   {{"bwrap", program.string()},
                    {"error", ran ? std::string(ran->err.bytes) : ran.error().display()}});
    });
    return found;
}

} // namespace

bool own_process_trees_available() {
    return working_bwrap().has_value();
}

qorva_runtime::ProcessBuilder in_own_process_tree(std::string program,
                                                  std::vector<std::string> args) {
    const auto& bwrap = working_bwrap();
    if (!bwrap) {
        qorva_runtime::ProcessBuilder direct(std::move(program));
        direct.args(std::move(args));
        return direct;
    }
    auto words = tree_prefix(*bwrap);
    words.push_back(std::move(program));
    words.insert(words.end(), std::make_move_iterator(args.begin()),
                 std::make_move_iterator(args.end()));
    qorva_runtime::ProcessBuilder wrapped(words.front());
    wrapped.args(std::vector<std::string>(words.begin() + 1, words.end()));
    return wrapped;
}

} // namespace qorva_sandbox
