#!/usr/bin/env bash
# Checks `ntool batch`, which the other checks use to run their cases in one
# process: each case answers what the same command run on its own answers
# (output, messages, status), words are split and quoted as the shell does,
# the redirections go where they say, one case's input or output never
# reaches the next, and bad lines get the shell's statuses with a message.
# usage: check-batch.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "MISMATCH $1"
  failures=$((failures + 1))
}

# Every line of cases.txt at once, as a file.
head -c 70000 /dev/urandom > "$work/in"
printf 'zz\nyy\n' > "$work/two-lines"
printf 'qq\n' > "$work/one-line"
cat > "$work/cases.txt" <<EOF
# A comment and a blank line get no answer.

sha256 <$work/in >$work/sha256
base64-encode < '$work/in' > "$work/b64"
base64-decode <$work/b64 >$work/back 2>$work/back.err
varint-encode 300 '-1' "64" >$work/varints
varint-decode 'ff ff' >$work/bad-varint 2>$work/bad-varint.err
video-message-decode <$work/two-lines >/dev/null 2>$work/first.err
video-message-decode <$work/one-line >/dev/null 2>$work/second.err
video-message-decode >$work/nothing 2>$work/nothing.err
pbkdf2 'pass word' "it's" 1 8 >$work/quoted
pbkdf2 pass\ word it\'s 1 8 >$work/escaped
pbkdf2 'pass
word' salt 1 8 >$work/newline
pbkdf2 '>x' salt 1 8 >$work/not-a-redirection
no-such-command >$work/unknown.out
sha256 <$work/missing/file >$work/unopened
sha256 >
sha256 <$work/in <$work/in >$work/twice
batch >$work/nested
sha256 'unclosed
EOF
"$ntool" batch < "$work/cases.txt" > "$work/answers" 2> "$work/errors" || fail "batch ended with status $?"
# One answer per case, in order; the last case never closes its quote.
want="0 0 0 0 1 1 1 0 0 0 0 0 127 1 2 2 127 2"
[ "$(tr '\n' ' ' < "$work/answers" | sed 's/ $//')" = "$want" ] || fail "answers [$(tr '\n' ' ' < "$work/answers")], not [$want]"

# Each case against the same command in a process of its own.
same() { # name expected actual
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}
same sha256 "$("$ntool" sha256 < "$work/in")" "$(cat "$work/sha256")"
same base64 "$("$ntool" base64-encode < "$work/in")" "$(cat "$work/b64")"
cmp -s "$work/in" "$work/back" || fail "base64 round trip"
[ ! -s "$work/back.err" ] || fail "base64-decode said: $(cat "$work/back.err")"
same varints "$("$ntool" varint-encode 300 -1 64)" "$(cat "$work/varints")"
"$ntool" varint-decode 'ff ff' > "$work/alone.out" 2> "$work/alone.err" && fail "varint-decode accepted ff ff"
same "varint-decode's output" "$(cat "$work/alone.out")" "$(cat "$work/bad-varint")"
same "varint-decode's message" "$(cat "$work/alone.err")" "$(cat "$work/bad-varint.err")"
# The first case leaves a line unread; the second reads its own input only.
grep -q 'not hexadecimal: zz' "$work/first.err" || fail "first input: $(cat "$work/first.err")"
grep -q 'not hexadecimal: qq' "$work/second.err" || fail "second input: $(cat "$work/second.err")"
# Without a redirection a case reads nothing.
[ ! -s "$work/nothing" ] && [ ! -s "$work/nothing.err" ] || fail "a case without input read something"
same quoted "$("$ntool" pbkdf2 'pass word' "it's" 1 8)" "$(cat "$work/quoted")"
same escaped "$(cat "$work/quoted")" "$(cat "$work/escaped")"
same newline "$("$ntool" pbkdf2 $'pass\nword' salt 1 8)" "$(cat "$work/newline")"
same "quoted >" "$("$ntool" pbkdf2 '>x' salt 1 8)" "$(cat "$work/not-a-redirection")"
[ ! -e "$work/unopened" ] || fail "a case whose input cannot be opened ran"
[ ! -e "$work/twice" ] || fail "a case with two inputs ran"
for message in 'line 16: unknown command "no-such-command"' 'line 17: cannot open a redirection' \
  'line 18: ">" without a path' 'line 19: "<" given twice' 'line 20: unknown command "batch"' \
  'line 21: the input ends inside quotes'; do
  grep -qF "ntool batch: $message" "$work/errors" || fail "no message [$message] in [$(cat "$work/errors")]"
done

# One case at a time through the helper the checks use, as they use it.
source "$(dirname "$0")/batch.sh"
ntool_batch_start "$ntool" "$work"
same "nt sha256" "$(cat "$work/sha256")" "$(nt -i "$work/in" sha256)"
same "nt piped" "$(cat "$work/b64")" "$(nt -i - base64-encode < "$work/in")"
nt varint-decode zz 2> "$work/nt.err" > /dev/null && fail "nt: varint-decode zz passed"
grep -q 'usage: ntool varint-decode' "$work/nt.err" || fail "nt: message [$(cat "$work/nt.err")]"
status=0
nt no-such-command 2> "$work/nt-unknown.err" || status=$?
same "nt unknown" 127 "$status"
grep -q 'unknown command "no-such-command"' "$work/nt-unknown.err" || fail "nt unknown: [$(cat "$work/nt-unknown.err")]"
ntool_batch_stop || fail "the helper's batch ended badly"

if [ "$failures" -ne 0 ]; then
  echo "$failures mismatches"
  exit 1
fi
echo "ntool batch answers as ntool does"
