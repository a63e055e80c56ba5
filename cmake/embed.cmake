# Turns the file IN into a C++ source OUT defining the page's bytes.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.new
"// Generated from web/index.html; do not edit.\n#include <string_view>\n\nnamespace noctwake {\nnamespace {\nconstexpr unsigned char kPage[] = {\n${bytes}0x00};\n}  // namespace\n\nextern const std::string_view kPageBytes(reinterpret_cast<const char*>(kPage), ${size});\n\n}  // namespace noctwake\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
