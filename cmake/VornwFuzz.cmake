# The fuzz targets (VORNW_FUZZ): libFuzzer programs under the address and
# undefined-behaviour sanitizers, one per reader of outside bytes, each in a
# fuzz/ folder beside its module (its CMakeLists.txt calls vornw_fuzz_target).
#
# They are built with clang in a build folder of their own, <build>/fuzz, the
# same tree configured again with VORNW_FUZZ_BUILD (the player's code: no test
# build) and built for the target vornw_fuzzers alone, so that only the
# libraries the targets link are compiled again. The outer build runs each
# target for a few seconds from its seed corpus as a test (label "fuzz") and
# writes the list scripts/fuzz reads: fuzz/targets.txt, one line a target,
# "name|program|seconds|max_len|timeout|rss_mb|seed command|corpus folders".
include_guard(GLOBAL)

# Clang 16 or later: libstdc++'s std::expected needs it, with its concepts
# level raised to what that header asks.
set(VORNW_FUZZ_CXX_FLAGS "-U__cpp_concepts -D__cpp_concepts=202002L")
set(VORNW_FUZZ_SANITIZE "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g1")

if(VORNW_FUZZ_BUILD)
  add_custom_target(vornw_fuzzers)
  # The few seams a target needs to reach a reader (a folder in place of
  # /proc) are compiled into this build as into a test build.
  add_compile_definitions(VORNW_FUZZ_BUILD=1)
else()
  set(VORNW_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
  set(VORNW_FUZZ_LIST ${VORNW_FUZZ_DIR}/targets.txt)
  file(WRITE ${VORNW_FUZZ_LIST} "")
  if(VORNW_FUZZ)
    find_program(VORNW_FUZZ_CLANG NAMES clang++-19 clang++-18 clang++-17 clang++-16)
    string(REPLACE "clang++" "clang" VORNW_FUZZ_CLANG_C "${VORNW_FUZZ_CLANG}")
    if(NOT VORNW_FUZZ_CLANG)
      message(FATAL_ERROR "VORNW_FUZZ needs clang++ 16 or later (Debian's clang-16, see scripts/setup)")
    endif()
    include(ExternalProject)
    # The sub-build runs as many compiles at once as the build around it:
    # ninja hands its job count to no child, so it is given here (scripts/test
    # and scripts/fuzz pass their -j; the player's sub-build's count, else the
    # cores, by default).
    cmake_host_system_information(RESULT host_cores QUERY NUMBER_OF_LOGICAL_CORES)
    set(fuzz_jobs_default ${host_cores})
    if(VORNW_PLAYER_BUILD_JOBS)
      set(fuzz_jobs_default ${VORNW_PLAYER_BUILD_JOBS})
    endif()
    set(VORNW_FUZZ_BUILD_JOBS ${fuzz_jobs_default} CACHE STRING "Parallel jobs of the fuzz targets' sub-build")
    set(fuzz_launcher)
    if(CMAKE_CXX_COMPILER_LAUNCHER)
      set(fuzz_launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
                        -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER})
    endif()
    ExternalProject_Add(vornw_fuzz_build
      SOURCE_DIR ${CMAKE_SOURCE_DIR}
      BINARY_DIR ${VORNW_FUZZ_DIR}/build
      STAMP_DIR ${VORNW_FUZZ_DIR}/stamp
      TMP_DIR ${VORNW_FUZZ_DIR}/tmp
      CMAKE_GENERATOR ${CMAKE_GENERATOR}
      # Optimised as -O1: the sanitizers' code compiles in about half the
      # time of -O2 and runs nearly as fast.
      CMAKE_ARGS -DCMAKE_BUILD_TYPE=Fuzz "-DCMAKE_CXX_FLAGS_FUZZ=-O1 -DNDEBUG" "-DCMAKE_C_FLAGS_FUZZ=-O1 -DNDEBUG"
                 -DVORNW_FUZZ_BUILD=ON -DVORNW_TESTING=OFF -DVORNW_BENCH=OFF
                 -DCMAKE_CXX_COMPILER=${VORNW_FUZZ_CLANG} -DCMAKE_C_COMPILER=${VORNW_FUZZ_CLANG_C}
                 "-DCMAKE_CXX_FLAGS=${VORNW_FUZZ_CXX_FLAGS} -fsanitize=fuzzer-no-link ${VORNW_FUZZ_SANITIZE}"
                 "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link ${VORNW_FUZZ_SANITIZE}"
                 -DCMAKE_UNITY_BUILD=${CMAKE_UNITY_BUILD}
                 -DVORNW_FUZZ_OUT=${VORNW_FUZZ_DIR}/bin
                 ${fuzz_launcher}
      BUILD_COMMAND ${CMAKE_COMMAND} --build ${VORNW_FUZZ_DIR}/build -j ${VORNW_FUZZ_BUILD_JOBS} --target vornw_fuzzers
      BUILD_ALWAYS ON
      INSTALL_COMMAND ""
      USES_TERMINAL_BUILD ON
      # Not part of the default build, so that its compiles never run beside
      # the outer build's: scripts/test builds it after the rest, and each
      # module's <module>_tests (which ctest -L fuzz needs) builds it too.
      EXCLUDE_FROM_ALL ON)
  endif()
