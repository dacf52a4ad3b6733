# zq_opcua_types: the records crossing page and back end, and the JSON value reader every
# reader of page input shares.
add_library(zq_opcua_types
    src/types/data_types.cpp
    src/types/json_read.cpp
    src/types/node_id_text.cpp
    src/types/pki_dir.cpp
    src/types/types.cpp
    src/types/values.cpp)
target_include_directories(zq_opcua_types PUBLIC include)
target_link_libraries(zq_opcua_types PUBLIC runtime uastack_core nlohmann_json::nlohmann_json)

qv_add_tests(zq_opcua_types_tests
    SOURCES tests/types/json_read_test.cpp tests/types/types_test.cpp
    LIBS zq_opcua_types)
