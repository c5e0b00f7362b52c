# qx_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [SIM <sim-machine flags...>])
# Builds a GoogleTest binary and registers it with ctest. With SIM (flags may be empty) the binary
# runs inside a simulated machine: `sim-machine <flags> -- <binary>`.
#
# qx_add_sim_run(NAME <name> TEST <test target> [SIM <sim-machine flags...>] [ARGS <test arguments...>])
# Registers one more run of a test binary, inside another simulated machine.
#
# In a cross build the test cases named in QX_NATIVE_ONLY_CASES (Suite.Case) are left out.
#
# QX_SIM_LAUNCHER is the sim-machine that test commands start. The launcher is equipment of the
# machine the tests run on, not of the target, so a cross build runs a native build's one (from
# QX_SIM_MACHINE) with the cross-built test binary inside it.
set(QX_SIM_MACHINE "" CACHE FILEPATH "sim-machine launcher of a native build, for cross builds")
if(CMAKE_CROSSCOMPILING)
    if(NOT EXISTS "${QX_SIM_MACHINE}")
        message(FATAL_ERROR "The tests of a cross build run in a native simulated machine: set QX_SIM_MACHINE to "
                            "the sim-machine launcher of a native build (now \"${QX_SIM_MACHINE}\")")
    endif()
    set(QX_SIM_LAUNCHER ${QX_SIM_MACHINE})
else()
    set(QX_SIM_LAUNCHER $<TARGET_FILE:sim-machine>)
endif()

function(qx_leave_out_native_only_cases test)
    if(CMAKE_CROSSCOMPILING AND QX_NATIVE_ONLY_CASES)
        list(JOIN QX_NATIVE_ONLY_CASES ":" cases)
        set_tests_properties(${test} PROPERTIES ENVIRONMENT "GTEST_FILTER=-${cases}")
    endif()
endfunction()

function(qx_add_sim_run)
    cmake_parse_arguments(R "" "NAME;TEST" "SIM;ARGS" ${ARGN})
    # A filter on the command line wins over the environment's, so the native-only cases are left out of
    # it too.
    if(CMAKE_CROSSCOMPILING AND QX_NATIVE_ONLY_CASES)
        list(JOIN QX_NATIVE_ONLY_CASES ":" cases)
        list(TRANSFORM R_ARGS REPLACE "^(--gtest_filter=[^-]*)$" "\\1-${cases}")
    endif()
    add_test(NAME ${R_NAME} COMMAND ${QX_SIM_LAUNCHER} ${R_SIM} -- $<TARGET_FILE:${R_TEST}> ${R_ARGS})
    qx_leave_out_native_only_cases(${R_NAME})
endfunction()

function(qx_add_test)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;SIM" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    if("SIM" IN_LIST ARGN)
        qx_add_sim_run(NAME ${T_NAME} TEST ${T_NAME} SIM ${T_SIM})
    else()
        add_test(NAME ${T_NAME} COMMAND ${T_NAME})
        qx_leave_out_native_only_cases(${T_NAME})
    endif()
endfunction()
