#pragma once
// The byte decoder of terminal input. Bytes come in as reads return them; a sequence cut between
// two reads waits in the decoder for the rest.
//
//     qorva_term::InputDecoder decoder;
//     std::vector<qorva_term::InputEvent> events;
//     decoder.feed(bytes, events);
//     if (decoder.waiting_on_escape() && nothing_more_arrived_in_time) decoder.timeout(events);
//
// Understood: UTF-8 characters; C0 control keys (Ctrl+letter, Enter, Tab, Backspace); CSI and
// SS3 cursor, editing and function keys with xterm modifier parameters; Shift+Tab; SGR mouse
// reports (ESC [ < b ; x ; y M/m); bracketed paste (ESC [ 200 ~ ... ESC [ 201 ~, every byte in
// between kept as text, escapes included); focus in and out (ESC [ I, ESC [ O); Alt as an ESC
// prefix; cursor position reports (ESC [ row ; col R) on any row but the first: there a report
// reads the same as F3 with a modifier (ESC [ 1 ; 2 R is Shift+F3) and stays that key, so a
// program that asks where the cursor is asks with it below the first row. A lone ESC is only a key
// once the reader's wait for more bytes ran out (`timeout`). Unknown sequences are dropped whole.
//
// A terminal's report may come in pieces, far apart on a busy machine. While the program waits
// for one (`timeout` told so), bytes that may begin a report (ESC, ESC [, its digits and its
// one ';') are held across timeouts however long the rest takes, so that no piece of a report
// acts as a key; keys typed before and after it stay keys. A report that lands between the
// bytes of a character passed on a byte at a time is taken out, and the character read whole.
// A character cut short by anything else is one U+FFFD, and what cut it is read as itself.
//
// Pasted text may hold the paste end marker itself, and what follows it would then act as typed
// keys. So a paste is delivered only once its input burst is over (`timeout`) or a new paste
// starts: the bytes after its end are held, and a further end marker with no start before it
// makes everything up to that last end paste text.

#include <qorva_term/input/event.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qorva_term {

class InputDecoder {
public:
    /// Decodes what `bytes` completes, appending the events to `out`.
    void feed(std::string_view bytes, std::vector<InputEvent>& out);
    /// Whether the bytes held back begin with an ESC that more bytes could still extend (and
    /// not inside a paste, which waits for its end however long it takes), or follow a paste's
    /// end that more bytes could still move.
    [[nodiscard]] bool waiting_on_escape() const;
    /// No more bytes came in time: a held paste is delivered and the bytes after it decoded; a
    /// held-back ESC is the Esc key, ESC and one byte is Alt and that key; a longer unfinished
    /// sequence is dropped. With `report_awaited`, held bytes that may begin a cursor position
    /// report stay held for the rest of it.
    void timeout(std::vector<InputEvent>& out, bool report_awaited = false);

private:
    enum class Step { Done, NeedMore };
    Step decode_one(std::size_t& pos, std::vector<InputEvent>& out);
    void release_paste(std::vector<InputEvent>& out);

    std::string m_pending;
    bool m_in_paste = false;
    std::string m_paste;
    bool m_paste_ended = false; ///< m_paste is complete but held until its burst is over
};

} // namespace qorva_term
