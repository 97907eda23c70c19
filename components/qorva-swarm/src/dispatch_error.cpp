/*
 * Builds the one-line message of a swarm error: a prefix chosen by the kind, then the stored text.
 * Only a collect error also names its worker.
 */
#include <qorva_swarm/dispatch_error.hpp>

namespace qorva_swarm {

std::string SwarmError::display() const {
    switch (m_kind) {
    case Kind::DirtyCheckout: return "dirty checkout — refused dispatch: " + m_text;
    case Kind::WorktreeIo: return "worktree io: " + m_text;
    case Kind::WorkerSpawn: return "worker spawn: " + m_text;
    case Kind::Collect: return "collect: worker " + m_worker + " " + m_text;
    case Kind::Cleanup: return "cleanup: " + m_text;
    case Kind::Io: return "io: " + m_text;
    case Kind::Audit: return "audit: " + m_text;
    }
    return m_text;
}

} // namespace qorva_swarm
