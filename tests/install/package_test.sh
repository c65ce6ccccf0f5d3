#!/usr/bin/env bash
# Builds the source package and the Debian packages with scripts/package
# (which fails on a lintian error) and checks what a Debian maintainer would:
# a source package without lintian warnings, the fixture-only tests run at
# package build (and skipped under nocheck), the 64-bit architectures, the
# three packages and their files, the library in the multiarch folder,
# stripped binaries with their -dbgsym packages, shlibs and the ldconfig
# trigger, copyright and changelog in each, a man page per program,
# Installed-Size, one version everywhere; then runs the unpacked
# zelkperf-host, which finds the unpacked library by its RUNPATH.
#   package_test.sh WORK_PARENT SOURCE_DIR
set -euo pipefail
parent="$1" source="$(cd "$2" && pwd)"

fail() {
  echo "package test: FAIL: $*" >&2
  exit 1
}

work="$(mktemp -d "$parent/package-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
bash "$source/scripts/package" "$work/out" >"$work/package.log" 2>&1 || { tail -n 80 "$work/package.log"; fail "scripts/package"; }
if grep -q '^W: ' "$work/out/lintian.log"; then
  echo "package test: lintian warnings (each must be explained in the README):" >&2
  grep '^W: ' "$work/out/lintian.log" >&2
fi
# The source package has no warning at all (no absolute links, no prebuilt
# Windows binary), and the informational tags are in the log (the README
# points there for them).
! grep '^W: zelkperf-collect source: ' "$work/out/lintian.log" || fail "lintian warns about the source package"
grep -q '^I: libzelkperf-collect1: no-symbols-control-file' "$work/out/lintian.log" ||
  fail "lintian.log lacks the informational tags"
# Every warning left is one the README explains.
while read -r tag; do
  grep -qF "\`$tag\`" "$source/README.md" || fail "lintian warning $tag is not explained in the README"
done < <(sed -n 's/^W: [^:]*: \([a-z0-9-]*\).*/\1/p' "$work/out/lintian.log" | sort -u)

# One version: the header's macros, the changelog, the man pages.
version="$(sed -n 's/^#define ZELKPERF_COLLECT_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' \
  "$source/include/zelkperf_collect.h" | paste -sd.)"
