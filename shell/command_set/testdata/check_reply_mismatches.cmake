# Compiles reply_mismatch.cpp with all its mismatch cases at once and checks
# that each case's body is where one failure of the declaration check is
# reported, and that nothing else fails. g++ goes on after a failed static
# assertion, so one compile shows every case.
#   cmake -DCOMPILER=<g++> -DSOURCE_DIR=<tree> -DFILE=<reply_mismatch.cpp> -DCASES=<a,b,...> -P <this>
string(REPLACE "," ";" CASES "${CASES}")
set(defines)
foreach(case IN LISTS CASES)
  list(APPEND defines -DREPLY_MISMATCH_${case})
endforeach()
execute_process(COMMAND ${COMPILER} -std=c++23 -fsyntax-only -I${SOURCE_DIR} ${defines} ${FILE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "the file compiled with every mismatch in it")
endif()

# The lines of each case: from its #ifdef to its #endif.
include(${CMAKE_CURRENT_LIST_DIR}/case_lines.cmake)
read_case_lines(${FILE} REPLY_MISMATCH_)

# Each failure of the check with the line of the file it was required from.
set(check "error: static assertion failed: the body's reply type differs from the command's declaration")
get_filename_component(name ${FILE} NAME)
string(REGEX MATCHALL "${name}:[0-9]+:[0-9]+:   required from here\n[^\n]*${check}" failures "${out}")
string(REGEX MATCHALL "error: " errors "${out}")
list(LENGTH errors error_count)
list(LENGTH CASES case_count)
if(NOT error_count EQUAL case_count)
  message(FATAL_ERROR "${error_count} errors for ${case_count} cases:\n${out}")
endif()
foreach(case IN LISTS CASES)
  if(NOT DEFINED first_${case} OR NOT DEFINED last_${case})
    message(FATAL_ERROR "no case ${case} in ${FILE}")
  endif()
  set(seen FALSE)
  foreach(failure IN LISTS failures)
    string(REGEX MATCH "^${name}:([0-9]+):" at "${failure}")
    if(CMAKE_MATCH_1 GREATER_EQUAL first_${case} AND CMAKE_MATCH_1 LESS_EQUAL last_${case})
      set(seen TRUE)
    endif()
  endforeach()
  if(NOT seen)
    message(FATAL_ERROR "case ${case} did not fail the declaration check:\n${out}")
  endif()
  message(STATUS "${case}: the body's reply type differs from the command's declaration")
endforeach()
