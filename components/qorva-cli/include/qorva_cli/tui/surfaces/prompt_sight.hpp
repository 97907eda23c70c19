#pragma once
// Whether a prompt that waits for the user's answer has been seen: the record of what the last
// frame drew of it. Every surface that asks (the workspace's approval cards, the plan review)
// takes a key that approves or chooses only for a prompt that the last frame drawn showed whole
// and that has stayed on screen, without a break, for `settle_time`: a prompt never drawn, drawn
// too small, scrolled away, covered, or shown for less than a glance takes none.
//
//     sight.note_drawn(app, shown_whole ? std::optional<std::string>("c1") : std::nullopt);  // per frame
//     if (approves(key) && !sight.seen("c1", app)) return outcome::None{};

#include <qorva_cli/tui/app.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qorva_cli::tui {

struct PromptSight {
    static constexpr std::chrono::milliseconds settle_time{300};

    /// Records what the frame being drawn showed: `subject` (the prompt's id) when the prompt was
    /// on screen whole, none otherwise. Its time starts again after a frame that did not show it.
    void note_drawn(const App& app, const std::optional<std::string>& subject);
    /// Whether `subject` was shown whole by the last frame drawn and since `settle_time` at least.
    [[nodiscard]] bool seen(std::string_view subject, const App& app) const;
    void forget() { drawn.reset(); }

    /// The prompt the last drawing showed and since when it has been shown without a break.
    std::optional<std::pair<std::string, Instant>> drawn;
    /// The frame that showed it.
    std::uint64_t frame = 0;
};

} // namespace qorva_cli::tui
