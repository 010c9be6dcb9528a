# Writes OUTPUT, a C++ fragment holding one byte array per .html file in
# INPUTS, named k_<file name without ".html">, and kPageTexts, a table of
# {name, array, size}. src/pages/page_texts.cpp includes it.
set(body "// Generated from src/pages/*.html by cmake/embed_pages.cmake; do not edit.\n")
set(table "")
foreach(input IN LISTS INPUTS)
  get_filename_component(name ${input} NAME_WE)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "static const char k_${name}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", k_${name}, ${size}},\n")
endforeach()
string(APPEND body "static const EmbeddedPage kPageTexts[] = {\n${table}};\n")
file(WRITE ${OUTPUT} "${body}")
