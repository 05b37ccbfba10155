# Writes the build stamp (commit, options, user, host, date, source) as C++
# defines into OUT, at build time, and leaves OUT untouched when nothing in
# it changed: a stamp that only changes with the commit relinks nothing
# while the sources stay as they are. The date is the commit's, for the same
# reason.
#   cmake -DSOURCE_DIR=... -DOUT=... -DGIT=... -DOPTIONS=... -P BuildStamp.cmake
set(ENV{GIT_OPTIONAL_LOCKS} 0)  # a look, never a write to the index
set(ENV{TZ} UTC)
set(commit "")
set(date "")
set(source "")
if(GIT)
  execute_process(COMMAND ${GIT} describe --all --long --abbrev=40 --dirty
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE commit
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT} log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE date
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT} remote get-url origin
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE source
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
# A checkout without a remote was built from where it lies.
if("${source}" STREQUAL "")
  set(source "${SOURCE_DIR}")
endif()
set(user "$ENV{USER}")
if("${user}" STREQUAL "")
  execute_process(COMMAND id -un OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
endif()
cmake_host_system_information(RESULT host QUERY HOSTNAME)

set(text "// Written by cmake/BuildStamp.cmake.\n")
foreach(p commit:COMMIT OPTIONS:BUILD_OPTIONS user:BUILD_USER host:BUILD_HOST date:BUILD_DATE
          source:BUILD_SOURCE)
  string(REPLACE ":" ";" p "${p}")
  list(GET p 0 var)
  list(GET p 1 def)
  set(value "${${var}}")
  if(NOT "${value}" STREQUAL "")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(APPEND text "#define GW_STAMP_${def} \"${value}\"\n")
  endif()
endforeach()
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
