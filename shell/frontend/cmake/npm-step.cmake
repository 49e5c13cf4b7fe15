# Runs one npm step of the front end under a lock shared by every build folder
# of this source tree, so that one folder's `npm ci` never rewrites
# node_modules while another folder's build reads it.
#   cmake -DSRC=<frontend> -DLOCK=<file> -DSTEP=install -DSTAMP=<file> -P npm-step.cmake
#   cmake -DSRC=<frontend> -DLOCK=<file> -DSTEP=build -DSTAMP=<file> -DOUT_DIR=<dist> -P npm-step.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var SRC LOCK STEP STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "npm-step.cmake: ${var} is not set")
  endif()
endforeach()

find_program(NPM npm REQUIRED)
file(LOCK "${LOCK}" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "could not lock ${LOCK}: ${lock_result}")
endif()

set(lockfile "${SRC}/package-lock.json")
set(installed "${SRC}/node_modules/.package-lock.json")

if(STEP STREQUAL "install")
  # npm writes node_modules/.package-lock.json last; when it is newer than the
  # lock file the locked packages are in place and nothing needs installing.
  if(NOT EXISTS "${installed}" OR "${lockfile}" IS_NEWER_THAN "${installed}")
    message(STATUS "Installing the front end's npm packages")
    execute_process(
      COMMAND "${NPM}" ci --no-audit --no-fund
      WORKING_DIRECTORY "${SRC}"
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm ci failed in ${SRC} (${rc})")
    endif()
  endif()
elseif(STEP STREQUAL "build")
  if(NOT DEFINED OUT_DIR)
    message(FATAL_ERROR "npm-step.cmake: OUT_DIR is not set")
  endif()
  execute_process(
    COMMAND "${NPM}" run build --silent -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
    WORKING_DIRECTORY "${SRC}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the front-end build failed (${rc})")
  endif()
else()
  message(FATAL_ERROR "npm-step.cmake: unknown STEP ${STEP}")
endif()

file(TOUCH "${STAMP}")
