#pragma once
// The five meeting tools (`meet_join`, `meet_status`, `meet_transcript`, `meet_leave`,
// `meet_say`) in front of one shared `MeetBackend`. The tools check and normalise the model's
// input, call exactly one backend operation and write a compact JSON result; the meeting itself
// (joined or not, its captions, its speech queue) lives behind the backend.
//
//     auto backend = std::make_shared<MyMeetBackend>();
//     qorva_tools::MeetJoinTool join(backend, qorva_tools::BackendState::Configured);
//     join.execute({{"url", "https://meet.google.com/abc-defg-hij"}, {"node", "lab"}});
//     // {"meetingId":"abc-defg-hij","node":"lab","success":true}
//
// A call may name a node (the machine that runs the meeting bot); it reaches the backend as is
// and is echoed in the result, success or backend failure alike.

#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools {

/// The failure of every meeting backend operation.
class MeetError {
public:
    enum class Kind { NotConfigured, NoActiveSession, RealtimeRequired, DependencyMissing, Other };

    MeetError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}
    [[nodiscard]] static MeetError not_configured(std::string detail) {
        return {Kind::NotConfigured, std::move(detail)};
    }
    [[nodiscard]] static MeetError other(std::string detail) { return {Kind::Other, std::move(detail)}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& detail() const { return m_detail; }
    /// "google_meet backend is not configured: …", "no active google_meet session: …",
    /// "realtime mode required for meet_say: …", "google_meet dependency missing: …" or
    /// "google_meet error: …", the detail unchanged after the prefix.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const MeetError&, const MeetError&) = default;

private:
    Kind m_kind;
    std::string m_detail;
};

enum class MeetMode { Transcribe, Realtime };

struct MeetJoinRequest {
    std::string url;          ///< the link, trimmed
    std::string meeting_code; ///< e.g. "abc-defg-hij"
    std::string guest_name;   ///< "Quorvel Agent" unless given
    std::optional<std::string> duration = std::nullopt;
    std::optional<std::string> node = std::nullopt;
    bool realtime = false;
    bool headed = false;
    friend bool operator==(const MeetJoinRequest&, const MeetJoinRequest&) = default;
};

struct MeetJoinOutcome {
    std::string meeting_id;
    std::optional<std::string> transcript_path;
    std::optional<std::uint32_t> bot_pid;
};

struct MeetStatus {
    bool alive = false;
    bool in_meeting = false;
    std::uint64_t transcript_lines = 0;
    std::optional<double> last_caption_at;
    std::optional<std::string> message;
};

struct CaptionLine {
    std::string speaker;
    std::string text;
    std::optional<double> t_seconds;
    friend bool operator==(const CaptionLine&, const CaptionLine&) = default;
};

struct MeetTranscript {
    std::vector<CaptionLine> lines;
    std::uint64_t total_lines = 0;
};

struct MeetLeaveOutcome {
    std::string meeting_id;
    std::string reason;
    std::optional<std::string> transcript_path;
};

/// The meeting service behind the tools; shared by all five, called from any thread at once.
/// Each operation blocks until it is answered, failed or `cancel` fires.
class MeetBackend {
public:
    virtual ~MeetBackend() = default;
    [[nodiscard]] virtual std::expected<MeetJoinOutcome, MeetError>
    join_meeting(const MeetJoinRequest& request, const qorva_runtime::CancelToken& cancel) const = 0;
    [[nodiscard]] virtual std::expected<MeetStatus, MeetError>
    meeting_status(const std::optional<std::string>& node,
                   const qorva_runtime::CancelToken& cancel) const = 0;
    [[nodiscard]] virtual std::expected<MeetTranscript, MeetError>
    meeting_transcript(const std::optional<std::string>& node, std::optional<std::uint32_t> last,
                       const qorva_runtime::CancelToken& cancel) const = 0;
    [[nodiscard]] virtual std::expected<MeetLeaveOutcome, MeetError>
    leave_meeting(const std::optional<std::string>& node,
                  const qorva_runtime::CancelToken& cancel) const = 0;
    /// The number of utterances queued.
    [[nodiscard]] virtual std::expected<std::uint32_t, MeetError>
    say_in_meeting(std::string_view text, const std::optional<std::string>& node,
                   const qorva_runtime::CancelToken& cancel) const = 0;
};

using SharedMeetBackend = std::shared_ptr<const MeetBackend>;

/// The meeting code of a link: the whole trimmed text must be "https://meet.google.com/", three
/// groups of three or four lower-case ASCII letters joined by "-", and optionally "?" with no
/// "#" or white space after it.
[[nodiscard]] std::optional<std::string> extract_meeting_code(std::string_view link);

/// "transcribe" or "realtime" after trimming and ASCII lower-casing; else the error
/// "mode must be 'transcribe' or 'realtime' (got …)".
[[nodiscard]] std::expected<MeetMode, std::string> parse_meet_mode(std::string_view text);

/// An object gains "success": true; any other value becomes {"data": value, "success": true}.
[[nodiscard]] ToolOutput meet_success_output(nlohmann::json value);
[[nodiscard]] std::string meet_error_text(const MeetError& error);
/// {"error": text, "node": node (when given), "success": false}, marked as an error.
[[nodiscard]] ToolOutput meet_error_output(std::string_view text, const std::optional<std::string>& node);

/// What the five tools share: the backend handle.
class MeetTool : public CatalogTool {
public:
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const final;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const final;

protected:
    MeetTool(ToolKind kind, SharedMeetBackend backend, BackendState state)
        : CatalogTool(kind, state), m_backend(std::move(backend)) {}
    [[nodiscard]] const MeetBackend& backend() const { return *m_backend; }
    [[nodiscard]] virtual ToolOutput run(const nlohmann::json& input,
                                         const qorva_runtime::CancelToken& cancel) const = 0;

private:
    SharedMeetBackend m_backend;
};

class MeetJoinTool final : public MeetTool {
public:
    MeetJoinTool(SharedMeetBackend backend, BackendState state)
        : MeetTool(ToolKind::MeetJoin, std::move(backend), state) {}
    [[nodiscard]] nlohmann::json input_schema() const override;
    /// "meet_join: url=… mode=…".
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const override;
};

class MeetStatusTool final : public MeetTool {
public:
    MeetStatusTool(SharedMeetBackend backend, BackendState state)
        : MeetTool(ToolKind::MeetStatus, std::move(backend), state) {}
    [[nodiscard]] nlohmann::json input_schema() const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const override;
};

class MeetTranscriptTool final : public MeetTool {
public:
    MeetTranscriptTool(SharedMeetBackend backend, BackendState state)
        : MeetTool(ToolKind::MeetTranscript, std::move(backend), state) {}
    [[nodiscard]] nlohmann::json input_schema() const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const override;
};

class MeetLeaveTool final : public MeetTool {
public:
    MeetLeaveTool(SharedMeetBackend backend, BackendState state)
        : MeetTool(ToolKind::MeetLeave, std::move(backend), state) {}
    [[nodiscard]] nlohmann::json input_schema() const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const override;
};

class MeetSayTool final : public MeetTool {
public:
    MeetSayTool(SharedMeetBackend backend, BackendState state)
        : MeetTool(ToolKind::MeetSay, std::move(backend), state) {}
    [[nodiscard]] nlohmann::json input_schema() const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const override;
};

} // namespace qorva_tools
