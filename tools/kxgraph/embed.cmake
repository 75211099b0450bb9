# Writes the file IN as a C++ string constant kWeb_<ID> (with its size) into OUT.
file(READ ${IN} _content HEX)
string(LENGTH "${_content}" _hexlen)
math(EXPR _size "${_hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_content}")
file(WRITE ${OUT} "// Generated from ${IN}.\n#include <cstddef>\n"
  "extern const char kWeb_${ID}[] = {${_bytes} 0};\n"
  "extern const std::size_t kWeb_${ID}_size = ${_size};\n")