endif()

# vornw_fuzz_target(<name> SOURCES ... DEPS ... [DEFINES ...] CORPUS <folder>...
#                   [SECONDS s] [MAX_LEN n] [TIMEOUT s] [RSS_MB n] [SEEDS <command>...]
#                   [GC_SECTIONS])
#   A libFuzzer program (the sources beside the call, the module's own sources
#   it reads with, linked with the lower libraries DEPS) and its
#   test: SECONDS (3) from the CORPUS folders (and whatever the SEEDS command
#   writes into the folder it is given as its last argument), each input of at
#   most MAX_LEN bytes (4096), each run at most TIMEOUT seconds (10) and the
#   process at most RSS_MB (2048); a crash, leak, time-out or allocation past
#   that limit fails it. GC_SECTIONS links only the functions the target
#   reaches of its module sources.
function(vornw_fuzz_target name)
  cmake_parse_arguments(F "GC_SECTIONS" "SECONDS;MAX_LEN;TIMEOUT;RSS_MB" "SOURCES;DEPS;DEFINES;CORPUS;SEEDS" ${ARGN})
  foreach(pair "SECONDS;3" "MAX_LEN;4096" "TIMEOUT;10" "RSS_MB;2048")
    list(GET pair 0 key)
    list(GET pair 1 default)
    if(NOT F_${key})
      set(F_${key} ${default})
    endif()
  endforeach()
  if(VORNW_FUZZ_BUILD)
    add_executable(${name} ${F_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${F_DEPS})
    target_compile_definitions(${name} PRIVATE ${F_DEFINES})
    if(F_GC_SECTIONS)
      # A module source of which the target needs a few functions: the
      # others (and what only they call) are left out of the link.
      target_compile_options(${name} PRIVATE -ffunction-sections -fdata-sections)
      target_link_options(${name} PRIVATE -fuse-ld=lld -Wl,--gc-sections)
    endif()
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # Module sources compiled into a target one by one, never batched.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VORNW_FUZZ_OUT} UNITY_BUILD OFF)
    add_dependencies(vornw_fuzzers ${name})
    return()
  endif()
  set(corpus)
  foreach(dir IN LISTS F_CORPUS)
    list(APPEND corpus ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endforeach()
  set(seeds)
  foreach(word IN LISTS F_SEEDS)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${word})
      set(word ${CMAKE_CURRENT_SOURCE_DIR}/${word})
    endif()
    list(APPEND seeds ${word})
  endforeach()
  string(REPLACE ";" " " seeds_text "${seeds}")
  string(REPLACE ";" " " corpus_text "${corpus}")
  set(program ${VORNW_FUZZ_DIR}/bin/${name})
  file(APPEND ${VORNW_FUZZ_LIST}
       "${name}|${program}|${F_SECONDS}|${F_MAX_LEN}|${F_TIMEOUT}|${F_RSS_MB}|${seeds_text}|${corpus_text}\n")
  if(VORNW_FUZZ)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz --test ${VORNW_FUZZ_LIST} ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
    vornw_module_tests_need(vornw_fuzz_build)
  endif()
endfunction()
