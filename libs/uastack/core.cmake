# uastack_core: built-in types, binary encoding, service messages, UA TCP and the secure channel.
add_library(uastack_core
    src/core/types.cpp
    src/core/status_code_table.cpp
    src/core/binary.cpp
    src/core/messages.cpp
    src/core/message_codec.cpp
    src/core/ua_tcp.cpp
    src/core/chunking.cpp
    src/core/secure_channel.cpp
    src/core/endpoint_url.cpp
    src/core/connection.cpp
    src/core/own_clients.cpp
)
target_include_directories(uastack_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(uastack_core PUBLIC runtime)

qv_add_tests(uastack_core_tests
    SOURCES
        tests/core/types_test.cpp
        tests/core/binary_test.cpp
        tests/core/endpoint_url_test.cpp
        tests/core/transport_test.cpp
        tests/core/interop_test.cpp
    LIBS uastack_core qv_test_support)

# libFuzzer targets (clang only); tools/fuzz.sh builds and runs them over fuzz/corpus/.
# They use the codec, chunk and secure channel layers (and, in server.cmake, the server's
# socket-free parts), built again with coverage instrumentation (clang 14 cannot build the
# coroutine code of the sockets with the sanitizers).
if(QV_BUILD_FUZZ)
    add_library(uastack_codec_fuzz STATIC
        src/core/types.cpp
        src/core/status_code_table.cpp
        src/core/binary.cpp
        src/core/messages.cpp
        src/core/message_codec.cpp
        src/core/ua_tcp.cpp
        src/core/chunking.cpp
        src/core/secure_channel.cpp
    )
    target_include_directories(uastack_codec_fuzz PUBLIC
        ${CMAKE_CURRENT_SOURCE_DIR}/include
        $<TARGET_PROPERTY:runtime,INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(uastack_codec_fuzz PUBLIC -fsanitize=fuzzer-no-link)
    foreach(fuzz_target message_decoder chunk_assembler)
        add_executable(uastack_fuzz_${fuzz_target} fuzz/${fuzz_target}.cpp)
        target_link_libraries(uastack_fuzz_${fuzz_target} PRIVATE uastack_codec_fuzz)
        target_compile_options(uastack_fuzz_${fuzz_target} PRIVATE -fsanitize=fuzzer)
        target_link_options(uastack_fuzz_${fuzz_target} PRIVATE -fsanitize=fuzzer)
    endforeach()
    add_executable(uastack_fuzz_make_corpus fuzz/make_corpus.cpp)
    target_link_libraries(uastack_fuzz_make_corpus PRIVATE uastack_codec_fuzz)
    target_link_options(uastack_fuzz_make_corpus PRIVATE -fsanitize=fuzzer-no-link)
endif()
