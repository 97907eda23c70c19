#pragma once
// A fast reader for the one payload shape that makes up most of an Anthropic answer:
//
//     {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}}
//
// It validates the whole payload as JSON while it walks it, keeps only the members of "delta"
// that the decoder reads, and gives up (nothing) on anything it does not handle itself: the
// caller then parses the payload the ordinary way, which also words any error. Repeated keys
// behave as in the ordinary reader: the later member wins.

#include <optional>
#include <string>
#include <string_view>

namespace qorva_providers::anthropic_shared::detail {

enum class DeltaKind {
    None,      ///< nothing to do: no delta object, no usable type, or a missing value
    Text,      ///< "text_delta" with a string "text"
    Thinking,  ///< "thinking_delta" with a string "thinking"
    InputJson, ///< "input_json_delta" with a string "partial_json"
    Signature, ///< "signature_delta" with a string "signature"
};

struct ScannedDelta {
    DeltaKind kind = DeltaKind::None;
    std::string value;
};

/// Whether the payload's strings still need a UTF-8 check: a payload taken from the SSE decoder
/// is valid UTF-8 already.
enum class Utf8Check { Check, AlreadyValid };

/// The delta of a content_block_delta payload; nothing when the payload must be read the
/// ordinary way (not JSON, an object this reader does not handle, ...).
[[nodiscard]] std::optional<ScannedDelta>
scan_content_block_delta(std::string_view payload, Utf8Check check = Utf8Check::Check);

} // namespace qorva_providers::anthropic_shared::detail
