#!/usr/bin/env bash
# The installed tools as a field engineer meets them: --version, man pages
# made from --help, and bash completion that offers the subcommands kiv lists.
#   tools_test.sh PREFIX
set -euo pipefail
prefix=$1
fail() {
  echo "tools_test: $*" >&2
  exit 1
}
for tool in kiv kivsim; do
  [ -x "$prefix/bin/$tool" ] || fail "$tool not installed"
  version=$("$prefix/bin/$tool" --version)
  [[ "$version" =~ ^$tool\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$tool --version says '$version'"
  page=$(ls "$prefix/share/man/man1/$tool.1"* 2>/dev/null | head -n 1)
  [ -n "$page" ] || fail "no man page of $tool"
  # The page's text is captured, not piped into grep -q: under pipefail grep's
  # early exit would fail zcat with SIGPIPE on a page larger than a pipe holds.
  text=$(zcat -f "$page")
  grep -q "^\.TH ${tool^^} " <<<"$text" || fail "$page is no man page of $tool"
  grep -q -E -- '(port|pty)' <<<"$text" || fail "$page lacks the options"
  [ -f "$prefix/share/bash-completion/completions/$tool" ] || fail "no bash completion of $tool"
done
grep -q 'Exit status' <<<"$(zcat -f "$(ls "$prefix/share/man/man1/kivsim.1"*)")" ||
  fail "kivsim's man page does not give its exit statuses"
for tool in kiv kivsim; do
  grep -q '^\.SH EXAMPLES' <<<"$(zcat -f "$(ls "$prefix/share/man/man1/$tool.1"*)")" ||
    fail "$tool's man page has no examples"
done

# The completion, run as bash runs it, against the installed kiv.
complete_words() {
  PATH="$prefix/bin:$PATH" bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _kiv; printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix/share/bash-completion/completions/kiv" "$@"
}
listed=$("$prefix/bin/kiv" --help | awk '/^Subcommands:$/ {s = 1; next} s && /^  [a-z]/ {print $1}' | sort | xargs)
offered=$(complete_words kiv "" | sort | xargs)
[ -n "$listed" ] && [ "$offered" = "$listed" ] ||
  fail "completion offers '$offered', kiv lists '$listed'"
# Every subcommand kiv lists has its section, with its own options, in the man page.
page=$(zcat -f "$(ls "$prefix/share/man/man1/kiv.1"*)")
for sub in $listed; do
  grep -q "^\.SS \"kiv $sub\"" <<<"$page" || fail "kiv's man page lacks the subcommand $sub"
done
grep -q '^\\fB\\-\\-interval' <<<"$page" || fail "kiv's man page lacks watch's options"
[ "$(complete_words kiv --port /dev/null dow | xargs)" = "download" ] ||
  fail "completion after a line option"
grep -q -- '--hmi' <<<"$(complete_words kiv upload --h)" || fail "completion of upload's options"
echo "tools_test: versions, man pages and completion of kiv ($(wc -w <<<"$listed") subcommands) and kivsim"
