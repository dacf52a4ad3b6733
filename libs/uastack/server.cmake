# uastack_server: address space with namespace 0, services, server runtime.
if(NOT TARGET uastack_core)
    return()
endif()
add_library(uastack_server
    src/server/ns0_table.cpp
    src/server/ns0.cpp
    src/server/address_space.cpp
    src/server/attribute_services.cpp
    src/server/server_state.cpp
)
target_include_directories(uastack_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/server)
target_link_libraries(uastack_server PUBLIC uastack_core runtime)
