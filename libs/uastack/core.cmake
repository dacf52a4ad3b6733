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
    src/core/connection.cpp
)
target_include_directories(uastack_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(uastack_core PUBLIC runtime)

qv_add_tests(uastack_core_tests
    SOURCES
        tests/core/types_test.cpp
        tests/core/binary_test.cpp
        tests/core/transport_test.cpp
    LIBS uastack_core)
