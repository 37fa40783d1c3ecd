# Run as a script (cmake -P): writes OUT, a C++ source holding the files of
# DIR named in FILES (relative paths, ";"-separated as ","), as the table
# `${NAMESPACE}::site_files` sorted by path, each with its SHA-256 digest.
# No time stamp: the same files always give the same source.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/EmbedBytes.cmake")
string(REPLACE "," ";" files "${FILES}")
list(SORT files)
list(LENGTH files count)
set(out "// Generated from the files it names; edit those, not this.\n#include \"tosk_daemon/http/assets.h\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n")
set(rows "")
set(i 0)
foreach(rel IN LISTS files)
  tosk_escaped_bytes("${DIR}/${rel}" escaped size)
  file(SHA256 "${DIR}/${rel}" digest)
  string(APPEND out "constexpr char file_${i}[] =\n    \"${escaped}\";\n")
  string(APPEND rows "    SiteFile{\"${rel}\", {file_${i}, ${size}}, \"${digest}\"},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND out "}  // namespace\n\nconst std::array<SiteFile, ${count}> site_files{{\n${rows}}};\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.new" "${out}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
