# Run with cmake -DROOT=<source tree> -P: fails when a layer includes a header
# of a layer above it. The link checks catch calls upwards; this catches the
# types and inline helpers that need no symbol. lib/platform includes neither
# base/ nor zelkperf_collect/; lib/base does not include zelkperf_collect/.
set(forbidden_platform "base|zelkperf_collect")
set(forbidden_base "zelkperf_collect")
set(bad "")
foreach(layer platform base)
  file(GLOB_RECURSE files "${ROOT}/lib/${layer}/*.h" "${ROOT}/lib/${layer}/*.cpp")
  foreach(file ${files})
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${forbidden_${layer}})/")
    foreach(line ${lines})
      file(RELATIVE_PATH name "${ROOT}" "${file}")
      string(APPEND bad "\n  ${name}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "includes against the layer order:${bad}")
endif()
