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
        "Icon=${APP_ID}" "Terminal=false" "StartupWMClass=${WM_CLASS}")
    if(NOT line IN_LIST entry)
        message(FATAL_ERROR "the menu entry lacks the line `${line}`")
    endif()
endforeach()
# Exactly one main category, or the menu lists the application once under each.
set(main_categories AudioVideo Audio Video Development Education Game Graphics Network Office
    Science Settings System Utility)
list(FILTER entry INCLUDE REGEX "^Categories=")
string(REGEX REPLACE "^Categories=" "" categories "${entry}")
set(mains "")
foreach(category IN LISTS categories)
    if(category IN_LIST main_categories)
        list(APPEND mains ${category})
    endif()
endforeach()
list(LENGTH mains main_count)
if(NOT main_count EQUAL 1)
    message(FATAL_ERROR "the menu entry needs exactly one main category, not `${mains}`")
endif()
find_program(DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
execute_process(
    COMMAND ${DESKTOP_FILE_VALIDATE} "${root}/share/applications/${APP_ID}.desktop"
    RESULT_VARIABLE status OUTPUT_VARIABLE validation ERROR_VARIABLE validation)
if(NOT status EQUAL 0 OR NOT validation STREQUAL "")
    message(FATAL_ERROR "desktop-file-validate finds fault with the menu entry:\n${validation}")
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
