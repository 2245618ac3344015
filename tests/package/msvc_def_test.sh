#!/usr/bin/env bash
# cmake/msvc-def.cmake, which turns interface/kiv_c.def into the input of
# llvm-dlltool for kiv.lib: the .def as it stands and lines of the bare form
# `name@N` pass; a line of another form, or a .def that lacks a function of
# kiv_c.h, stops the build with a message naming it.
#   msvc_def_test.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "msvc_def_test: $*" >&2
  exit 1
}
def=$source/interface/kiv_c.def
header=$source/interface/kiv_c.h
convert() { cmake -DDEF="$1" -DHEADER="$header" -DOUT="$work/out.def" -P "$source/cmake/msvc-def.cmake"; }

convert "$def" >"$work/log" 2>&1 || { cat "$work/log"; fail "the .def as it stands is refused"; }
functions=$(grep -c -E '^KIV_C_API .* KIV_CALL kiv_[a-z0-9_]+\(' "$header")
[ "$(grep -c -E '^  kiv_[a-z0-9_]+@[0-9]+$' "$work/out.def")" -eq "$functions" ] ||
  fail "not every function of kiv_c.h as name@N: $(cat "$work/out.def")"
grep -q '==' "$work/out.def" && fail "'== name' left in: $(cat "$work/out.def")"
[ "$(sed -n 2p "$work/out.def")" = EXPORTS ] || fail "no EXPORTS line"

# Case | how the .def is changed | what the message must name ("" passes)
cases=(
  "bare form|s/^  kiv_open@8 == kiv_open$/  kiv_open@8/|"
  "no argument bytes|s/^  kiv_open@8 == kiv_open$/  kiv_open == kiv_open/|kiv_open == kiv_open"
  "another export name|s/^  kiv_open@8 == kiv_open$/  kiv_open@8 == kiv_opened/|under another name"
  "a function missing|/^  kiv_close@4 == kiv_close$/d|kiv_close"
  "a stray word|s/^EXPORTS$/EXPORTS\\n  DATA/|DATA"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name edit expect <<<"$entry"
  sed "$edit" "$def" >"$work/case.def"
  cmp -s "$def" "$work/case.def" && fail "$name: the edit changed nothing"
  if convert "$work/case.def" >"$work/log" 2>&1; then
    [ -z "$expect" ] || fail "$name: accepted"
  else
    [ -n "$expect" ] || { cat "$work/log"; fail "$name: refused"; }
    grep -q -F -- "$expect" "$work/log" || { cat "$work/log"; fail "$name: the message does not name '$expect'"; }
  fi
done
echo "msvc_def_test: the .def as it stands and $((${#cases[@]})) changed forms handled"
