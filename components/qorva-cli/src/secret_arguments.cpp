#include <cstring>
#include <qorva_cli/secret_arguments.hpp>
#include <string_view>

namespace qorva_cli {

namespace {

void blank(char* text) {
    std::memset(text, 'x', std::strlen(text));
}

} // namespace

void hide_secret_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        char* word = argv[i];
        if (word == nullptr) continue;
        const std::string_view text = word;
        if (text == "--") return;
        if (text == "-k" || text == "--api-key") {
            if (i + 1 < argc && argv[i + 1] != nullptr) blank(argv[++i]);
        } else if (text.starts_with("--api-key=")) {
            blank(word + std::strlen("--api-key="));
        } else if (text.size() > 2 && text.starts_with("-k")) {
            blank(word + 2);
        }
    }
}

} // namespace qorva_cli
