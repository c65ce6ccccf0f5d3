# Run with cmake -DROOT=<source tree> -P: fails when a layer includes a header
# of a layer above it. The link checks catch calls upwards; this catches the
# types and inline helpers that need no symbol. lib/platform includes neither
# base/ nor zelkperf_collect/; lib/base does not include zelkperf_collect/.
# Within the Linux layer the floors run api -> sources -> toolkit: the toolkit
# includes neither sources/ nor api/, the sources do not include api/.
set(bad "")
function(zelk_check_includes folder forbidden)
  file(GLOB_RECURSE files "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  foreach(file ${files})
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${forbidden})/")
    foreach(line ${lines})
      file(RELATIVE_PATH name "${ROOT}" "${file}")
      string(APPEND bad "\n  ${name}: ${line}")
    endforeach()
  endforeach()
  set(bad "${bad}" PARENT_SCOPE)
endfunction()
zelk_check_includes(lib/platform "base|zelkperf_collect")
zelk_check_includes(lib/base "zelkperf_collect")
zelk_check_includes(lib/platform/linux/toolkit "platform/linux/api|platform/linux/sources")
zelk_check_includes(lib/platform/linux/sources "platform/linux/api")
# Every file of the Linux layer sits on one of its floors.
file(GLOB loose "${ROOT}/lib/platform/linux/*.h" "${ROOT}/lib/platform/linux/*.cpp")
foreach(file ${loose})
  file(RELATIVE_PATH name "${ROOT}" "${file}")
  string(APPEND bad "\n  ${name}: outside api/, sources/ and toolkit/")
endforeach()
if(bad)
  message(FATAL_ERROR "includes against the layer order:${bad}")
endif()
