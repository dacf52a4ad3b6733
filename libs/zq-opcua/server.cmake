# zq_opcua_server: value store, built-in OPC UA server and device simulation.
add_library(zq_opcua_server
    src/store/store.cpp
    src/server/node_ids.cpp
    src/server/conversions.cpp
    src/server/server.cpp
    src/simulator/profile.cpp
    src/simulator/simulator.cpp)
target_include_directories(zq_opcua_server PUBLIC include)
target_link_libraries(zq_opcua_server
    PUBLIC zq_opcua_types uastack_server runtime nlohmann_json::nlohmann_json)

qv_add_tests(zq_opcua_server_tests
    SOURCES
        tests/store/store_test.cpp
        tests/server/node_ids_test.cpp
        tests/server/conversions_test.cpp
        tests/server/server_test.cpp
        tests/simulator/profile_test.cpp
        tests/simulator/simulator_test.cpp
    LIBS zq_opcua_server zq_opcua_client qv_test_support qv_test_pool_end)
