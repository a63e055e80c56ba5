# Turns the page IN into a C++ source OUT defining its bytes, and the same
# page compressed with GZIP (-9, no name or time stamp, so that a build makes
# the same bytes every time) for the browsers that accept it.
function(hex_array path var)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  set(${var}_BYTES "${bytes}" PARENT_SCOPE)
  set(${var}_SIZE ${size} PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${GZIP} -9 -n -c ${IN} OUTPUT_FILE ${OUT}.gz RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(FATAL_ERROR "gzip ${IN}: ${gzipped}")
endif()
hex_array(${IN} PAGE)
hex_array(${OUT}.gz GZ)
file(WRITE ${OUT}.new
"// Generated from web/index.html; do not edit.\n#include <string_view>\n\nnamespace noctwake {\nnamespace {\nconstexpr unsigned char kPage[] = {\n${PAGE_BYTES}0x00};\nconstexpr unsigned char kPageGzip[] = {\n${GZ_BYTES}0x00};\n}  // namespace\n\nextern const std::string_view kPageBytes(reinterpret_cast<const char*>(kPage), ${PAGE_SIZE});\nextern const std::string_view kPageGzipBytes(reinterpret_cast<const char*>(kPageGzip), ${GZ_SIZE});\n\n}  // namespace noctwake\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
