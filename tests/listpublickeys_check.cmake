# The configure-time check of PATCHER_LIST_PUBLIC_KEY, as a table: each row runs
# the check in a `cmake -P` of its own (a refusal ends that process) and
# compares its outcome. Run as: cmake -P listpublickeys_check.cmake
# Keys below are public keys made by `minisign -G`; only their form matters here.
cmake_minimum_required(VERSION 3.25)  # the project's policies: list() keeps empty elements

if(DEFINED ROW_SETTING)
    include("${CMAKE_CURRENT_LIST_DIR}/../cmake/listpublickeys.cmake")
    patcher_check_list_public_keys("${ROW_SETTING}")
    return()
endif()

set(current "RWRuK/WdNFKMZBHfH0KERbkjlbJfBZ6xP7038yGGSDkPZU4YulZHYyVm")
set(next "RWTiSMD6wXlhHJ8S8rMPFqrWzqQ6dEZ4vr6e+wtHmzGEr+3f4pNXnJEI")
set(third "RWT7OicEmgP/cIgaXOtY9MBAnsFvxzj2oVZJk/T2U7jLWLwj1tmELTak")
set(failures 0)

# refusal: a regular expression the error must match; empty: the setting passes.
function(row name setting refusal)
    execute_process(COMMAND "${CMAKE_COMMAND}" "-DROW_SETTING=${setting}" -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
                    RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
    string(REGEX REPLACE "[ \n]+" " " errors "${errors}")
    if(refusal STREQUAL "" AND NOT result EQUAL 0)
        message(SEND_ERROR "${name}: refused, expected to pass: ${errors}")
    elseif(NOT refusal STREQUAL "" AND (result EQUAL 0 OR NOT errors MATCHES "${refusal}"))
        message(SEND_ERROR "${name}: expected a refusal matching '${refusal}', got (${result}) ${errors}")
    else()
        message(STATUS "${name}: as expected")
    endif()
endfunction()

set(notAKey "is not a minisign Ed25519 public key: the base64 line")
row("empty: lists unsigned" "" "")
row("one key" "${current}" "")
row("current and next" "${current};${next}" "")
row("three keys" "${current};${next};${third}" "PATCHER_LIST_PUBLIC_KEY holds 3 keys; it takes one, or two separated by")
row("one key, one character short" "RWRuK/WdNFKMZBHfH0KERbkjlbJfBZ6xP7038yGGSDkPZU4YulZHYyV" "^CMake Error.*PATCHER_LIST_PUBLIC_KEY ${notAKey}")
row("the next key malformed" "${current};RWQ" "key 2 of PATCHER_LIST_PUBLIC_KEY ${notAKey}.*got 'RWQ'")
row("the current key not base64" "RW*uK/WdNFKMZBHfH0KERbkjlbJfBZ6xP7038yGGSDkPZU4YulZHYyVm;${next}" "key 1 of PATCHER_LIST_PUBLIC_KEY ${notAKey}")
row("an empty second key" "${current};" "key 2 of PATCHER_LIST_PUBLIC_KEY ${notAKey}.*got ''")
row("a space after the separator" "${current}; ${next}" "key 2 of PATCHER_LIST_PUBLIC_KEY ${notAKey}")
row("the same key twice" "${current};${current}" "holds the same key twice")
