# uastack_server: address space with namespace 0, services, server runtime.
if(NOT TARGET uastack_core)
    return()
endif()
add_library(uastack_server
    src/server/ns0_table.cpp
)
target_include_directories(uastack_server PUBLIC include PRIVATE src/server)
target_link_libraries(uastack_server PUBLIC uastack_core runtime)
