/*
 * Turns the embedded agent and skill documents into plugin records and hands them to the context's
 * surfaces. Each document is split into front matter and body, the front matter is read into typed
 * fields, and both go into one record; a failure at either step becomes a manifest error that
 * names the kind and the key. Registration walks a per-process cache holding a record or an error
 * for each document, so a bad document is reported on every registration, not just the first.
 */
#include <quorvel_movu/agents.hpp>

#include <quorvel_movu/documents.hpp>
#include <quorvel_movu/frontmatter.hpp>

#include <qorva_plugin_api/registry/surfaces.hpp>

#include <span>
#include <string>
#include <vector>

namespace quorvel_movu::agents {

namespace {

namespace api = qorva_plugin_api;
namespace fm = frontmatter;

constexpr std::string_view plugin = "quorvel-movu";

api::PluginApiError missing_block(std::string_view kind, std::string_view key) {
    return api::PluginApiError::manifest_schema(std::string(plugin) + ": " + std::string(kind) + " " +
                                                std::string(key) + " is missing YAML frontmatter block");
}

api::PluginApiError parse_error(std::string_view kind, std::string_view key, const std::string& error) {
    return api::PluginApiError::manifest_schema(std::string(plugin) + ": " + std::string(kind) + " " +
                                                std::string(key) + " frontmatter parse error: " + error);
}

} // namespace

std::expected<api::PluginAgent, api::PluginApiError> agent_from_document(std::string_view key,
                                                                         std::string_view document) {
    // `split` holds views into `document`, so the text must outlive this call; the record copies
    // what it keeps.
    const auto split = fm::split_front_matter(document);
    if (!split) return std::unexpected(missing_block("agent", key));
    auto front = fm::read_agent_frontmatter(split->front_matter);
    if (!front) return std::unexpected(parse_error("agent", key, front.error()));
    api::PluginAgent agent;
    // The key wins over the front matter's `name`, which must be present for the read to succeed
    // but is then dropped.
    agent.name = std::string(key);
    agent.description = std::move(front->description);
    agent.system_prompt = std::string(split->body);
    agent.allowed_tools = fm::allowed_tools_list(front->allowed_tools);
    agent.model = std::move(front->model);
    return agent;
}

std::expected<api::PluginSkill, api::PluginApiError> skill_from_document(std::string_view key,
                                                                         std::string_view document) {
    const auto split = fm::split_front_matter(document);
    if (!split) return std::unexpected(missing_block("skill", key));
    auto front = fm::read_skill_frontmatter(split->front_matter);
    if (!front) return std::unexpected(parse_error("skill", key, front.error()));
    api::PluginSkill skill;
    // Unlike an agent, a skill takes the front matter's `name` when there is one; the key is only
    // the fallback, though errors above still cite the key.
    skill.name = front->name ? std::move(*front->name) : std::string(key);
    skill.description = std::move(front->description);
    skill.allowed_tools = fm::allowed_tools_list(front->allowed_tools);
    skill.body = std::string(split->body);
    skill.when_to_use = std::move(front->when_to_use);
    skill.argument_hint = std::move(front->argument_hint);
    skill.model = std::move(front->model);
    skill.agent = std::move(front->agent);
    skill.hide_from_slash_command_tool = false;
    skill.user_invocable = true;
    return skill;
}

namespace {

// Keeps a failed read in its document's place, so registration meets errors in document order.
template <class Record> using ReadDocuments = std::vector<std::expected<Record, api::PluginApiError>>;

template <class Record, class Read>
ReadDocuments<Record> read_documents(std::span<const documents::EmbeddedDocument> entries, Read read) {
    ReadDocuments<Record> records;
    // A failure does not stop the reading; it is stored and surfaces only when registration
    // reaches it.
    for (const auto& entry : entries) records.push_back(read(entry.key, entry.text));
    return records;
}

// Each embedded document's record, read once per process: the documents are part of the
// program, so every engine build would read the same front matter again (a server builds one
// per session). The records are never changed; each registration takes copies.
const ReadDocuments<api::PluginAgent>& read_agents() {
    // A function-local static is initialised once even when several threads make the first call;
    // the others wait for it.
    static const auto records = read_documents<api::PluginAgent>(documents::embedded_agents(), agent_from_document);
    return records;
}

const ReadDocuments<api::PluginSkill>& read_skills() {
    static const auto records = read_documents<api::PluginSkill>(documents::embedded_skills(), skill_from_document);
    return records;
}

} // namespace

std::expected<void, api::PluginApiError> register_movu_agents(api::PluginContext& context) {
    // Checked before `read_agents()`, so a context without the surface costs no parsing.
    if (!context.agents) return std::unexpected(api::PluginApiError::host_misconfiguration(std::string(plugin), "agents"));
    for (const auto& agent : read_agents()) {
        // Earlier agents stay registered: if the second of three documents is bad, the first is
        // already in, the second's error is returned and the third is not tried.
        if (!agent) return std::unexpected(agent.error());
        if (auto done = api::register_agent(*context.agents, *agent); !done) return done;
    }
    return {};
}

std::expected<void, api::PluginApiError> register_movu_skills(api::PluginContext& context) {
    if (!context.skills) return std::unexpected(api::PluginApiError::host_misconfiguration(std::string(plugin), "skills"));
    for (const auto& skill : read_skills()) {
        if (!skill) return std::unexpected(skill.error());
        // A refusal is passed on unchanged and ends the loop, with the skills before it left
        // registered.
        if (auto done = api::register_skill(*context.skills, *skill); !done) return done;
    }
    return {};
}

} // namespace quorvel_movu::agents
