# qv_write_update_settings(<output.cpp>)
# Checks QV_UPDATE_ENDPOINT, QV_UPDATE_PUBKEY and QV_UPDATE_CA_FILE and writes the one source
# that holds them. Works at configure time and in script mode (cmake -P), so that a test build
# with other values regenerates and recompiles this file only.
set(QV_UPDATE_SETTINGS_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../apps/quorvane/backend/app/update_settings.cpp.in)

function(qv_write_update_settings output)
    if(NOT QV_UPDATE_ENDPOINT STREQUAL "" AND NOT QV_UPDATE_ENDPOINT MATCHES "^https://[^\"\\\\]+$")
        message(FATAL_ERROR "QV_UPDATE_ENDPOINT must be an https URL or empty, not `${QV_UPDATE_ENDPOINT}`")
    endif()
    string(LENGTH "${QV_UPDATE_PUBKEY}" key_length)
    if(NOT QV_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$" OR NOT key_length EQUAL 152)
        message(FATAL_ERROR "QV_UPDATE_PUBKEY must be the Base64 of a minisign public key file "
                            "(152 characters; `base64 -w0 key.pub`)")
    endif()
    if(QV_UPDATE_CA_FILE MATCHES "[\"\\\\]")
        message(FATAL_ERROR "QV_UPDATE_CA_FILE must be a plain path")
    endif()
    configure_file(${QV_UPDATE_SETTINGS_TEMPLATE} ${output} @ONLY)
endfunction()

# Script mode: cmake -DSETTINGS=<file with set() lines> -DOUTPUT=<file.cpp> -P update_settings.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    include(${SETTINGS})
    qv_write_update_settings(${OUTPUT})
endif()
