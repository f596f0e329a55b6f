# Helpers shared by every component's CMakeLists.txt.

# lw_library(<target> SOURCES <files...> [DEPS <targets...>])
# One component: a static library whose headers are included from the repository root.
function(lw_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY LW_ENGINE_LIBRARIES ${name})
endfunction()

# lw_test(<target> SOURCES <files...> [DEPS <targets...>])
# A GoogleTest executable registered with ctest under its own name.
function(lw_test name)
  if(NOT LW_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} base_testing GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
