/*
 * Takes examples out of Markdown text so that tests can use what the documentation shows.
 * fenced_blocks() splits out the ``` blocks, from which doc_files() picks those naming a file and
 * doc_blocks() those of one language; doc_section() cuts out the text under one heading.
 */
#include <qorva_testkit/doc_examples.hpp>

#include <fstream>
#include <optional>
#include <sstream>

namespace qorva_testkit {

namespace {

struct Block {
    std::string info;
    std::string text;
};

// A line starting with ``` opens a block, or closes the open one, whatever follows the marks. A
// block still open at the end of the text is dropped.
std::vector<Block> fenced_blocks(const std::string& markdown) {
    std::vector<Block> blocks;
    std::istringstream in(markdown);
    std::optional<Block> open;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("```")) {
            if (open) {
                blocks.push_back(std::move(*open));
                open.reset();
            } else {
                open = Block{line.substr(3), {}};
            }
            continue;
        }
        if (open) open->text += line + "\n";
    }
    return blocks;
}

std::size_t heading_level(const std::string& line) {
    std::size_t level = 0;
    while (level < line.size() && line[level] == '#') ++level;
    // The marks must be followed by a space: "## Use" is level 2, "#include" is 0.
    return level > 0 && level < line.size() && line[level] == ' ' ? level : 0;
}

} // namespace

// A file that cannot be opened gives an empty string, not an error.
std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<DocFile> doc_files(const std::string& markdown) {
    std::vector<DocFile> files;
    for (auto& block : fenced_blocks(markdown)) {
        const auto at = block.info.find(" file=");
        if (at == std::string::npos) continue;
        // Skips the six characters of " file=": the info "cpp file=a.cpp" gives the name "a.cpp".
        files.push_back({block.info.substr(at + 6), std::move(block.text)});
    }
    return files;
}

std::vector<std::string> doc_blocks(const std::string& markdown, const std::string& language) {
    std::vector<std::string> out;
    // The whole info must match, so "cpp" does not find a block marked "cpp file=a.cpp".
    for (auto& block : fenced_blocks(markdown))
        if (block.info == language) out.push_back(std::move(block.text));
    return out;
}

std::string doc_section(const std::string& markdown, const std::string& heading) {
    const std::size_t level = heading_level(heading);
    std::istringstream in(markdown);
    std::string out;
    bool inside = false;
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("```")) fenced = !fenced;
        if (!fenced && !line.starts_with("```")) {
            const std::size_t here = heading_level(line);
            // A section keeps its deeper headings: "## Use" runs past "### More" and ends at the
            // next "##" or "#". Lines inside a fence are not tested, since a shell comment there
            // looks like a heading.
            if (inside && here > 0 && here <= level) break;
            if (!inside && line == heading) inside = true;
        }
        if (inside) out += line + "\n";
    }
    return out;
}

} // namespace qorva_testkit
