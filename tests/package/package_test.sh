#!/usr/bin/env bash
# The installed package as a host developer meets it:
#   - the headers are exactly the public ones, all in include/kiv/;
#   - a host that references every declared function builds with nothing but
#     pkg-config's flags (only include/ on its path), links, and runs;
#   - the library's exports are the functions the headers declare: each one the
#     host references, the rest members of exported classes that their header
#     declares (private members a host cannot name);
#   - the pkg-config lines of docs/hosts.md work as written;
#   - the example host builds through CMake and pkg-config and runs against the
#     installed kivsim; the installed kiv pings its embedded station.
#
#   package_test.sh --build BUILD_DIR SOURCE_DIR [SANITIZER]   installs BUILD_DIR first
#   package_test.sh --prefix PREFIX SOURCE_DIR                 an installed tree (e.g. dpkg -x)
set -euo pipefail

mode=$1
where=$2
source=$3
sanitize=${4:-}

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
  echo "package_test: $*" >&2
  exit 1
}

# docs/hosts.md installs into $HOME/kiv.
home=$work/home
mkdir -p "$home"
case "$mode" in
  --build)
    prefix=$home/kiv
    cmake --install "$where" --prefix "$prefix" >"$work/install.log" || fail "install failed"
    ;;
  --prefix) prefix=$(cd "$where" && pwd) ;;
  *) fail "give --build DIR or --prefix DIR" ;;
esac

# A host is built with the library's sanitizer, whose runtime must load first.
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
export LD_LIBRARY_PATH=$libdir

# --- Headers: the public ones, nothing else, all in include/kiv -------------
expected="ConfigData.h Job.h JobData.h JobList.h JobRunner.h KivErrors.h KivExport.h"
expected+=" KivFrameTrace.h KivManager.h KivMessageSink.h KivPlatform.h"
[ -f "$source/interface/kiv_c.h" ] && expected+=" kiv_c.h"
installed=$(cd "$prefix/include" && find . -type f | sed 's|^\./||' | sort | xargs)
wanted=$(for h in $expected; do echo "kiv/$h"; done | sort | xargs)
[ "$installed" = "$wanted" ] ||
  fail "installed headers differ from the public ones:
  installed: $installed
  expected:  $wanted"

# --- A host of every declared function, with pkg-config's flags only --------
export PKG_CONFIG_PATH=$libdir/pkgconfig
pc_flags=$(pkg-config --cflags --libs kiv) || fail "pkg-config does not know kiv"
case "$pc_flags" in
  *"include/kiv"*) fail "pkg-config puts include/kiv on the host's path: $pc_flags" ;;
esac
host=$work/every_declared_function
# shellcheck disable=SC2086
c++ -std=c++17 -Wall -Wextra -Werror $flags "$source/tests/package/EveryDeclaredFunction.cpp" \
    -o "$host" $pc_flags ||
  fail "a host of every declared function does not build and link against the package"
"$host" run >"$work/host.log" 2>&1 || { cat "$work/host.log"; fail "the host does not run"; }

# The library's own names (the runtime's template instances left out, also
# those that demangle with their return type first), and the
# ones the host takes from it.
own_names() {
  c++filt | grep -v -E '^(std::|__gnu_cxx::|__cxxabiv1::|typeinfo name for |guard variable)' |
    grep -v -E '^[^(]*[ *&](std|__gnu_cxx)::' |
    grep -v -E '^decltype \(.*\) (std|__gnu_cxx)::' |
    grep -v -E ' for (std|__gnu_cxx)::' | sort -u
}
nm -D --defined-only "$library" | awk '{print $NF}' | own_names |
  grep -v -E '^(vtable|typeinfo) for ' >"$work/exports.txt"
