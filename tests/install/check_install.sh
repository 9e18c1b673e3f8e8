#!/usr/bin/env bash
# check_install.sh BUILD_DIR WORK_DIR CONSUMER_DIR EXAMPLE_SOURCE CC SANITIZER_FLAGS PAIR RUNTIME BRIDGE
#
# Installs the build into a prefix under WORK_DIR, builds the example worker
# against that prefix alone (the CMake package, then pkg-config) and runs
# the pkg-config build against the example runtime (PAIR is
# run_example_pair.sh), so the installed library connects for real.
set -euo pipefail
build=$1 work=$2 consumer=$3 example=$4 cc=$5 flags=${6:-} pair=$7 runtime=$8 bridge=$9
rm -rf "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# Every installed file is in the manifest, the pkg-config file included.
grep -q '/pkgconfig/quendalith_worker.pc$' "$build/install_manifest.txt" ||
  { echo "pkg-config file missing from install_manifest.txt"; exit 1; }
while read -r file; do
  [[ -e "$file" || -L "$file" ]] || { echo "manifest lists a missing file: $file"; exit 1; }
done < "$build/install_manifest.txt"

# The library carries its SONAME and the link name points at it.
lib=$(find "$prefix" -name 'libquendalith_worker.so' | head -1)
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[[ "$soname" == libquendalith_worker.so.* ]] || { echo "no SONAME on $lib"; exit 1; }
[[ -e "$(dirname "$lib")/$soname" ]] || { echo "$soname not installed"; exit 1; }
libdir=$(dirname "$lib")

# CMake package: configure and build a separate project against the prefix.
cmake -S "$consumer" -B "$work/cmake" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DEXAMPLE_SOURCE="$example" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/worker_example" --version >/dev/null

# pkg-config: the flags it gives are all a compiler needs, but the loader
# does not search the prefix: the program carries it as its rpath (as the
# README says; LD_LIBRARY_PATH would do too).
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
"$cc" $flags -std=c11 -o "$work/pkgconfig_example" "$example" \
  $(pkg-config --cflags --libs quendalith_worker) -Wl,-rpath,"$libdir"
# ldd's output is read whole: grep -q stopping early would fail the pipe.
loaded=$(ldd "$work/pkgconfig_example")
grep -qF "$libdir/$soname" <<<"$loaded" ||
  { echo "the pkg-config build does not load $libdir/$soname:"; echo "$loaded"; exit 1; }
if ! bash "$pair" --check ModularTcp "$work/pkgconfig_example" "$runtime" "$bridge" \
  >"$work/pair.log" 2>&1; then
  cat "$work/pair.log"
  echo "the pkg-config build did not play the example against the runtime"
  exit 1
fi
echo "install test passed: $prefix"
