# qx_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [SIM <sim-machine flags...>])
# Builds a GoogleTest binary and registers it with ctest. With SIM (flags may be empty) the binary
# runs inside a simulated machine: `sim-machine <flags> -- <binary>`.
function(qx_add_test)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;SIM" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    if("SIM" IN_LIST ARGN)
        add_test(NAME ${T_NAME} COMMAND $<TARGET_FILE:sim-machine> ${T_SIM} -- $<TARGET_FILE:${T_NAME}>)
    else()
        add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    endif()
endfunction()
