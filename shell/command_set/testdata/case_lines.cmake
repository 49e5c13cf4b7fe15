# read_case_lines(<file> <prefix>): for each case of the file, from its
# "#ifdef <prefix><case>" to its "#endif", sets first_<case> and last_<case>
# (line numbers) in the caller's scope.
function(read_case_lines file prefix)
  file(STRINGS ${file} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^#ifdef ${prefix}([a-z_]+)$")
      set(open_case ${CMAKE_MATCH_1})
      set(first_${open_case} ${number} PARENT_SCOPE)
    elseif(line MATCHES "^#endif" AND DEFINED open_case)
      set(last_${open_case} ${number} PARENT_SCOPE)
      unset(open_case)
    endif()
  endforeach()
endfunction()
