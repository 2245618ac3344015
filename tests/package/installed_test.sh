#!/usr/bin/env bash
# The Debian packages as a system has them (as root): installs them with
# dpkg -i, builds the example hosts libkiv-doc ships against the installed
# files (CMake and pkg-config, nothing but the system's paths) and runs them
# against the installed kivsim, with the Python examples on the installed
# module (which finds libkiv.so.1 on the loader path) and on the wheel in a
# venv; then removes and purges the packages and checks that nothing of them is left.
#   installed_test.sh SOURCE_DIR WHEEL DEB...
set -euo pipefail
source=$1
wheel=$2
shift 2
debs=("$@")

work=$(mktemp -d)
fail() {
  echo "installed_test: $*" >&2
  exit 1
}
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
state() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' ' || true; }
for name in "${names[@]}"; do
  [ -z "$(state "$name")" ] || [ "$(state "$name")" = "un" ] ||
    fail "$name is installed already ($(state "$name")): remove it first (dpkg -P $name)"
done
purge() { dpkg -P "${names[@]}" >"$work/purge.log" 2>&1 || true; }
cleanup() {
  purge
  rm -rf "$work"
}
trap cleanup EXIT

dpkg -i "${debs[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
for name in "${names[@]}"; do
  [ "$(state "$name")" = "ii" ] || fail "$name is '$(state "$name")' after dpkg -i"
done
# The loader's cache listing is captured, not piped into grep -q: it can be
# larger than a pipe holds, and under pipefail grep's early exit would fail
# ldconfig with SIGPIPE.
cache=$(ldconfig -p)
grep -q 'libkiv\.so\.1 ' <<<"$cache" || fail "the ldconfig trigger did not register libkiv.so.1"
for tool in kiv kivsim; do
  grep -q EXAMPLES <<<"$(man -l /usr/share/man/man1/$tool.1.gz 2>/dev/null)" ||
    fail "man $tool has no EXAMPLES"
done
# The guides ship with their packages (dh_compress may have gzipped them).
for guide in python3-kiv/python.md kiv-tools/kiv.md kiv-tools/device-servers.md \
             kiv-tools/gateway.md kiv-tools/simulator.md libkiv-doc/hosts.md; do
  compgen -G "/usr/share/doc/$guide*" >/dev/null || fail "no guide /usr/share/doc/$guide"
done

# The examples as libkiv-doc ships them, built as a host developer builds them
# on this system.
cp -r /usr/share/doc/libkiv-doc/examples "$work/examples"
find "$work/examples" -name '*.gz' -exec gunzip {} +
examples=$work/examples
cmake -S "$examples" -B "$work/cmake" -G Ninja >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "the examples do not configure against the installed package"; }
cmake --build "$work/cmake" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "the examples do not build against the installed package"; }
pc_flags=$(pkg-config --cflags --libs kiv) || fail "pkg-config does not know kiv"
# shellcheck disable=SC2086
cc -std=c99 -Wall -Wextra -Werror "$examples/kiv_download.c" -o "$work/kiv_download_pc" \
  $pc_flags || fail "pkg-config build of kiv_download.c"
"$work/kiv_download_pc" 2>/dev/null && fail "kiv_download without arguments succeeded"

mkdir -p "$work/sim"
head -c 1500 /dev/urandom >"$work/sim/block.bin"
kivsim --pty --link "$work/sim/line" --vars "$examples/vars.txt" \
  --block "DEMO=$work/sim/block.bin" >"$work/sim/log" 2>&1 </dev/null &
sim=$!
for ((i = 0; i < 200; i++)); do [ -L "$work/sim/line" ] && break; sleep 0.05; done
for example in kiv_example kiv_c_example; do
  "$work/cmake/$example" "$work/sim/line" 2 DEMO "$work/$example.bin" >"$work/$example.log" 2>&1 ||
    { cat "$work/$example.log"; kill "$sim"; fail "$example against the installed kivsim"; }
  cmp -s "$work/sim/block.bin" "$work/$example.bin" || { kill "$sim"; fail "$example: upload differs"; }
done
env -u KIV_LIBRARY -u PYTHONPATH /usr/bin/python3 "$examples/kiv_example.py" \
  "$work/sim/line" 2 DEMO >"$work/py.log" 2>&1 || { cat "$work/py.log"; kill "$sim"; fail "kiv_example.py"; }
kill "$sim"
wait "$sim" 2>/dev/null || true
env -u KIV_LIBRARY -u PYTHONPATH bash "$source/tests/package/examples_test.sh" /usr/bin/kivsim \
  "$work/cmake" /usr/bin/python3 "$examples"

# The wheel, alone in a venv: the module finds the installed libkiv.so.1.
/usr/bin/python3 -m venv "$work/venv"
"$work/venv/bin/pip" install --no-index --no-deps -q "$wheel" >"$work/pip.log" 2>&1 ||
  { cat "$work/pip.log"; fail "the wheel does not install"; }
env -u KIV_LIBRARY -u PYTHONPATH bash "$source/tests/package/examples_test.sh" /usr/bin/kivsim "" \
  "$work/venv/bin/python" "$examples"

# Removed, then purged: nothing of them left.
files=$(for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done | awk '$1 !~ /^d/ {print $6}' | sed 's|^\.||')
dpkg -r "${names[@]}" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
for name in "${names[@]}"; do
  s=$(state "$name")
  # Only kiv-tools has a postrm (the gateway unit's state, cleared on purge),
  # so only it may stay 'rc' until the purge; the library has none (a postrm
  # that called ldconfig would leave it 'rc').
  [ -z "$s" ] || [ "$s" = "un" ] || { [ "$name" = kiv-tools ] && [ "$s" = "rc" ]; } ||
    fail "$name is '$s' after dpkg -r"
done
dpkg -P "${names[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg -P"; }
for name in "${names[@]}"; do
  s=$(state "$name")
  [ -z "$s" ] || [ "$s" = "un" ] || fail "$name is '$s' after dpkg -P"
done
left=""
for f in $files; do [ -e "$f" ] || [ -L "$f" ] && left+=" $f"; done
[ ! -e /usr/lib/python3/dist-packages/kiv ] || left+=" /usr/lib/python3/dist-packages/kiv"
[ -z "$left" ] || fail "left after the purge:$left"
cache=$(ldconfig -p)
grep -q 'libkiv\.so' <<<"$cache" && fail "libkiv.so still in the loader's cache"
echo "installed_test: ${#names[@]} packages installed, the examples built and ran on them" \
  "(C, C++, Python module, wheel), removed and purged without a trace"
