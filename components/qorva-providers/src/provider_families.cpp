/*
 * Fills a table of constructors with one lambda per provider family, so that code holding the
 * table can build a provider from its arguments. The arguments are taken by value and moved on.
 */
#include <qorva_providers/provider_families.hpp>

#include <qorva_providers/openai/azure.hpp>
#include <qorva_providers/cohere/provider.hpp>
#include <qorva_providers/gemini/provider.hpp>
#include <qorva_providers/openai/presets.hpp>
#include <qorva_providers/vertex/provider.hpp>

#include <utility>

namespace qorva_providers {

void add_provider_families(ProviderConstructors& table) {
    table.openai_compatible = [](OpenAiCompatibleArgs args) {
        return openai::make_openai_compatible_provider(std::move(args));
    };
    // The return type is spelled out because make_shared alone would yield a pointer to the
    // concrete class.
    table.azure = [](AzureArgs args) -> std::shared_ptr<LlmProvider> {
        return std::make_shared<azure_openai::AzureOpenAIProvider>(std::move(args));
    };
    table.gemini = [](GeminiArgs args) -> std::shared_ptr<LlmProvider> {
        return std::make_shared<gemini::GeminiProvider>(std::move(args));
    };
    table.vertex = [](VertexArgs args) { return vertex::make_vertex_provider(std::move(args)); };
    table.cohere = [](CohereArgs args) { return cohere::make_cohere_provider(std::move(args)); };
}

} // namespace qorva_providers
