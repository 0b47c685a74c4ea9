# Configure-time handling of PATCHER_CA_BUNDLE (cmake/CaBundle.cmake), one case
# per run: cmake -DCASE=<case> -DWORK=<scratch folder> -P cabundle_configure.cmake
# Refused files stop with their cause (the test matches it); accepted ones must
# come out of the generated source byte for byte.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/CaBundle.cmake)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(certificate "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUZmFrZQ==\n-----END CERTIFICATE-----\n")
set(pem "${WORK}/authorities.pem")
if(CASE STREQUAL "missing")
    # nothing written
elseif(CASE STREQUAL "not-pem")
    file(WRITE "${pem}" "MIIBszCCAVmgAwIBAgIUZmFrZQ==\n")
elseif(CASE STREQUAL "private-key")
    file(WRITE "${pem}" "${certificate}-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n")
elseif(CASE STREQUAL "bundle")
    # Comment lines as distributions' bundles have, in UTF-8, around two certificates.
    file(WRITE "${pem}" "# Autorité \"de test\"\n${certificate}\n# second\n${certificate}")
elseif(CASE STREQUAL "none")
    set(pem "")
else()
    message(FATAL_ERROR "unknown case '${CASE}'")
endif()

patcher_embed_ca_bundle("${pem}" "${WORK}/cabundle.cpp")

file(READ "${WORK}/cabundle.cpp" generated)
string(REGEX MATCH "kPem\\), ([0-9]+)\\);" _ "${generated}")
set(size "${CMAKE_MATCH_1}")
string(REGEX MATCH "kPem\\[\\] = {([^}]*)}" _ "${generated}")
string(REGEX REPLACE "0x([0-9a-f][0-9a-f])," "\\1" digits "${CMAKE_MATCH_1}")
string(REPLACE " " "" digits "${digits}")
if(pem STREQUAL "")
    set(expected "")
else()
    file(READ "${pem}" expected HEX)
endif()
string(LENGTH "${expected}" expectedDigits)
math(EXPR expectedSize "${expectedDigits} / 2")
# The array ends in a zero that the size leaves out.
if(NOT size STREQUAL expectedSize OR NOT digits STREQUAL "${expected}0")
    message(FATAL_ERROR "generated source holds ${size} bytes '${digits}', expected ${expectedSize} '${expected}0'")
endif()
message(STATUS "embedded ${size} bytes")