nm -D --undefined-only "$host" | awk '{print $NF}' | sed 's/@.*//' | own_names >"$work/used.txt"
comm -12 "$work/exports.txt" "$work/used.txt" >"$work/referenced.txt"
comm -23 "$work/exports.txt" "$work/used.txt" >"$work/unreferenced.txt"
while IFS= read -r symbol; do
  # Class::Member(...) of a class the headers declare, with the member declared.
  qualified=${symbol%%(*}
  # A template instance demangles with its return type first and its
  # arguments behind the member's name.
  qualified=${qualified##* }
  class=${qualified%::*}
  member=${qualified##*::}
  member=${member#\~}
  member=${member%%<*}
  [ "$class" != "$qualified" ] || fail "exported without a host reference: $symbol"
  grep -q -E "class KIV_API ${class} |struct KIV_API ${class} |union KIV_API ${class} " \
    "$prefix"/include/kiv/*.h || fail "exported, of no exported class: $symbol"
  grep -q -w -- "$member" "$prefix"/include/kiv/*.h || fail "exported, declared nowhere: $symbol"
done <"$work/unreferenced.txt"
echo "package_test: $(wc -l <"$work/exports.txt") exported functions:" \
  "$(wc -l <"$work/referenced.txt") referenced by the host," \
  "$(wc -l <"$work/unreferenced.txt") members a host cannot name (private, or the records' own)"

# --- The pkg-config lines of docs/hosts.md, as written (its install into $HOME/kiv) --
if [ -z "$sanitize" ] && [ "$mode" = "--build" ]; then
  readme_lines=$(sed -n '/^    # pkg-config$/,/^$/p' "$source/docs/hosts.md" | sed '1d;s/^    //')
  [ -n "$readme_lines" ] || fail "docs/hosts.md has no pkg-config lines"
  mkdir -p "$work/readme"
  cp "$source/examples/kiv_example.cpp" "$work/readme/myhost.cpp"
  (cd "$work/readme" && env -u PKG_CONFIG_PATH -u LD_LIBRARY_PATH HOME="$home" \
    bash -euo pipefail -c "$readme_lines") >"$work/readme.log" 2>&1 ||
    { cat "$work/readme.log"; fail "the pkg-config lines of docs/hosts.md do not build (prefix $prefix)"; }
  env -u LD_LIBRARY_PATH "$work/readme/myhost" --help >/dev/null ||
    fail "the host of docs/hosts.md does not run without LD_LIBRARY_PATH"
fi

# --- The example host through CMake and pkg-config ---------------------------
examples=$source/examples
cmake -S "$examples" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" >"$work/cmake.log" ||
  { cat "$work/cmake.log"; fail "configure"; }
cmake --build "$work/cmake" >"$work/build.log" || { cat "$work/build.log"; fail "cmake build"; }
# shellcheck disable=SC2086
c++ -std=c++17 $flags "$examples/kiv_example.cpp" -o "$work/kiv_example_pc" $pc_flags \
    -Wl,-rpath,"$libdir" || fail "pkg-config build"
# The C example as plain C89, through the same pkg-config flags.
# shellcheck disable=SC2086
cc -std=c89 -pedantic-errors $flags "$examples/kiv_c_example.c" -o "$work/kiv_c_example_pc" \
   $pc_flags -Wl,-rpath,"$libdir" || fail "pkg-config build of the C example"

examples_built=("$work/cmake/kiv_example" "$work/kiv_example_pc" "$work/cmake/kiv_c_example"
                "$work/kiv_c_example_pc")
for example in "${examples_built[@]}"; do
  "$example" --help >/dev/null || fail "$example --help"
done

if [ -x "$prefix/bin/kiv" ] && ls "$prefix"/share/man/man1/kiv.1* >/dev/null 2>&1; then
  bash "$source/tests/package/tools_test.sh" "$prefix"
fi
if [ -x "$prefix/bin/kiv" ]; then
  "$prefix/bin/kiv" --timing pollInterval=2 ping >"$work/kiv.log" 2>&1 ||
    { cat "$work/kiv.log"; fail "installed kiv ping"; }
fi

if [ ! -x "$prefix/bin/kivsim" ]; then
  echo "package_test: kivsim not installed; built the example and ran --help only"
  exit 0
fi

# A station with the example's two variables and a block.
head -c 1500 /dev/urandom >"$work/block.bin"
cp "$source/examples/vars.txt" "$work/vars.txt"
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
echo "package_test: installed package built and ran both ways, in C++ and in C, against kivsim"
