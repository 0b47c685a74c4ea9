# What Windows shows of an executable: its icon, its version information (file
# properties, Task Manager, the unknown-publisher prompt) and the application
# manifest that sets how the system runs it. The checks and text helpers are
# kept apart from the targets so a test can run them through `cmake -P`
# (tests/programresources_check.cmake).

set(_patcher_resources_dir "${CMAKE_CURRENT_LIST_DIR}")

# The four 16-bit numbers of a VERSIONINFO from a CMake version ("1.0" -> "1,0,0,0").
function(patcher_version_quad version out)
    if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
        message(FATAL_ERROR "The project version must be one to four numbers separated by '.'; got '${version}'")
    endif()
    string(REPLACE "." ";" parts "${version}")
    list(LENGTH parts count)
    while(count LESS 4)
        list(APPEND parts 0)
        math(EXPR count "${count} + 1")
    endwhile()
    foreach(part IN LISTS parts)
        if(part GREATER 65535)
            message(FATAL_ERROR "A part of the project version is above 65535, which Windows cannot hold: '${version}'")
        endif()
    endforeach()
    string(REPLACE ";" "," quad "${parts}")
    set(${out} "${quad}" PARENT_SCOPE)
endfunction()

# A text setting as the body of a resource-compiler string: quotes doubled and
# backslashes escaped (both compilers read "\n" and the like as escapes). A line
# break or other control character has no place in a file property; it is
# refused, naming the setting.
function(patcher_rc_string setting text out)
    string(ASCII 1 first)
    string(ASCII 31 last)
    if(text MATCHES "[${first}-${last}]")
        message(FATAL_ERROR "${setting} must be one line of text without control characters; got '${text}'")
    endif()
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\"\"" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The icon setting: an existing Windows icon file (the ICO header: reserved 0,
# type 1, at least one image).
function(patcher_check_icon path)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
        message(FATAL_ERROR "PATCHER_ICON must be the absolute path of an .ico file; '${path}' is not a file")
    endif()
    file(READ "${path}" header LIMIT 6 HEX)
    if(NOT header MATCHES "^00000100" OR header MATCHES "^000001000000$")
        message(FATAL_ERROR "PATCHER_ICON '${path}' is not a Windows icon (.ico) file with at least one image")
    endif()
endfunction()

# Gives an executable target the launcher's icon, its version information and
# the manifest, on Windows; elsewhere it does nothing. description is the
# file's FileDescription.
function(patcher_add_program_resources target description)
    if(NOT WIN32)
        return()
    endif()
    patcher_version_quad("${PROJECT_VERSION}" RC_VERSION_QUAD)
    set(RC_VERSION "${PROJECT_VERSION}")
    patcher_rc_string(PATCHER_PUBLISHER "${PATCHER_PUBLISHER}" RC_COMPANY)
    patcher_rc_string(PATCHER_PRODUCT_NAME "${PATCHER_PRODUCT_NAME}" RC_PRODUCT)
    patcher_rc_string(PATCHER_COPYRIGHT "${PATCHER_COPYRIGHT_TEXT}" RC_COPYRIGHT)
    patcher_rc_string(description "${description}" RC_DESCRIPTION)
    set(RC_INTERNAL_NAME "${target}")
    set(RC_ORIGINAL_FILENAME "${target}${CMAKE_EXECUTABLE_SUFFIX}")
    set(manifest "${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest")
    configure_file("${_patcher_resources_dir}/program.manifest.in" "${manifest}" @ONLY)
    patcher_rc_string(manifest "${manifest}" RC_MANIFEST)
    patcher_rc_string(PATCHER_ICON "${PATCHER_ICON}" RC_ICON)
    set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc")
    configure_file("${_patcher_resources_dir}/program.rc.in" "${rc}" @ONLY)
    # The resource compiler's own dependency scan does not see the files the script names.
    set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${manifest};${PATCHER_ICON}")
    target_sources(${target} PRIVATE "${rc}")
    if(MSVC)
        # The manifest comes from the script alone; the linker would add a second one.
        target_link_options(${target} PRIVATE /MANIFEST:NO)
    endif()
endfunction()
