# The minisign public keys releases are checked against, compiled into the programs.
#   DOVREL_RELEASE_KEYS       the key file (one or more keys as `minisign -G` writes them)
#   DOVREL_TEST_RELEASE_KEYS  tests only: make throw-away key pairs in the build directory
#                             and trust those instead; never for a build that is shipped
# Sets DOVREL_RELEASE_KEYS_FILE (the file compiled in) and
# DOVREL_TEST_RELEASE_KEY_DEFINITIONS (compile definitions for the tests that sign).
include(${CMAKE_CURRENT_LIST_DIR}/MinisignKeys.cmake)

set(DOVREL_RELEASE_KEYS "${PROJECT_SOURCE_DIR}/packaging/release-keys.pub" CACHE FILEPATH
    "minisign public keys (primary and backup) that releases must be signed with")
option(DOVREL_TEST_RELEASE_KEYS
    "Trust throw-away keys made in the build directory, for the tests that sign releases" OFF)

find_program(DOVREL_MINISIGN minisign)
set(_test_keys "${CMAKE_BINARY_DIR}/test-release-keys")
if(DOVREL_TEST_RELEASE_KEYS)
    if(NOT DOVREL_MINISIGN)
        message(FATAL_ERROR "DOVREL_TEST_RELEASE_KEYS needs the minisign program (Debian package minisign)")
    endif()
    file(MAKE_DIRECTORY "${_test_keys}")
    # primary and backup are trusted; a stranger's key is not.
    foreach(name primary backup stranger)
        if(NOT EXISTS "${_test_keys}/${name}.key" OR NOT EXISTS "${_test_keys}/${name}.pub")
            execute_process(
                COMMAND "${DOVREL_MINISIGN}" -G -f -W -p "${_test_keys}/${name}.pub" -s "${_test_keys}/${name}.key"
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE output)
            if(NOT result EQUAL 0)
                message(FATAL_ERROR "minisign could not make the ${name} throw-away key: ${output}")
            endif()
        endif()
    endforeach()
    file(READ "${_test_keys}/primary.pub" primary)
    file(READ "${_test_keys}/backup.pub" backup)
    # Written only when it changes, so that reconfiguring does not rebuild the keys.
    file(CONFIGURE OUTPUT "${_test_keys}/release-keys.pub" CONTENT "${primary}${backup}" @ONLY)
    set(DOVREL_RELEASE_KEYS_FILE "${_test_keys}/release-keys.pub")
    message(STATUS "Release keys: throw-away test keys in ${_test_keys}")
else()
    set(DOVREL_RELEASE_KEYS_FILE "${DOVREL_RELEASE_KEYS}")
    message(STATUS "Release keys: ${DOVREL_RELEASE_KEYS_FILE}")
endif()

dovrel_read_minisign_keys("${DOVREL_RELEASE_KEYS_FILE}" _release_keys _release_keys_error)
if(_release_keys_error)
    message(FATAL_ERROR "DOVREL_RELEASE_KEYS: ${_release_keys_error}")
endif()

# Without DOVREL_TEST_RELEASE_KEYS the tests that sign get empty paths and fail, saying
# how to configure; they do not pass by skipping.
set(_test_minisign "")
if(DOVREL_TEST_RELEASE_KEYS)
    set(_test_minisign "${DOVREL_MINISIGN}")
endif()
set(DOVREL_TEST_RELEASE_KEY_DEFINITIONS
    DOVREL_TEST_MINISIGN="${_test_minisign}"
    DOVREL_TEST_RELEASE_KEYS_FILE="$<$<BOOL:${DOVREL_TEST_RELEASE_KEYS}>:${_test_keys}/release-keys.pub>"
    DOVREL_TEST_RELEASE_SECRET_KEY="$<$<BOOL:${DOVREL_TEST_RELEASE_KEYS}>:${_test_keys}/primary.key>"
    DOVREL_TEST_RELEASE_PUBLIC_KEY="$<$<BOOL:${DOVREL_TEST_RELEASE_KEYS}>:${_test_keys}/primary.pub>"
    DOVREL_TEST_RELEASE_BACKUP_SECRET_KEY="$<$<BOOL:${DOVREL_TEST_RELEASE_KEYS}>:${_test_keys}/backup.key>"
    DOVREL_TEST_RELEASE_BACKUP_PUBLIC_KEY="$<$<BOOL:${DOVREL_TEST_RELEASE_KEYS}>:${_test_keys}/backup.pub>"
    DOVREL_TEST_STRANGER_SECRET_KEY="$<$<BOOL:${DOVREL_TEST_RELEASE_KEYS}>:${_test_keys}/stranger.key>"
    DOVREL_TEST_STRANGER_PUBLIC_KEY="$<$<BOOL:${DOVREL_TEST_RELEASE_KEYS}>:${_test_keys}/stranger.pub>")
