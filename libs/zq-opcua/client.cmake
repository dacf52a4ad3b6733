# zq_opcua_client: the OPC UA client connector (conversions, connection, browse, reads, writes).
add_library(zq_opcua_client
    src/opcua_client/text.cpp
    src/opcua_client/conversions.cpp
    src/opcua_client/opcua_client.cpp
    src/client/client.cpp)
target_include_directories(zq_opcua_client PUBLIC include PRIVATE src/opcua_client)
target_link_libraries(zq_opcua_client
    PUBLIC zq_opcua_types zq_protocol uastack_client uastack_core runtime
        nlohmann_json::nlohmann_json)

qv_add_tests(zq_opcua_client_tests
    SOURCES
        tests/opcua_client/conversions_test.cpp
    LIBS zq_opcua_client)
if(TARGET zq_opcua_client_tests)
    target_include_directories(zq_opcua_client_tests PRIVATE src/opcua_client)
endif()

# Against live servers: the node-opcua test server (tests/interop/connector) and our own stack's.
qv_add_tests(zq_opcua_client_interop_tests
    SOURCES
        tests/opcua_client/node_opcua_test.cpp
        tests/opcua_client/own_server_test.cpp
    LIBS zq_opcua_client uastack_server qv_test_support)
if(TARGET zq_opcua_client_interop_tests)
    target_include_directories(zq_opcua_client_interop_tests PRIVATE src/opcua_client)
endif()
