# The check of the PATCHER_LIST_PUBLIC_KEY setting, kept apart so a test can run
# it through `cmake -P` (tests/listpublickeys_check.cmake).
#
# The setting holds one minisign public key, or two separated by ';' while the
# operator moves from one signing key to the next: the key lists are signed
# with now and the next one.
#
# A key's layout is "Ed" (Ed25519), an 8-byte key id and a 32-byte public key:
# 42 bytes, which base64 writes as exactly 56 characters with no padding. "Ed"
# followed by any byte encodes as "RW" and then one of Q, R, S or T, so the
# length and pattern tests accept exactly the strings that decode to that layout.
function(patcher_check_list_public_keys setting)
    if(setting STREQUAL "")
        return()
    endif()
    list(LENGTH setting keyCount)
    if(keyCount GREATER 2)
        message(FATAL_ERROR "PATCHER_LIST_PUBLIC_KEY holds ${keyCount} keys; it takes one, or two separated by "
                            "';' (the current signing key and the next one); got '${setting}'")
    endif()
    set(index 0)
    foreach(key IN LISTS setting)
        math(EXPR index "${index} + 1")
        string(LENGTH "${key}" keyLength)
        if(NOT keyLength EQUAL 56 OR NOT key MATCHES "^RW[QRST][A-Za-z0-9+/]+$")
            set(which "PATCHER_LIST_PUBLIC_KEY")
            if(keyCount EQUAL 2)
                set(which "key ${index} of PATCHER_LIST_PUBLIC_KEY")
            endif()
            message(FATAL_ERROR "${which} is not a minisign Ed25519 public key: the base64 line (56 characters, "
                                "starting \"RW\") of the .pub file `minisign -G` writes; got '${key}'")
        endif()
    endforeach()
    # A signature names its key only by the key's id.
    if(keyCount EQUAL 2)
        list(GET setting 0 current)
        list(GET setting 1 next)
        if(current STREQUAL next)
            message(FATAL_ERROR "PATCHER_LIST_PUBLIC_KEY holds the same key twice; got '${setting}'")
        endif()
    endif()
endfunction()