changelog_version="$(sed -n '1s/^zelkperf-collect (\([^)]*\)).*/\1/p' "$source/debian/changelog")"
[ "$changelog_version" = "$version" ] || fail "debian/changelog says $changelog_version, the header $version"
for page in "$source"/docs/man/*.1; do
  grep -q "^\.TH .* \"zelkperf_collect $version\" " "$page" || fail "$(basename "$page") does not say version $version"
done

# The fixture-only tests ran at package build, and nocheck leaves them out
# (neither built nor run).
grep -qE '^ctest --test-dir obj-[^ ]* -LE machine' "$work/out/build.log" || fail "the package build ran no ctest -LE machine"
grep -qE '^100% tests passed, 0 tests failed out of [1-9]' "$work/out/build.log" ||
  fail "the package build's tests did not all pass"
for options in nocheck "nocheck parallel=2"; do
  dry="$(cd "$source" && DEB_BUILD_OPTIONS="$options" make -s -n -f debian/rules override_dh_auto_configure override_dh_auto_test)"
  grep -q -- '-DZELK_BUILD_TESTS=OFF' <<<"$dry" || fail "DEB_BUILD_OPTIONS=$options still builds the tests: $dry"
  ! grep -q 'ctest' <<<"$dry" || fail "DEB_BUILD_OPTIONS=$options still runs ctest: $dry"
done
dry="$(cd "$source" && DEB_BUILD_PROFILES=nocheck DEB_BUILD_OPTIONS= make -s -n -f debian/rules override_dh_auto_test)"
! grep -q 'ctest' <<<"$dry" || fail "the nocheck build profile still runs ctest: $dry"

# Nothing ties the code to x86-64, but the Windows record layouts it packs
# hold 8-byte pointers: every 64-bit Linux architecture, and no other.
while read -r field; do
  archs="${field#Architecture: }"
  for a in amd64 arm64 ppc64el riscv64 s390x; do
    grep -qw "$a" <<<"$archs" || fail "debian/control leaves out $a: $field"
  done
  for a in $archs; do
    [ "$(dpkg-architecture -a"$a" -qDEB_HOST_ARCH_BITS 2>/dev/null)" = 64 ] ||
      fail "debian/control names $a, which is not a 64-bit architecture"
  done
done < <(grep '^Architecture: ' "$source/debian/control")
[ "$(grep -c '^Architecture: ' "$source/debian/control")" -eq 3 ] || fail "debian/control does not have three packages"

arch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
deb_arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
lib="usr/lib/$arch"
soname="libzelkperf_collect.so.${version%%.*}"
declare -A expected=(
  [libzelkperf-collect1]="$lib/libzelkperf_collect.so.$version $lib/$soname"
  [libzelkperf-collect-dev]="usr/include/zelkperf_collect.h $lib/libzelkperf_collect.so
    $lib/cmake/zelkperf_collect/zelkperf_collectConfig.cmake
    $lib/cmake/zelkperf_collect/zelkperf_collectConfigVersion.cmake $lib/pkgconfig/zelkperf_collect.pc"
  [zelkperf-collect-tools]="usr/bin/zelkperf-host usr/bin/zelkperf-plot usr/bin/zelkperf-export
    usr/share/man/man1/zelkperf-host.1.gz usr/share/man/man1/zelkperf-plot.1.gz
    usr/share/man/man1/zelkperf-export.1.gz usr/share/zelkperf_collect/plot/zelkperf_export.py"
)
unpacked="$work/root"
mkdir -p "$unpacked"
for package in "${!expected[@]}"; do
  deb="$work/out/${package}_${version}_${deb_arch}.deb"
  [ -f "$deb" ] || fail "no $(basename "$deb")"
  [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "$(basename "$deb") is not $package"
  listing="$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||')"
  for f in ${expected[$package]} "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.gz"; do
    grep -qxF "$f" <<<"$listing" || fail "$package lacks /$f"
  done
  ! grep -q '\.a$' <<<"$listing" || fail "$package holds a static archive"
  # Installed-Size in KiB: at least the data, at most that plus a KiB per entry and the control files.
  installed="$(dpkg-deb -f "$deb" Installed-Size)"
  data_kib="$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - | awk '{s += int(($3 + 1023) / 1024); n++} END {print s, n}')"
  read -r kib entries <<<"$data_kib"
  [ "$installed" -ge "$kib" ] && [ "$installed" -le $((kib + entries + 8)) ] ||
    fail "$package: Installed-Size $installed KiB for $kib KiB of data in $entries entries"
  dpkg-deb -x "$deb" "$unpacked"
done

control="$(dpkg-deb --ctrl-tarfile "$work/out/libzelkperf-collect1_${version}_${deb_arch}.deb" | tar -xOf - ./shlibs ./triggers)"
grep -qx "libzelkperf_collect ${version%%.*} libzelkperf-collect1 (>= $version)" <<<"$control" ||
  fail "no shlibs line for $soname: $control"
grep -qx "activate-noawait ldconfig" <<<"$control" || fail "no ldconfig trigger: $control"
[ "$(dpkg-deb -f "$work/out/libzelkperf-collect1_${version}_${deb_arch}.deb" Multi-Arch)" = same ] || fail "the library is not Multi-Arch: same"
depends="$(dpkg-deb -f "$work/out/zelkperf-collect-tools_${version}_${deb_arch}.deb" Depends)"
for d in "libzelkperf-collect1 (= $version)" python3-matplotlib; do
  grep -qF "$d" <<<"$depends" || fail "zelkperf-collect-tools does not depend on $d: $depends"
done

for binary in "$unpacked/$lib/libzelkperf_collect.so.$version" "$unpacked/usr/bin/zelkperf-host"; do
  ! readelf -S "$binary" | grep -q '\.debug_\|\.symtab' || fail "$(basename "$binary") is not stripped"
done
# The debug symbols are kept: a -dbgsym package per binary package that has
# binaries, with the debug file under the stripped binary's build id.
for pair in "libzelkperf-collect1 $lib/libzelkperf_collect.so.$version" "zelkperf-collect-tools usr/bin/zelkperf-host"; do
  read -r package binary <<<"$pair"
  dbgsym="$work/out/${package}-dbgsym_${version}_${deb_arch}.deb"
  [ -f "$dbgsym" ] || fail "no $(basename "$dbgsym")"
  build_id="$(readelf -n "$unpacked/$binary" | sed -n 's/^ *Build ID: //p')"
  [ -n "$build_id" ] || fail "$binary has no build id"
  debug_file="usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
  dbgsym_listing="$(dpkg-deb -c "$dbgsym" | awk '{print $6}' | sed 's|^\./||')"
  grep -qxF "$debug_file" <<<"$dbgsym_listing" ||
    fail "$(basename "$dbgsym") lacks /$debug_file for $binary"
  dpkg-deb -x "$dbgsym" "$work/dbgsym"
  readelf -S "$work/dbgsym/$debug_file" | grep -q '\.debug_info' || fail "/$debug_file holds no debug information"
done
for program in "$unpacked"/usr/bin/*; do
  [ -f "$unpacked/usr/share/man/man1/$(basename "$program").1.gz" ] || fail "no man page for $(basename "$program")"
done

out="$(cd "$work" && "$unpacked/usr/bin/zelkperf-host" --duration 0.3 --interval 100 --print 2 --workload none \
  --no-log 2>&1)" || fail "the unpacked zelkperf-host failed: $out"
grep -q ']: PerfCollector Stop$' <<<"$out" || fail "the unpacked zelkperf-host printed no Stop line: $out"
echo "package test: passed ($(cd "$work/out" && echo *.deb))"
