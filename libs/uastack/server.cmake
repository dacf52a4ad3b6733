# uastack_server: address space with namespace 0, services, server runtime.
# Everything but the sockets; the connection fuzz target builds these again.
set(uastack_server_socket_free_sources
    src/server/ns0_table.cpp
    src/server/ns0.cpp
    src/server/address_space.cpp
    src/server/attribute_services.cpp
    src/server/server_state.cpp
    src/server/build_state.cpp
    src/server/connection_machine.cpp
    src/server/connection_slots.cpp
)
add_library(uastack_server
    ${uastack_server_socket_free_sources}
    src/server/connection.cpp
    src/server/server.cpp
)
target_include_directories(uastack_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/server)
target_link_libraries(uastack_server PUBLIC uastack_core runtime)

qv_add_tests(uastack_server_tests
    SOURCES
        tests/server/address_space_test.cpp
        tests/server/services_test.cpp
        tests/server/interop_test.cpp
        tests/server/robustness_test.cpp
        tests/server/connection_machine_test.cpp
        tests/server/connection_slots_test.cpp
        tests/server/peer_memory_test.cpp
    LIBS uastack_server qv_test_uastack)
if(TARGET uastack_server_tests)
    target_include_directories(uastack_server_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/server)
endif()

# The server's socket-free parts for the connection fuzz target (see core.cmake).
if(QV_BUILD_FUZZ)
    add_library(uastack_server_fuzz STATIC ${uastack_server_socket_free_sources})
    target_include_directories(uastack_server_fuzz PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src/server)
    target_link_libraries(uastack_server_fuzz PUBLIC uastack_codec_fuzz)
    add_executable(uastack_fuzz_server_connection fuzz/server_connection.cpp)
    target_link_libraries(uastack_fuzz_server_connection PRIVATE uastack_server_fuzz)
    target_compile_options(uastack_fuzz_server_connection PRIVATE -fsanitize=fuzzer)
    target_link_options(uastack_fuzz_server_connection PRIVATE -fsanitize=fuzzer)
    target_link_libraries(uastack_fuzz_make_corpus PRIVATE uastack_server_fuzz)
endif()
