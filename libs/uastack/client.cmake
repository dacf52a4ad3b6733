# uastack_client: sessions and service calls on top of the stack core.
find_package(OpenSSL 3 REQUIRED)

add_library(uastack_client
    src/client/settings.cpp
    src/client/certificate_store.cpp
    src/client/user_token_crypto.cpp
    src/client/identity_token.cpp
    src/client/session_core.cpp
    src/client/session.cpp
    src/client/client.cpp
)
target_include_directories(uastack_client PUBLIC include PRIVATE src/client)
target_link_libraries(uastack_client PUBLIC runtime PRIVATE OpenSSL::Crypto)
target_link_libraries(uastack_client PUBLIC uastack_core)

qv_add_tests(uastack_client_tests
    SOURCES
        tests/client/settings_test.cpp
        tests/client/user_token_crypto_test.cpp
        tests/client/session_test.cpp
        tests/client/interop_test.cpp
    LIBS uastack_client uastack_server OpenSSL::Crypto qv_test_support)
if(TARGET uastack_client_tests)
    target_include_directories(uastack_client_tests PRIVATE src/client)
endif()
