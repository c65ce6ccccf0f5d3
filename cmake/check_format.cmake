# Fails when a C or C++ source of the tree differs from what clang-format
# makes of it under the tree's .clang-format.
#   cmake -DROOT=<source tree> -DCLANG_FORMAT=<clang-format-14> -P check_format.cmake
set(sources)
foreach(dir include lib tools tests bench fuzz)
  file(GLOB_RECURSE found "${ROOT}/${dir}/*.cpp" "${ROOT}/${dir}/*.h" "${ROOT}/${dir}/*.c")
  list(APPEND sources ${found})
endforeach()
list(FILTER sources EXCLUDE REGEX "/tests/fixtures/")
list(SORT sources)
execute_process(COMMAND "${CLANG_FORMAT}" --style=file --dry-run --Werror ${sources}
  WORKING_DIRECTORY "${ROOT}" RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  string(REGEX MATCHALL "[^\n]*: error: [^\n]*" lines "${errors}")
  list(LENGTH lines count)
  list(SUBLIST lines 0 20 shown)
  string(REPLACE ";" "\n" shown "${shown}")
  message(FATAL_ERROR "${count} places differ from .clang-format (run clang-format-14 -i on them):\n${shown}")
endif()
