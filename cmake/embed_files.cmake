# Writes OUTPUT, a C++ source holding each of FILES ("name=path|…") as bytes, found by name
# through embeddedFile() (service/embedded.h). Run at build time, again whenever a file changes.
string(REPLACE "|" ";" FILES "${FILES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(pair IN LISTS FILES)
  string(FIND "${pair}" "=" split)
  string(SUBSTRING "${pair}" 0 ${split} name)
  math(EXPR from "${split} + 1")
  string(SUBSTRING "${pair}" ${from} -1 path)
  file(READ "${path}" bytes HEX)
  string(LENGTH "${bytes}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  string(APPEND arrays "const unsigned char FILE_${index}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${name}\", FILE_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by cmake/embed_files.cmake: do not edit.
#include \"embedded.h\"

#include <cstring>

namespace {
${arrays}
struct Entry {
    const char *name;
    const unsigned char *bytes;
    size_t size;
};
const Entry ENTRIES[] = {
${entries}};
}  // namespace

std::string_view embeddedFile(std::string_view name) {
    for (const Entry &e : ENTRIES)
        if (name == e.name) return {(const char *)e.bytes, e.size};
    return {};
}
")
# Unchanged output keeps its time, so nothing that includes it is rebuilt.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
