#include <qorva_cli/tui/surfaces/prompt_sight.hpp>

namespace qorva_cli::tui {

void PromptSight::note_drawn(const App& app, const std::optional<std::string>& subject) {
    if (!subject) {
        drawn.reset();
        return;
    }
    // Frames are numbered one after another: a frame between the last showing and this one
    // (one that drew nothing, as the frame's own "Enlarge" state) was a break.
    const bool unbroken = app.frame_tick == frame || app.frame_tick == frame + 1;
    if (!drawn || drawn->first != *subject || !unbroken) drawn.emplace(*subject, app.now());
    frame = app.frame_tick;
}

bool PromptSight::seen(std::string_view subject, const App& app) const {
    // The last frame drawn must be the one that showed it: a frame of another surface, or one
    // too small for the prompt, leaves the record behind.
    if (!drawn || drawn->first != subject || frame != app.frame_tick) return false;
    return app.now() - drawn->second >= settle_time;
}

} // namespace qorva_cli::tui
