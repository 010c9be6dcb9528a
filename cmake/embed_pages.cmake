# Writes OUTPUT, a C++ fragment holding one constexpr byte array per .html
# file in INPUTS, named k_<file name without ".html"> and ending in a NUL that
# is not part of the text. src/pages/render_template.cpp includes it and checks
# the texts when it is compiled.
set(body "// Generated from src/pages/*.html by cmake/embed_pages.cmake; do not edit.\n")
foreach(input IN LISTS INPUTS)
  get_filename_component(name ${input} NAME_WE)
  file(READ ${input} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char k_${name}[] = {${bytes} 0};\n")
endforeach()
file(WRITE ${OUTPUT} "${body}")
