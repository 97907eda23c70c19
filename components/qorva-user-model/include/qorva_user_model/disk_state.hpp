#pragma once
// The file `user-model.json`: one `DiskState`, the records of every user by id.
//
//     auto state = qorva_user_model::read_disk_state(text);     // or "json: missing field `users` at …"
//     std::string bytes = qorva_user_model::write_disk_state(*state);
//
// Written pretty (two spaces, one member a line), records in field order, maps in key order,
// scores in the fewest digits that read back to the same 32-bit float, always with a fraction
// or an exponent ("1.0"); a score that is not finite is written as null (which the reader then
// refuses, so callers keep such a value out of the records). Other keys of the root and of a
// user's record are skipped on read and lost on the next write.

#include <qorva_user_model/backend.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace qorva_user_model {

struct DiskState {
    std::map<std::string, UserRecord> users;
    friend bool operator==(const DiskState&, const DiskState&) = default;
    static const qorva_json::Record<DiskState>& record();
};

/// Parses the whole text; the error is `Json` with the reader's message and position.
[[nodiscard]] std::expected<DiskState, UserModelError> read_disk_state(std::string_view text);

/// The file's bytes, with no line break after the closing brace.
[[nodiscard]] std::string write_disk_state(const DiskState& state);
/// The same bytes for these records, without a `DiskState` holding a copy of them; `expected`
/// is room reserved beforehand (the size of the last write, say).
[[nodiscard]] std::string write_users(const std::map<std::string, UserRecord>& users,
                                      std::size_t expected = 0);

/// `value` in the shortest form that reads back to the same float, with ".0" on integral
/// values ("0.25", "1.0", "1e-7" as "1e-7"); "null" when not finite.
[[nodiscard]] std::string format_score(float value);

} // namespace qorva_user_model
