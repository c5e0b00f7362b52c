# qx_version: an interface target whose include directory holds git_commit.h, regenerated on every
# build so the commit in the version text is the one the binary was built from.
set(QX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
add_custom_target(qx_git_commit
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${QX_GENERATED_DIR}/git_commit.h
            -P ${CMAKE_CURRENT_LIST_DIR}/GitCommit.cmake
    BYPRODUCTS ${QX_GENERATED_DIR}/git_commit.h
    COMMENT "Recording the git commit")
add_library(qx_version INTERFACE)
target_include_directories(qx_version INTERFACE ${QX_GENERATED_DIR})
add_dependencies(qx_version qx_git_commit)
