# Makes sure a clang precompiled header for HEADERS, built with the flags in
# FLAGS_FILE (one per line), exists under CACHE, and writes RSP, the response
# file that makes a compile use it ("-include-pch <path>").
#
# The header lives in a folder named by a hash of the compiler, the flags and
# the header's text, outside every build folder: clang writes the absolute path
# of the header and of the folder it was built in into the precompiled header,
# so one built inside a checkout would tie every object built with it to that
# checkout. Kept here, it is built once per machine and flag set, every clone's
# objects name the same file and the compiler cache shares them between clones.
# A header clang no longer accepts (a system header changed underneath it) is
# built again. Folders unused for 30 days are removed.
#   cmake -DCOMPILER=clang++ -DFLAGS_FILE=f -DHEADERS="<a.hpp>;<b.hpp>" -DCACHE=dir -DRSP=file -P clang_pch.cmake
file(STRINGS "${FLAGS_FILE}" flags)
list(FILTER flags EXCLUDE REGEX "^$")
execute_process(COMMAND ${COMPILER} --version OUTPUT_VARIABLE version COMMAND_ERROR_IS_FATAL ANY)
set(text "")
foreach(header IN LISTS HEADERS)
  string(APPEND text "#include ${header}\n")
endforeach()
string(SHA256 key "${COMPILER}\n${version}\n${flags}\n${text}")
string(SUBSTRING "${key}" 0 20 key)
set(dir "${CACHE}/${key}")
set(pch "${dir}/pch.hxx.pch")

file(MAKE_DIRECTORY "${dir}")
# Builds of other clones may be checking or building the same header now.
file(LOCK "${dir}" DIRECTORY GUARD PROCESS TIMEOUT 900)
set(usable FALSE)
if(EXISTS "${pch}")
  execute_process(COMMAND ${COMPILER} ${flags} -include-pch ${pch} -fsyntax-only -x c++ /dev/null
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    set(usable TRUE)
  endif()
endif()
if(NOT usable)
  message(STATUS "Building the precompiled header ${pch}")
  # Written anew with the header: clang checks the header's time and size.
  file(WRITE "${dir}/pch.hxx" "${text}")
  execute_process(COMMAND ${COMPILER} ${flags} -x c++-header ${dir}/pch.hxx -o ${pch}.partial
                  WORKING_DIRECTORY "${dir}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    file(REMOVE "${pch}.partial")
    message(FATAL_ERROR "clang could not build the precompiled header ${pch}")
  endif()
  file(RENAME "${pch}.partial" "${pch}")
endif()
file(TOUCH "${dir}/used")
file(LOCK "${dir}" DIRECTORY RELEASE)

string(TIMESTAMP now "%s" UTC)
file(GLOB others LIST_DIRECTORIES true "${CACHE}/*")
foreach(other IN LISTS others)
  if(IS_DIRECTORY "${other}" AND EXISTS "${other}/used" AND NOT other STREQUAL dir)
    file(TIMESTAMP "${other}/used" used "%s" UTC)
    math(EXPR idle "${now} - ${used}")
    if(idle GREATER 2592000)
      file(REMOVE_RECURSE "${other}")
    endif()
  endif()
endforeach()

# Written only when it changes, so that nothing depending on it is rebuilt.
file(CONFIGURE OUTPUT "${RSP}" CONTENT "-include-pch \"${pch}\"\n" @ONLY)
