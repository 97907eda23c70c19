#pragma once
// A stored conversation as the terminal UI shows it: entries and tool cards built from the
// session's messages, so that a resumed session looks like one that streamed.
//
//     auto [entries, cards] = qorva_cli::tui::transcript_from_history(engine.conversation);

#include <qorva_cli/tui/app.hpp>

#include <qorva_types/message.hpp>

#include <utility>
#include <vector>

namespace qorva_cli::tui {

struct Transcript {
    std::vector<TranscriptEntry> entries;
    std::vector<ToolCard> cards;
    friend bool operator==(const Transcript&, const Transcript&) = default;
};

[[nodiscard]] Transcript transcript_from_history(const std::vector<qorva_types::Message>& messages);

} // namespace qorva_cli::tui
