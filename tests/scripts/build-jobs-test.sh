#!/usr/bin/env bash
# scripts/build-jobs: the job count follows the cores and the memory (about
# 1.5 GiB a job), KIV_JOBS overrides it, and a compiler the system killed is
# told as out of memory with the command to run instead.
set -uo pipefail
helper="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
failed=0
passed=0
check() {  # NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    printf 'FAIL %s: expected "%s", got "%s"\n' "$1" "$2" "$3"
    failed=$((failed + 1))
  fi
}
. "$helper"

# cores, MemAvailable in KiB, KIV_JOBS -> jobs
while read -r cores kb forced expected; do
  printf 'MemTotal: 99999999 kB\nMemAvailable: %s kB\n' "$kb" >"$dir/meminfo"
  [ "$forced" = "-" ] && forced=""
  got="$(KIV_CORES="$cores" KIV_MEMINFO="$dir/meminfo" KIV_JOBS="$forced" kiv_build_jobs)"
  check "cores $cores, $kb KiB, KIV_JOBS '$forced'" "$expected" "$got"
done <<'CASES'
16 25165824 - 16
16 4194304 - 2
2 25165824 - 2
8 1000000 - 1
15 3145728 - 2
4 4194304 3 3
CASES

# A cmake whose compiler was killed: the build fails and says why.
mkdir -p "$dir/bin"
cat >"$dir/bin/cmake" <<'FAKE'
#!/usr/bin/env bash
echo "FAILED: tools/kiv/CMakeFiles/kiv_cli.dir/CliCommands.cpp.o"
echo "c++: fatal error: Killed signal terminated program cc1plus"
exit 1
FAKE
chmod +x "$dir/bin/cmake"
out="$(cd "$dir" && PATH="$dir/bin:$PATH" KIV_JOBS=4 bash -c ". '$helper'; kiv_build '$dir/log' build 2>&1" scripts/run)"
status=$?
check "killed: status" 1 "$status"
case "$out" in
  *"out of memory: run with fewer jobs (KIV_JOBS=2 scripts/run ...)"*) passed=$((passed + 1)) ;;
  *) printf 'FAIL killed: no out-of-memory word in:\n%s\n' "$out"; failed=$((failed + 1)) ;;
esac
# Another failure is not told as memory.
printf '#!/usr/bin/env bash\necho "error: expected ;"\nexit 1\n' >"$dir/bin/cmake"
out="$(cd "$dir" && PATH="$dir/bin:$PATH" bash -c ". '$helper'; kiv_build '$dir/log2' build 2>&1" scripts/run)"
case "$out" in
  *"out of memory"*) printf 'FAIL other: told as memory:\n%s\n' "$out"; failed=$((failed + 1)) ;;
  *) passed=$((passed + 1)) ;;
esac
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
