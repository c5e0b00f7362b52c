# qx_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [SIM <sim-machine flags...>])
# Builds a GoogleTest binary and registers it with ctest. With SIM (flags may be empty) the binary
# runs inside a simulated machine: `sim-machine <flags> -- <binary>`.
#
# A cross build cannot run its own launcher, so it takes a native build's one from QX_SIM_MACHINE
# and runs the test binary inside it under the emulator. ctest puts the emulator in front of a
# test command only when the command names a target, so outside a simulated machine the emulator
# comes for free.
set(QX_SIM_MACHINE "" CACHE FILEPATH "sim-machine launcher of a native build, for cross builds")

function(qx_add_test)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;SIM" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    if(NOT "SIM" IN_LIST ARGN)
        add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    elseif(CMAKE_CROSSCOMPILING)
        if(NOT EXISTS "${QX_SIM_MACHINE}")
            message(FATAL_ERROR "${T_NAME} runs in a simulated machine: set QX_SIM_MACHINE to the sim-machine "
                                "launcher of a native build (now \"${QX_SIM_MACHINE}\")")
        endif()
        add_test(NAME ${T_NAME} COMMAND ${QX_SIM_MACHINE} ${T_SIM} -- ${CMAKE_CROSSCOMPILING_EMULATOR}
                                        $<TARGET_FILE:${T_NAME}>)
    else()
        add_test(NAME ${T_NAME} COMMAND $<TARGET_FILE:sim-machine> ${T_SIM} -- $<TARGET_FILE:${T_NAME}>)
    endif()
endfunction()
