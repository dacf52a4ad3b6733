# Writes a C++ source that holds a file's bytes as an array, returned as a span by FUNCTION in
# NAMESPACE. Run as a script: cmake -DINPUT= -DOUTPUT= -DNAMESPACE= -DFUNCTION= -P embed_bytes.cmake
foreach(setting INPUT OUTPUT NAMESPACE FUNCTION)
    if(NOT DEFINED ${setting})
        message(FATAL_ERROR "embed_bytes.cmake needs -D${setting}=...")
    endif()
endforeach()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
    message(FATAL_ERROR "${INPUT} is empty")
endif()
# Sixteen bytes a line.
set(bytes "")
math(EXPR last_line "(${hex_length} - 1) / 32")
foreach(line RANGE ${last_line})
    math(EXPR start "${line} * 32")
    string(SUBSTRING "${hex}" ${start} 32 chunk)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " chunk "${chunk}")
    string(STRIP "${chunk}" chunk)
    string(APPEND bytes "    ${chunk}\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.
#include <span>

namespace ${NAMESPACE} {

namespace {
constexpr unsigned char bytes[] = {
${bytes}};
}  // namespace

std::span<const unsigned char> ${FUNCTION}() { return bytes; }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
