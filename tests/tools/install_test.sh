#!/usr/bin/env bash
# Installs the project into a temporary prefix, builds the example hosts (C++
# and C) against the installed package both through CMake and through
# pkg-config, and runs them against a simulated station (kivsim --pty); without an installed kivsim
# they only run with --help. The installed kiv runs one ping against its
# embedded station.
#   install_test.sh BUILD_DIR EXAMPLES_DIR [SANITIZER]
set -euo pipefail

build=$1
examples=$2
sanitize=${3:-}

work=$(mktemp -d)
sim_pid=""
drain_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [ -n "$drain_pid" ]; then
    wait "$drain_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "install_test: $*" >&2
  exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "install failed"

# The example is built with the library's sanitizer, whose runtime must load first.
flags=""
case "$sanitize" in
  address) flags="-fsanitize=address,undefined" ;;
  thread) flags="-fsanitize=thread" ;;
esac

library=$(find "$prefix" -name 'libkiv.so.*.*' | head -n 1)
[ -n "$library" ] || fail "no libkiv.so installed"
libdir=$(dirname "$library")
soname=$(objdump -p "$library" | awk '/SONAME/ {print $2}')
[ "$soname" = "libkiv.so.1" ] || fail "SONAME is '$soname', not libkiv.so.1"
[ -e "$libdir/libkiv.so" ] && [ -e "$libdir/$soname" ] || fail "library links missing"
for header in KivManager.h KivMessageSink.h ConfigData.h JobData.h KivErrors.h KivExport.h \
              SerialPort.h Notice.h FrameTrace.h JobRunner.h kiv_c.h; do
  [ -f "$prefix/include/kiv/$header" ] || fail "header $header not installed"
done

# Through CMake.
cmake -S "$examples" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" >"$work/cmake.log" ||
  { cat "$work/cmake.log"; fail "configure"; }
cmake --build "$work/cmake" >"$work/build.log" || { cat "$work/build.log"; fail "cmake build"; }

# Through pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
pc_flags=$(pkg-config --cflags --libs kiv) || fail "pkg-config does not know kiv"
# shellcheck disable=SC2086
c++ -std=c++17 $flags "$examples/kiv_example.cpp" -o "$work/kiv_example_pc" $pc_flags \
    -Wl,-rpath,"$libdir" || fail "pkg-config build"
# shellcheck disable=SC2086
cc -std=c89 -pedantic-errors $flags "$examples/kiv_c_example.c" -o "$work/kiv_c_example_pc" \
   $pc_flags -Wl,-rpath,"$libdir" || fail "pkg-config build of the C example"

examples_built=("$work/cmake/kiv_example" "$work/kiv_example_pc" "$work/cmake/kiv_c_example"
                "$work/kiv_c_example_pc")
for example in "${examples_built[@]}"; do
  "$example" --help >/dev/null || fail "$example --help"
done

if [ -x "$prefix/bin/kiv" ]; then
  "$prefix/bin/kiv" --timing pollInterval=2 ping >"$work/kiv.log" 2>&1 ||
    { cat "$work/kiv.log"; fail "installed kiv ping"; }
fi

if [ ! -x "$prefix/bin/kivsim" ]; then
  echo "install_test: kivsim not installed; built the example and ran --help only"
  exit 0
fi

# A station with the example's two variables and a block.
head -c 1500 /dev/urandom >"$work/block.bin"
printf '10080001000000000000 1234\n10080002000000000000 6B6976 9\n' >"$work/vars.txt"
mkfifo "$work/sim.out"
"$prefix/bin/kivsim" --pty --vars "$work/vars.txt" --block "DEMO=$work/block.bin" \
  >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
exec 3<"$work/sim.out"
device=""
while IFS= read -r -t 10 line <&3; do
  device=$(grep -o '/dev/pts/[0-9]*' <<<"$line" || true)
  [ -n "$device" ] && break
done
[ -n "$device" ] || { cat "$work/sim.err"; fail "kivsim printed no device"; }
cat <&3 >"$work/sim.log" &
drain_pid=$!
exec 3<&-

for example in "${examples_built[@]}"; do
  rm -f "$work/upload.bin"
  "$example" "$device" 2 DEMO "$work/upload.bin" >"$work/example.log" 2>&1 ||
    { cat "$work/example.log"; fail "$example against kivsim"; }
  grep -q "variable 1: return code 0xFF, transport size 4, length 16: 12 34" "$work/example.log" ||
    { cat "$work/example.log"; fail "$example: variable 1 not read"; }
  cmp -s "$work/block.bin" "$work/upload.bin" || fail "$example: uploaded file differs"
done
echo "install_test: installed package built and ran both ways, in C++ and in C, against kivsim"
