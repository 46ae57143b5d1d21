# Writes INPUT's bytes as a C++ array `k_tracer_image` into OUTPUT, so the
# program carries the tracer library in itself.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from the tracer library at build time.\n"
  "#include <cstddef>\n"
  "namespace vortan::platform {\n"
  "extern const unsigned char k_tracer_image[];\n"
  "extern const std::size_t k_tracer_image_size;\n"
  "alignas(16) const unsigned char k_tracer_image[] = {\n${bytes}\n};\n"
  "const std::size_t k_tracer_image_size = ${size};\n"
  "}  // namespace vortan::platform\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
