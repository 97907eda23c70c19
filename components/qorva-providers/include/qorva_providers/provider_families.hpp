#pragma once
// The constructors of the OpenAI-compatible (with the thirteen presets and the catalog
// vendors), Azure OpenAI, Gemini, Vertex AI and Cohere families, for the factory's table.
//
//     ProviderConstructors table;
//     qorva_providers::add_provider_families(table);   // fills all but `bedrock`

#include <qorva_providers/factory.hpp>

namespace qorva_providers {

/// Sets `openai_compatible`, `azure`, `gemini`, `vertex` and `cohere` of `table` to the real
/// constructors; the other members are left as they are.
void add_provider_families(ProviderConstructors& table);

} // namespace qorva_providers
