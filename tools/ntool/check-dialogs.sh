#!/usr/bin/env bash
# The approval dialog and the file panels driven as a person at a terminal
# drives them: plain-renderer lines read, commands typed on standard input.
# usage: check-dialogs.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
failures=0
folder=$(mktemp -d /tmp/zu-dialogs-XXXXXX)
trap 'rm -rf "$folder"' EXIT
mkdir "$folder/sub"

# expect WHAT OUTPUT NEEDLE: the output holds the needle.
expect() {
  if ! grep -qF -- "$3" <<<"$2"; then
    echo "FAILED $1: no \"$3\" in:"
    echo "$2" | grep -v '^[0-9:.]* [0-9a-f]* \[' || true
    failures=$((failures + 1))
  fi
}

out=$(printf 'click AskAuthDialog m_allowButton\n' | "$ntool" ask-demo --ui=plain --name=Ann --email=E1 2>&1)
expect "allow" "$out" "[ui] AskAuthDialog | Ann (E1) would like to access your screen. | [Deny] | [Allow]"
expect "allow" "$out" "answer: 0"

out=$(printf 'click AskAuthDialog m_denyButton\n' |
  "$ntool" ask-demo --ui=plain --method=8 --name=Bob --email= --machine=M1 2>&1)
expect "deny" "$out" "Bob (Remote user M1) would like to access your files."
expect "deny" "$out" "answer: -5"

# Nobody answers: the dialog stays until input ends, and no answer is sent.
if out=$(printf '' | "$ntool" ask-demo --ui=plain --method=2 2>&1); then
  echo "FAILED unanswered: ask-demo reported an answer"
  failures=$((failures + 1))
fi
expect "unanswered" "$out" "would like to observe your screen."

out=$(printf 'type NSavePanel pathField sub\nclick NSavePanel okButton\n' |
  "$ntool" panel-demo --ui=plain --folder="$folder" --name=report --types=txt 2>&1)
expect "save" "$out" "chosen: $folder/sub/report.txt"

out=$(printf 'click NSavePanel cancelButton\n' | "$ntool" panel-demo --ui=plain --folder="$folder" --name=x 2>&1 || true)
expect "cancel" "$out" "cancelled"

# Input ends with the panel showing: nobody can answer, so it is cancelled.
out=$(printf '' | "$ntool" panel-demo --ui=plain --folder="$folder" --name=x 2>&1 || true)
expect "unattended" "$out" "cancelled"

out=$(printf 'type NOpenPanel pathField sub\nclick NOpenPanel okButton\n' |
  "$ntool" panel-demo --ui=plain --open --directories --folder="$folder" 2>&1)
expect "open" "$out" "chosen: $folder/sub"

[ "$failures" -eq 0 ] && echo "dialogs and panels answer as a person drives them"
exit "$failures"
