# Script mode: embeds the page bridge into a C++ source as one raw string literal.
#   cmake -DIN=bridge.js -DOUT=bridge_script.cpp -P embed.cmake
file(READ "${IN}" js)
string(FIND "${js}" ")zqbridge\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the literal's end marker")
endif()
file(WRITE "${OUT}.tmp"
     "// Generated from bridge/bridge.js at build time; do not edit.\n"
     "#include \"zq/platform/page_bridge.h\"\n\n"
     "namespace zq::platform {\n\n"
     "std::string_view bridge_source() {\n  return R\"zqbridge(${js})zqbridge\";\n}\n\n"
     "}  // namespace zq::platform\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
