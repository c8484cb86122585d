# One INTERFACE target carries the settings every Dovrel target shares.
add_library(dovrel_build_flags INTERFACE)
target_compile_features(dovrel_build_flags INTERFACE cxx_std_20)
target_compile_definitions(dovrel_build_flags INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_NO_FOREACH
)
target_compile_options(dovrel_build_flags INTERFACE
    -Wall -Wextra -Wold-style-cast -Wnon-virtual-dtor -pedantic
    $<$<BOOL:${DOVREL_WERROR}>:-Werror>
)

# Hardening for the builds we ship.
target_compile_options(dovrel_build_flags INTERFACE
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-fstack-protector-strong>
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>
)
target_link_options(dovrel_build_flags INTERFACE
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:LINKER:-z,relro,-z,now>
)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(DOVREL_SANITIZE)
    target_compile_options(dovrel_build_flags INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(dovrel_build_flags INTERFACE -fsanitize=address,undefined)
endif()

# One test file = one executable = one CTest test, labelled by layer.
#   dovrel_add_test(tst_crypto_box LABEL core SOURCES tst_crypto_box.cpp LIBS dovrel_core)
# WAYLAND runs it inside a headless Wayland session of its own, on Qt's wayland
# platform (scripts/wayland-session.sh); it is skipped where sway is not installed.
function(dovrel_add_test name)
    cmake_parse_arguments(T "WAYLAND" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE dovrel_build_flags Qt6::Test dovrel_test_support ${T_LIBS})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    if(T_WAYLAND)
        add_test(NAME ${name}
            COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/wayland-session.sh $<TARGET_FILE:${name}>)
        set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
            ENVIRONMENT "QT_QPA_PLATFORM=wayland" SKIP_RETURN_CODE 77)
    else()
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    endif()
    target_compile_definitions(${name} PRIVATE
        DOVREL_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
        DOVREL_TEST_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
endfunction()
