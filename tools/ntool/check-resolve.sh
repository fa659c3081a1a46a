#!/usr/bin/env bash
# Compares ntool resolve with the system's own resolver as getent ahosts
# shows it (the same lookup flags), for every name in /etc/hosts and for
# address literals, so that nothing leaves the machine. The addresses must
# come in the same order; ntool prints IPv6 in the host's own text form
# (four digits a group), which is checked literally for a few addresses and
# compared as addresses otherwise.
# usage: check-resolve.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
python=/usr/bin/python3
if [ ! -x "$python" ] || ! command -v getent >/dev/null; then
  echo "no $python or getent: skipped"
  exit 0
fi
failures=0

same() { # name expected actual
  if [ "$2" != "$3" ]; then
    echo "MISMATCH $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}

# One canonical address per line, as Python's ipaddress writes it.
canonical() {
  "$python" -c 'import ipaddress, sys
for line in sys.stdin.read().split():
    print(ipaddress.ip_address(line))'
}

names=$(awk '!/^[[:space:]]*#/ { for (i = 2; i <= NF; i++) print $i }' /etc/hosts | sort -u)
checked=0
for name in $names 127.0.0.1 ::1 "[::1]" ::ffff:10.1.2.3; do
  bare=${name#[}
  bare=${bare%]}
  expected=$(getent ahosts "$bare" | awk '$2 == "STREAM" { print $1 }' | canonical) || true
  if [ -z "$expected" ]; then
    continue
  fi
  actual=$("$ntool" resolve "$name" | canonical) || actual="(failed)"
  same "resolve $name" "$(echo $expected)" "$(echo $actual)"
  checked=$((checked + 1))
done
[ "$checked" -ge 3 ] || { echo "MISMATCH: only $checked names could be checked"; failures=$((failures + 1)); }

# The host's own text form, exactly.
same "text ::1" "::0001" "$("$ntool" resolve ::1)"
same "text mapped" "::ffff:0a01:0203" "$("$ntool" resolve ::ffff:10.1.2.3)"
same "text trailing run" "fe80:0000:0000:0000:0000:0000:0000:0000" "$("$ntool" resolve fe80::)"
same "text IPv4" "127.0.0.1" "$("$ntool" resolve 127.0.0.1)"

# Nothing to look up is an answer of its own: no address, a failing status.
if "$ntool" resolve "" >/dev/null 2>&1; then
  echo "MISMATCH: an empty name resolved"
  failures=$((failures + 1))
fi

exit $((failures ? 1 : 0))
