#pragma once
// The record framework's Source over one parsed YAML document (yaml-cpp), so that front matter
// is read by the same record declarations and texts as every JSON and TOML record.
//
// Mappings hand out their keys in document order, repeats included (the record then reports
// "duplicate field"). Plain scalars are typed by the YAML 1.2 core schema (null, booleans,
// integers in decimal, octal "0o" and hexadecimal "0x", floats with ".inf" and ".nan"); quoted
// scalars and scalars tagged !!str are texts. Errors carry the line and column of the value
// they concern.

#include <qorva_json/source.hpp>

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvel_movu::frontmatter::detail {

// YAML::Node is a handle whose assignment writes into the node it refers to; the walk rebinds
// its handles with reset() only, so the document is never changed.
class YamlSource final : public qorva_json::Source {
public:
    explicit YamlSource(YAML::Node root);

    [[nodiscard]] qorva_json::Result<qorva_json::Kind> peek() override;
    [[nodiscard]] qorva_json::Status read_null() override;
    [[nodiscard]] qorva_json::Result<bool> read_bool() override;
    [[nodiscard]] qorva_json::Result<qorva_json::Number> read_number() override;
    [[nodiscard]] qorva_json::Result<std::string_view> read_string() override;
    [[nodiscard]] qorva_json::Status begin_object() override;
    [[nodiscard]] qorva_json::Result<std::optional<std::string_view>> next_key() override;
    [[nodiscard]] qorva_json::Status begin_array() override;
    [[nodiscard]] qorva_json::Result<bool> next_element() override;
    [[nodiscard]] qorva_json::Status skip() override;
    [[nodiscard]] qorva_json::Status capture(qorva_json::Value& out) override;
    [[nodiscard]] qorva_json::ReadError error(qorva_json::ReadError::Kind kind,
                                              std::string message) const override;
    void locate(qorva_json::ReadError& error) const override;

private:
    struct Frame {
        YAML::Node node;
        bool mapping = true;
        YAML::const_iterator next;
        YAML::const_iterator end;
    };

    [[nodiscard]] qorva_json::Status expect_pending() const;

    YAML::Node m_value;
    bool m_pending = true;
    std::vector<Frame> m_frames;
    std::string m_key;
};

} // namespace quorvel_movu::frontmatter::detail
