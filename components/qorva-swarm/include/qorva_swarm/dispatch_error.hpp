#pragma once
// The swarm's error: seven kinds, each shown by its text.

#include <string>

namespace qorva_swarm {

class SwarmError {
public:
    enum class Kind { DirtyCheckout, WorktreeIo, WorkerSpawn, Collect, Cleanup, Io, Audit };

    [[nodiscard]] static SwarmError dirty_checkout(std::string listing) {
        return {Kind::DirtyCheckout, std::move(listing), {}};
    }
    [[nodiscard]] static SwarmError worktree_io(std::string text) { return {Kind::WorktreeIo, std::move(text), {}}; }
    [[nodiscard]] static SwarmError worker_spawn(std::string text) { return {Kind::WorkerSpawn, std::move(text), {}}; }
    [[nodiscard]] static SwarmError collect(std::string worker_id, std::string text) {
        return {Kind::Collect, std::move(text), std::move(worker_id)};
    }
    [[nodiscard]] static SwarmError cleanup(std::string text) { return {Kind::Cleanup, std::move(text), {}}; }
    /// An operating-system I/O failure, by its message.
    [[nodiscard]] static SwarmError io(std::string message) { return {Kind::Io, std::move(message), {}}; }
    [[nodiscard]] static SwarmError audit(std::string text) { return {Kind::Audit, std::move(text), {}}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// "dirty checkout — refused dispatch: {}", "worktree io: {}", "worker spawn: {}",
    /// "collect: worker {id} {}", "cleanup: {}", "io: {}", "audit: {}".
    [[nodiscard]] std::string display() const;
    friend bool operator==(const SwarmError&, const SwarmError&) = default;

private:
    SwarmError(Kind kind, std::string text, std::string worker)
        : m_kind(kind), m_text(std::move(text)), m_worker(std::move(worker)) {}
    Kind m_kind;
    std::string m_text;
    std::string m_worker;
};

} // namespace qorva_swarm
