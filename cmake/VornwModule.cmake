# vornw_module(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   One folder, one static library named vornw_<name>. Headers are included
#   by their path from the repository root ("base/utf.h", "shell/linknode/linknode.h").
#   A shell module's command glue (its commands.cpp, the attach() calls) is a
#   library of its own beside it, vornw_module(shell_<module>_commands ...),
#   so that the module's logic and its tests need neither the command set nor
#   the framework's windows.
function(vornw_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(vornw_${name} STATIC ${M_SOURCES})
  target_include_directories(vornw_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(vornw_${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
  _vornw_defer_folder_labels()
endfunction()

# vornw_module_label(<out>)
#   The module of the current folder, as its tests are labelled:
#   shell/<module>/... gives <module>, tests/e2e/... gives e2e, and any other
#   folder its top folder (base, platform, framework, launcher, testkit, ...).
function(vornw_module_label out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" ";" parts "${rel}")
  list(GET parts 0 label)
  list(LENGTH parts depth)
  if(depth GREATER 1 AND (label STREQUAL "shell" OR label STREQUAL "tests"))
    list(GET parts 1 label)
  endif()
  set(${out} ${label} PARENT_SCOPE)
endfunction()

# Every test of a folder carries the folder's module as a CTest label, so that
# `ctest -L <module>` runs one module's tests. vornw_test labels its own; this
# step, run when the folder's CMakeLists.txt ends, adds the label to the tests
# of hand-written add_test calls. Each test program is also part of the build
# target <module>_tests (see vornw_module_tests_targets).
function(_vornw_label_folder_tests)
  vornw_module_label(module)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} LABELS labels)
    if(NOT labels OR NOT (module IN_LIST labels OR "${module}_commands" IN_LIST labels))
      set_property(TEST ${test} APPEND PROPERTY LABELS ${module})
    endif()
  endforeach()
endfunction()

function(_vornw_defer_folder_labels)
  get_property(done DIRECTORY PROPERTY VORNW_LABELS_DEFERRED)
  if(NOT done)
    set_property(DIRECTORY PROPERTY VORNW_LABELS_DEFERRED TRUE)
    cmake_language(DEFER CALL _vornw_label_folder_tests)
  endif()
endfunction()

# vornw_module_tests_need(<target>...)
#   Targets that the current module's tests need built (test programs, the
#   programs a hand-written test runs): part of the target <module>_tests.
function(vornw_module_tests_need)
  vornw_module_label(module)
  if(VORNW_TEST_MODULE_OVERRIDE)
    set(module ${VORNW_TEST_MODULE_OVERRIDE})
  endif()
  set_property(GLOBAL APPEND PROPERTY VORNW_TEST_MODULES ${module})
  set_property(GLOBAL APPEND PROPERTY VORNW_MODULE_TESTS_${module} ${ARGN})
  _vornw_defer_folder_labels()
endfunction()

# vornw_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [DISPLAY] [TIMEOUT s] [ENV ...] [MODULE m])
#   A GoogleTest program placed in tests/, registered with CTest test by test.
#   Its tests are labelled with the folder's module (vornw_module_label), or
#   MODULE (a module's command glue, whose tests need the window framework,
#   so that <module>_tests builds without it), and LABELS. DISPLAY runs it under Xvfb with a D-Bus session and openbox. Built
#   only in a test build (VORNW_TESTING).
function(vornw_test name)
  cmake_parse_arguments(T "DISPLAY" "TIMEOUT;MODULE" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VORNW_TEST_BIN_DIR})
  # A test program's own sources (the cases, not the code they test, which
  # its libraries hold) are compiled without optimisation: they run once, and
  # the optimiser is most of their build time.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O0>)
  vornw_module_label(module)
  set(VORNW_TEST_MODULE_OVERRIDE ${T_MODULE})
  if(T_MODULE)
    set(module ${T_MODULE})
  endif()
  set(labels ${module} ${T_LABELS})
  list(REMOVE_DUPLICATES labels)
  # Tests need the test switches: outside a test build they are not built,
  # and only those under a display stay registered (by name, so that their
  # properties can be set).
  if(NOT VORNW_TESTING)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  else()
    vornw_module_tests_need(${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_DISPLAY)
    # The whole program runs under one private display, as one CTest test.
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/cmake/with-display.sh $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "display;${labels}" ENVIRONMENT "${T_ENV}")
    return()
  endif()
  if(NOT VORNW_TESTING)
    return()
  endif()
  set(props TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# vornw_module_tests_targets()
#   Called once at the end of the top-level CMakeLists.txt: one build target
#   <module>_tests per labelled module, building that module's test programs
#   and what they run, so that `cmake --build build --target <module>_tests`
#   followed by `ctest --test-dir build -L '^<module>$'` builds and runs one
#   module's tests.
function(vornw_module_tests_targets)
  get_property(modules GLOBAL PROPERTY VORNW_TEST_MODULES)
  list(REMOVE_DUPLICATES modules)
  foreach(module IN LISTS modules)
    get_property(targets GLOBAL PROPERTY VORNW_MODULE_TESTS_${module})
    if(TARGET ${module}_tests)
      message(FATAL_ERROR "${module}_tests: a target of that name exists; it names the module's tests")
    endif()
    add_custom_target(${module}_tests)
    foreach(target IN LISTS targets)
      if(TARGET ${target})
        add_dependencies(${module}_tests ${target})
      endif()
    endforeach()
  endforeach()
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
#   They are part of the module's target <module>_tests.
function(vornw_test_programs)
  if(NOT VORNW_TESTING)
    set_target_properties(${ARGN} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  else()
    vornw_module_tests_need(${ARGN})
  endif()
endfunction()
