# Compiles FILE once per case with -D<PREFIX><case> and checks that each
# compile fails, and that its first error is reported on a line of that
# case (from its #ifdef to its #endif): the case, not something else, broke it.
#   cmake -DCOMPILER=<g++> -DSOURCE_DIR=<tree> -DFILE=<file> -DPREFIX=<MACRO_> -DCASES=<a,b,...> -P <this>
string(REPLACE "," ";" CASES "${CASES}")
include(${CMAKE_CURRENT_LIST_DIR}/case_lines.cmake)
read_case_lines(${FILE} ${PREFIX})
get_filename_component(name ${FILE} NAME)
foreach(case IN LISTS CASES)
  if(NOT DEFINED first_${case} OR NOT DEFINED last_${case})
    message(FATAL_ERROR "no case ${case} in ${FILE}")
  endif()
  execute_process(COMMAND ${COMPILER} -std=c++23 -fsyntax-only -I${SOURCE_DIR} -D${PREFIX}${case} ${FILE}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status EQUAL 0)
    message(FATAL_ERROR "case ${case} compiled")
  endif()
  # The error, or the line of this file that the failed template was required from.
  string(REGEX MATCHALL "${name}:[0-9]+:[0-9]+:[^\n]*(error|required from here)" places "${out}")
  set(seen FALSE)
  foreach(place IN LISTS places)
    string(REGEX MATCH "^${name}:([0-9]+):" at "${place}")
    if(CMAKE_MATCH_1 GREATER_EQUAL first_${case} AND CMAKE_MATCH_1 LESS_EQUAL last_${case})
      set(seen TRUE)
    endif()
  endforeach()
  if(NOT seen)
    message(FATAL_ERROR "case ${case} failed elsewhere:\n${out}")
  endif()
  string(REGEX MATCH "error: [^\n]*" first "${out}")
  message(STATUS "${case}: ${first}")
endforeach()
