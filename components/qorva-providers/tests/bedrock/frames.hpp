#pragma once
// AWS event-stream messages for the Bedrock tests, written independently of the library's
// encoder.

#include <qorva_base/base64.hpp>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bedrock_frames {

inline void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

inline std::uint32_t crc(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// One message, written here independently of the library's encoder: string headers (type 7),
// CRC-32 of the prelude and of everything before the message CRC.
inline std::string frame(const std::vector<std::pair<std::string, std::string>>& headers,
                  std::string_view payload) {
    std::string block;
    for (const auto& [name, value] : headers) {
        block.push_back(static_cast<char>(name.size()));
        block += name;
        block.push_back(7);
        block.push_back(static_cast<char>(value.size() >> 8));
        block.push_back(static_cast<char>(value.size() & 0xFF));
        block += value;
    }
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(16 + block.size() + payload.size()));
    put_u32(out, static_cast<std::uint32_t>(block.size()));
    put_u32(out, crc(out));
    out += block;
    out += payload;
    put_u32(out, crc(out));
    return out;
}

inline std::string event_frame(std::string_view event_json) {
    return frame({{":event-type", "chunk"}, {":content-type", "application/json"}, {":message-type", "event"}},
                 R"({"bytes":")" + qorva_base::base64_encode(event_json) + R"(","p":"abc"})");
}

} // namespace bedrock_frames
