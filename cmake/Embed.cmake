# Turns a file into a C++ source that holds its bytes, so that a page can be
# edited as the HTML it is and still be served from the binary alone.
#   cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DNAME=identifier -DNAMESPACE=ns -P Embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# One line per 32 bytes keeps the source readable to a compiler's messages.
string(REGEX REPLACE "(('[^']+',){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
     "// Made from ${INPUT} at build time; do not edit.\n"
     "#include <cstddef>\n#include <string_view>\n"
     "namespace ${NAMESPACE} {\nnamespace {\nconstexpr char kBytes[${size} + 1] = {\n${bytes}'\\0'};\n}\n"
     "extern const std::string_view ${NAME};\n"
     "const std::string_view ${NAME}(kBytes, ${size});\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
