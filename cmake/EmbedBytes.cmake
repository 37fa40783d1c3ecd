# Shared by EmbedFiles.cmake and EmbedSite.cmake: a file's bytes as the body
# of a C++ string literal, every byte a hex escape (so no content can end
# the literal early), 64 bytes a line to keep the source readable in a diff.
function(tosk_escaped_bytes path out_escaped out_size)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n    \"" escaped "${escaped}")
  set(${out_escaped} "${escaped}" PARENT_SCOPE)
  set(${out_size} "${size}" PARENT_SCOPE)
endfunction()
