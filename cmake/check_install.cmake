# Runs `cmake --install BUILD_DIR --prefix /usr` into the folder STAGE (as DESTDIR) and checks
# that the executable, the menu entry and the hicolor icons are where a desktop looks for them.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${STAGE}")
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE}
            ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${status}):\n${output}")
endif()

set(root "${STAGE}/usr")
set(missing "")
foreach(file IN ITEMS bin/quorvane share/applications/${APP_ID}.desktop
        share/icons/hicolor/32x32/apps/${APP_ID}.png
        share/icons/hicolor/128x128/apps/${APP_ID}.png
        share/icons/hicolor/256x256/apps/${APP_ID}.png)
    if(NOT EXISTS "${root}/${file}")
        list(APPEND missing ${file})
    endif()
endforeach()
if(missing)
    message(FATAL_ERROR "not installed: ${missing}\n${output}")
endif()
file(GET_RUNTIME_DEPENDENCIES EXECUTABLES "${root}/bin/quorvane" RESOLVED_DEPENDENCIES_VAR libs
    UNRESOLVED_DEPENDENCIES_VAR unresolved)
if(unresolved)
    message(FATAL_ERROR "bin/quorvane needs libraries that are not found: ${unresolved}")
endif()

file(STRINGS "${root}/share/applications/${APP_ID}.desktop" entry)
foreach(line IN ITEMS "[Desktop Entry]" "Type=Application" "Name=Quorvane" "Exec=quorvane"
        "Icon=${APP_ID}" "Terminal=false")
    if(NOT line IN_LIST entry)
        message(FATAL_ERROR "the menu entry lacks the line `${line}`")
    endif()
endforeach()
if(NOT entry MATCHES "Categories=[^;]+;")
    message(FATAL_ERROR "the menu entry names no category")
endif()

# Each icon has the size its folder promises (PNG width and height at bytes 16..23).
foreach(size IN ITEMS 32 128 256)
    file(READ "${root}/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png" header
        OFFSET 16 LIMIT 8 HEX)
    math(EXPR expected "${size}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${expected}" 2 -1 expected)
    string(LENGTH "${expected}" digits)
    math(EXPR pad "8 - ${digits}")
    string(REPEAT "0" ${pad} zeros)
    set(expected "${zeros}${expected}")
    if(NOT header STREQUAL "${expected}${expected}")
        message(FATAL_ERROR "the ${size}x${size} icon is not ${size} by ${size} (header ${header})")
    endif()
endforeach()
file(REMOVE_RECURSE "${STAGE}")
message(STATUS "installed layout is complete")
