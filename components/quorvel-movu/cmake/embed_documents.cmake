# Writes a C++ source holding the companion framework's Markdown documents as byte arrays.
#
#   cmake -DOUTPUT=<file.cpp> -DASSETS=<assets dir> -DAGENTS=<keys> -DSKILLS=<keys> -P embed_documents.cmake
#
# AGENTS and SKILLS are ","-separated keys; each names assets/agents/<key>.md or
# assets/skills/<key>.md, in table order. The two rule documents are fixed.

function(movu_bytes path var)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(${var} "${bytes}" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" AGENTS "${AGENTS}")
string(REPLACE "," ";" SKILLS "${SKILLS}")

set(out "// Generated at build time from components/quorvel-movu/assets; edit the documents there.\n")
string(APPEND out "#include \"embedded.hpp\"\n\nnamespace quorvel_movu::documents::detail {\n\nnamespace {\n")

set(index 0)
set(agent_entries "")
foreach(key IN LISTS AGENTS)
  movu_bytes("${ASSETS}/agents/${key}.md" bytes)
  string(APPEND out "constexpr char agent_${index}[] = {${bytes}'\\0'};\n")
  string(APPEND agent_entries "    {\"${key}\", {agent_${index}, sizeof agent_${index} - 1}},\n")
  math(EXPR index "${index} + 1")
endforeach()
list(LENGTH AGENTS agent_count)

set(index 0)
set(skill_entries "")
foreach(key IN LISTS SKILLS)
  movu_bytes("${ASSETS}/skills/${key}.md" bytes)
  string(APPEND out "constexpr char skill_${index}[] = {${bytes}'\\0'};\n")
  string(APPEND skill_entries "    {\"${key}\", {skill_${index}, sizeof skill_${index} - 1}},\n")
  math(EXPR index "${index} + 1")
endforeach()
list(LENGTH SKILLS skill_count)

movu_bytes("${ASSETS}/rules/MOVU-CLAUDE.md" bytes)
string(APPEND out "constexpr char rule_0[] = {${bytes}'\\0'};\n")
movu_bytes("${ASSETS}/rules/universal/movu-rules.md" bytes)
string(APPEND out "constexpr char rule_1[] = {${bytes}'\\0'};\n")

string(APPEND out "\n} // namespace\n\n")
string(APPEND out "const std::array<EmbeddedDocument, ${agent_count}> agents = {{\n${agent_entries}}};\n\n")
string(APPEND out "const std::array<EmbeddedDocument, ${skill_count}> skills = {{\n${skill_entries}}};\n\n")
string(APPEND out "const std::array<EmbeddedRule, 2> rules = {{\n")
string(APPEND out "    {\"MOVU-CLAUDE.md\", {rule_0, sizeof rule_0 - 1}, true},\n")
string(APPEND out "    {\"universal/movu-rules.md\", {rule_1, sizeof rule_1 - 1}, false},\n}};\n\n")
string(APPEND out "} // namespace quorvel_movu::documents::detail\n")

# Rewritten only when it changes, so that an unchanged document recompiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL out)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${out}")
