# vornw_module(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   One folder, one static library named vornw_<name>. Headers are included
#   by their path from the repository root ("base/utf.h", "shell/linknode/linknode.h").
function(vornw_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(vornw_${name} STATIC ${M_SOURCES})
  target_include_directories(vornw_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(vornw_${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
endfunction()

# vornw_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [DISPLAY] [TIMEOUT s] [ENV ...])
#   A GoogleTest program placed in tests/, registered with CTest test by test.
#   DISPLAY runs it under Xvfb with a D-Bus session and openbox. Built only in
#   a test build (VORNW_TESTING).
function(vornw_test name)
  cmake_parse_arguments(T "DISPLAY" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VORNW_TEST_BIN_DIR})
  # Tests need the test switches: outside a test build they are not built,
  # and only those under a display stay registered (by name, so that their
  # properties can be set).
  if(NOT VORNW_TESTING)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_DISPLAY)
    # The whole program runs under one private display, as one CTest test.
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/cmake/with-display.sh $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "display;${T_LABELS}" ENVIRONMENT "${T_ENV}")
    return()
  endif()
  if(NOT VORNW_TESTING)
    return()
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt.
function(vornw_add_child_dirs)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# vornw_test_programs(<target>...)
#   Programs that only tests run (drivers, hosts, probes, test programs of
#   their own): like the tests, built in a test build only.
function(vornw_test_programs)
  if(NOT VORNW_TESTING)
    set_target_properties(${ARGN} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()
