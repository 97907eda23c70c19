#pragma once
// One sub-agent's transcript, full screen and read only: a header with the agent's label, state
// and counters, then its lines rendered as Markdown, following the end as lines arrive unless
// the user scrolls back. Esc goes back to the agent list.

#include <qorva_cli/tui/surfaces/surface.hpp>

#include <qorva_term/widgets/widgets.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qorva_cli::tui {

class AgentTranscriptSurface final : public Surface {
public:
    [[nodiscard]] SurfaceKind kind() const override { return SurfaceKind::Agent; }
    void draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) override;
    [[nodiscard]] SurfaceOutcome handle_key(const qorva_term::Key& key, App& app) override;
    void on_enter(App&) override { follow = true; }
    void restore_offset(std::uint16_t offset) override {
        scroll = offset;
        follow = false;
    }

    std::vector<qorva_term::Line> cached_lines;
    std::optional<std::string> cached_agent;
    std::uint64_t cached_line_count = 0;
    std::uint16_t scroll = 0;
    std::uint16_t height = 0;
    std::uint16_t total = 0;
    bool follow = false;
    /// How many times the Markdown was rendered (tests).
    std::uint64_t renders = 0;
};

/// A surface whose screen is not part of this build: it says so and goes back on Esc.
class PlaceholderSurface final : public Surface {
public:
    explicit PlaceholderSurface(SurfaceKind kind) : m_kind(kind) {}
    [[nodiscard]] SurfaceKind kind() const override { return m_kind; }
    void draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) override;
    [[nodiscard]] SurfaceOutcome handle_key(const qorva_term::Key& key, App& app) override;

private:
    SurfaceKind m_kind;
};

} // namespace qorva_cli::tui
