#!/usr/bin/env bash
# Builds a host project that vendors this source tree, once with
# add_subdirectory and once with FetchContent from the local path, links the
# README's C example to zelkperf_collect::zelkperf_collect and runs it. The
# vendored tree must build the library only: no tests, tools or install rules
# of its own unless the host asks for them; without spdlog it names the Debian
# packages to install.
#   vendor_test.sh WORK_PARENT SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
parent="$1" source="$(cd "$2" && pwd)" cc="$3" cxx="$4"

fail() {
  echo "vendor test: FAIL: $*" >&2
  exit 1
}

work="$(mktemp -d "$parent/vendor-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
awk '/^```c$/{on=1; next} on && /^```$/{exit} on{print}' "$source/README.md" >"$work/example.c"
[ -s "$work/example.c" ] || fail "no C example in the README"

check_host() {
  local way="$1" dir="$work/$1"
  # Debug: the quickest build of the library, which is all this is about.
  cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; fail "$way: configure"; }
  ninja -C "$dir/build" -j "${ZELK_VENDOR_JOBS:-4}" >"$dir/build.log" 2>&1 || { tail -n 40 "$dir/build.log"; fail "$way: build"; }
  local targets
  targets="$(ninja -C "$dir/build" -t targets all | sed 's/:.*//')"
  for unwanted in zelk_unit_tests zelk_linux_tests zelkperf-host; do
    ! grep -q "/$unwanted\$\|^$unwanted\$" <<<"$targets" || fail "$way: the vendored tree built $unwanted"
  done
  ! grep -q '^install$' <<<"$targets" || fail "$way: the vendored tree added install rules"
  local out
  out="$(cd "$dir" && ./build/example "$dir/example.log" 2>&1)" || fail "$way: the example failed: $out"
  grep -q ']: PerfCollector Stop$' <<<"$out" || fail "$way: the example printed no Stop line: $out"
  echo "vendor test: $way passed"
}

mkdir -p "$work/add_subdirectory" "$work/fetchcontent"
cat >"$work/add_subdirectory/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(vendoring_host C)
add_subdirectory("$source" zelkperf_collect)
add_executable(example "$work/example.c")
target_link_libraries(example PRIVATE zelkperf_collect::zelkperf_collect)
CMAKE
cat >"$work/fetchcontent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(vendoring_host C)
include(FetchContent)
FetchContent_Declare(zelkperf_collect SOURCE_DIR "$source")
FetchContent_MakeAvailable(zelkperf_collect)
add_executable(example "$work/example.c")
target_link_libraries(example PRIVATE zelkperf_collect::zelkperf_collect)
CMAKE
check_host add_subdirectory
check_host fetchcontent

# Without spdlog's CMake package the vendored tree stops with the Debian
# packages to install, not with this tree's own scripts, which a host lacks.
missing="$(cmake -S "$work/add_subdirectory" -B "$work/no-spdlog" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_DISABLE_FIND_PACKAGE_spdlog=ON 2>&1)" &&
  fail "the vendored tree configured without spdlog"
missing="$(tr -s ' \n' '  ' <<<"$missing")"  # CMake wraps its messages
grep -qF "install Debian's libspdlog-dev and libfmt-dev" <<<"$missing" ||
  fail "without spdlog the vendored tree does not name the Debian packages: $missing"
! grep -qF "scripts/setup" <<<"$missing" || fail "the vendored tree's message names scripts/setup: $missing"
echo "vendor test: the missing-package message passed"
