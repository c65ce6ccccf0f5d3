#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves that prefix elsewhere (the
# installed tree must not depend on where it was put), builds the README's C
# example against the installed files through find_package and through
# pkg-config, runs both, runs the installed host tool briefly and draws its run
# with the installed zelkperf-plot.
#   install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER VERSION
set -euo pipefail
build="$1" source="$2" cc="$3" version="$4"

fail() {
  echo "install test: FAIL: $*" >&2
  exit 1
}

work="$(mktemp -d "$build/install-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/stage" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
mv "$work/stage" "$work/prefix"
prefix="$work/prefix"

# Where GNUInstallDirs put things, read back from the installed package files.
pc="$(find "$prefix" -name zelkperf_collect.pc)"
config="$(find "$prefix" -name zelkperf_collectConfig.cmake)"
[ -n "$pc" ] || fail "no zelkperf_collect.pc installed"
[ -n "$config" ] || fail "no zelkperf_collectConfig.cmake installed"
[ -f "$(dirname "$config")/zelkperf_collectConfigVersion.cmake" ] || fail "no ConfigVersion file"
libdir="$(dirname "$(dirname "$pc")")"
[ -f "$prefix/include/zelkperf_collect.h" ] || fail "no public header"
[ -x "$prefix/bin/zelkperf-host" ] || fail "no zelkperf-host"
[ -x "$prefix/bin/zelkperf-plot" ] || fail "no zelkperf-plot"
[ -x "$prefix/bin/zelkperf-export" ] || fail "no zelkperf-export"
for f in LICENSE THIRD_PARTY_NOTICES README.md; do
  [ -n "$(find "$prefix/share/doc" -name "$f")" ] || fail "no $f installed"
done
# A man page per program, naming every option its --help lists.
for tool in zelkperf-host zelkperf-plot zelkperf-export; do
  page="$prefix/share/man/man1/$tool.1"
  [ -f "$page" ] || fail "no man page for $tool"
  options="$("$prefix/bin/$tool" --help | grep -oE -- '(^|[[ ,])--[a-z][a-z-]*' | sed 's/^[[ ,]//' | sort -u)"
  [ -n "$options" ] || fail "$tool --help lists no options"
  for option in $options; do
    grep -qF -- "$(sed 's/-/\\-/g' <<<"$option")" "$page" || fail "the man page of $tool lacks $option"
  done
done
soname="$(readelf -d "$libdir/libzelkperf_collect.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
[ "$soname" = "libzelkperf_collect.so.${version%%.*}" ] || fail "soname is '$soname'"
[ -e "$libdir/$soname" ] || fail "no $soname in $libdir"
archives="$(find "$prefix" -name '*.a')"
[ -z "$archives" ] || fail "static archives installed: $archives"

# The README's C example, exactly as printed there.
awk '/^```c$/{on=1; next} on && /^```$/{exit} on{print}' "$source/README.md" >"$work/example.c"
[ -s "$work/example.c" ] || fail "no C example in the README"

run_example() {
  local exe="$1" name="$2" out
  out="$(cd "$work" && "$exe" "$work/$name.log" 2>&1)" || fail "$name exited with an error: $out"
  grep -q ']: PerfCollector Stop$' <<<"$out" || fail "$name printed no Stop line: $out"
  grep -q ']: PerfCollector Stop' "$work/$name.log" || fail "$name wrote no Stop line to its log"
}

# 1. find_package
mkdir -p "$work/cmake-example"
cat >"$work/cmake-example/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(example C)
find_package(zelkperf_collect $version CONFIG REQUIRED)
add_executable(example "$work/example.c")
target_link_libraries(example PRIVATE zelkperf_collect::zelkperf_collect)
CMAKE
cmake -S "$work/cmake-example" -B "$work/cmake-example/build" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-std=c11 -Wall -Werror" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "find_package configure"; }
cmake --build "$work/cmake-example/build" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package build"; }
run_example "$work/cmake-example/build/example" find-package

# 2. pkg-config, with nothing but the installed tree on its path
export PKG_CONFIG_LIBDIR="$(dirname "$pc")"
unset PKG_CONFIG_PATH
flags="$(pkg-config --cflags --libs zelkperf_collect)" || fail "pkg-config does not know zelkperf_collect"
pc_libdir="$(pkg-config --variable=libdir zelkperf_collect)"
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Werror "$work/example.c" -o "$work/example-pc" $flags -Wl,-rpath,"$pc_libdir" ||
  fail "pkg-config build: $cc ... $flags"
run_example "$work/example-pc" pkg-config
# Without the rpath, a prefix the loader does not search needs LD_LIBRARY_PATH
# (as the README says where it gives the pkg-config line).
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Werror "$work/example.c" -o "$work/example-pc-plain" $flags ||
  fail "pkg-config build without rpath: $cc ... $flags"
if plain_out="$(cd "$work" && env -u LD_LIBRARY_PATH "$work/example-pc-plain" "$work/plain.log" 2>&1)"; then
  fail "the example built with pkg-config alone ran without LD_LIBRARY_PATH: is $pc_libdir a system folder?"
fi
grep -q 'cannot open shared object file' <<<"$plain_out" || fail "unexpected failure without LD_LIBRARY_PATH: $plain_out"
LD_LIBRARY_PATH="$pc_libdir" run_example "$work/example-pc-plain" pkg-config-ld-library-path

# 3. The installed host tool finds the installed library by itself.
unset LD_LIBRARY_PATH
out="$(cd "$work" && LD_DEBUG=libs "$prefix/bin/zelkperf-host" --duration 0.4 --interval 100 --print 2 \
  --workload none --log host.log 2>&1)" || fail "the installed zelkperf-host failed: $out"
loaded="$(sed -n "s/.*calling init: \(.*\/$soname\)\$/\1/p" <<<"$out" | head -n 1)"
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/$soname")" ] ||
  fail "zelkperf-host did not load $libdir/$soname but '$loaded'"
grep -q ']: PerfCollector Stop' "$work/host.log" || fail "the installed zelkperf-host wrote no Stop line"

# 4. The installed zelkperf-plot draws that run.
plot_out="$("$prefix/bin/zelkperf-plot" --no-summary -o "$work/host.png" "$work/host.log" 2>&1)" ||
  fail "the installed zelkperf-plot failed: $plot_out"
[ "$(head -c 8 "$work/host.png" | od -An -c | tr -d ' ')" = '211PNG\r\n032\n' ] || fail "zelkperf-plot wrote no PNG"

# 5. The installed zelkperf-export reads the same run.
export_out="$("$prefix/bin/zelkperf-export" --format csv -o "$work/host.csv" "$work/host.log" 2>&1)" ||
  fail "the installed zelkperf-export failed: $export_out"
grep -q ',processor_load_percent,0,' "$work/host.csv" || fail "zelkperf-export wrote no processor figure"

echo "install test: passed ($libdir/$soname)"
