#pragma once
// One browser operation, as the model writes it in the `op` member of a Browser call.
//
//     auto op = qorva_browser::read_browser_op(input.at("op"));   // expected<BrowserOp, string>
//     if (!op) return "browser: invalid op: " + op.error();        // "missing field `url`", ...
//     qorva_browser::kind_name(*op);                               // "navigate"
//     nlohmann::json body = qorva_browser::write_browser_op(*op);  // {"kind":"navigate",...}
//
// The reader takes the object form (`kind` anywhere among the members, other members skipped)
// and the positional array form (the kind, then the fields in declaration order), with the JSON
// reader's messages. The writer gives an object whose members stand in key order, every field
// present, an absent new_tab `url` as null.

#include <qorva_json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qorva_browser {

/// An element reference handed out by a snapshot ("e3"); passed to the helper unchanged.
using ElementRef = std::string;

enum class ReadMode : std::uint8_t { MainContent, Article, Raw };
enum class BrowserImageFormat : std::uint8_t { Png, Jpeg };

/// "main_content", "article", "raw".
[[nodiscard]] std::string_view read_mode_name(ReadMode mode);
/// "png", "jpeg".
[[nodiscard]] std::string_view image_format_name(BrowserImageFormat format);

struct ScreenshotOpts {
    bool full_page = true;
    BrowserImageFormat format = BrowserImageFormat::Png;
    friend bool operator==(const ScreenshotOpts&, const ScreenshotOpts&) = default;
};

namespace op {
struct Navigate {
    std::string url;
    bool wait_until_loaded = true;
    friend bool operator==(const Navigate&, const Navigate&) = default;
};
struct Snapshot {
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct Read {
    ReadMode mode = ReadMode::MainContent;
    friend bool operator==(const Read&, const Read&) = default;
};
struct Click {
    ElementRef target;
    friend bool operator==(const Click&, const Click&) = default;
};
struct Fill {
    ElementRef target;
    std::string text;
    friend bool operator==(const Fill&, const Fill&) = default;
};
struct Press {
    std::string key;
    friend bool operator==(const Press&, const Press&) = default;
};
struct Select {
    ElementRef target;
    std::string value;
    friend bool operator==(const Select&, const Select&) = default;
};
struct Upload {
    ElementRef target;
    std::string path;
    friend bool operator==(const Upload&, const Upload&) = default;
};
struct Download {
    std::string url;
    std::string dest_path;
    friend bool operator==(const Download&, const Download&) = default;
};
struct Screenshot {
    ScreenshotOpts opts;
    friend bool operator==(const Screenshot&, const Screenshot&) = default;
};
struct GetState {
    friend bool operator==(const GetState&, const GetState&) = default;
};
struct WaitFor {
    std::string selector;
    std::uint64_t timeout_ms = 0;
    friend bool operator==(const WaitFor&, const WaitFor&) = default;
};
struct NetworkLog {
    friend bool operator==(const NetworkLog&, const NetworkLog&) = default;
};
struct Console {
    friend bool operator==(const Console&, const Console&) = default;
};
struct NewTab {
    std::optional<std::string> url;
    friend bool operator==(const NewTab&, const NewTab&) = default;
};
struct CloseTab {
    friend bool operator==(const CloseTab&, const CloseTab&) = default;
};
struct Back {
    friend bool operator==(const Back&, const Back&) = default;
};
struct Forward {
    friend bool operator==(const Forward&, const Forward&) = default;
};
} // namespace op

/// The 18 kinds, in declaration order (the order of the unknown-kind message).
using BrowserOp = std::variant<op::Navigate, op::Snapshot, op::Read, op::Click, op::Fill, op::Press,
                               op::Select, op::Upload, op::Download, op::Screenshot, op::GetState,
                               op::WaitFor, op::NetworkLog, op::Console, op::NewTab, op::CloseTab,
                               op::Back, op::Forward>;

/// The `kind` name of the operation ("navigate", "network_log", ...).
[[nodiscard]] std::string_view kind_name(const BrowserOp& op);

/// Reads `value`; the error is the reader's message ("missing field `kind`", "invalid type:
/// null, expected internally tagged enum BrowserOp", ...).
[[nodiscard]] std::expected<BrowserOp, std::string> read_browser_op(const nlohmann::json& value);

/// The operation as a JSON object, members in key order, every field present.
[[nodiscard]] nlohmann::json write_browser_op(const BrowserOp& op);

} // namespace qorva_browser
