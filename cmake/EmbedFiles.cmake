# Run as a script (cmake -P): writes OUT, a C++ source that holds each file of
# FILES byte for byte as `const std::string_view <symbol>` in NAMESPACE. FILES
# is a list of "symbol=path" pairs. Every byte is a hex escape, so no content
# can end a literal early, and the source needs only <string_view>.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/EmbedBytes.cmake")
set(out "// Generated from the files it names; edit those, not this.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
string(REPLACE "," ";" pairs "${FILES}")
foreach(pair IN LISTS pairs)
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} symbol)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${pair}" ${from} -1 path)
  tosk_escaped_bytes("${path}" escaped size)
  string(APPEND out "\nnamespace {\nconstexpr char ${symbol}_bytes[] =\n    \"${escaped}\";\n}  // namespace\n")
  string(APPEND out "extern const std::string_view ${symbol}{${symbol}_bytes, ${size}};\n")
  string(APPEND out "static_assert(sizeof ${symbol}_bytes == ${size} + 1);\n")
endforeach()
string(APPEND out "\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.new" "${out}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
