#!/usr/bin/env bash
# Compares ntool's access-code hash with Debian's Python (hashlib).
# usage: check-access-code.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
python=/usr/bin/python3
failures=0

for code in AB1234 aa0000 Kq4821 "" "with spaces" "пароль€" "🔑x" "a=b;c"; do
  expected=$($python -c 'import sys, hashlib; print(hashlib.pbkdf2_hmac("sha256", sys.argv[1].encode(), b"quivertoadsy", 5000, 32).hex())' "$code")
  actual=$("$ntool" access-code-hash "$code")
  if [ "$expected" != "$actual" ]; then
    echo "MISMATCH access-code-hash [$code]: expected $expected, got $actual"
    failures=$((failures + 1))
  fi
done

if "$ntool" access-code-hash >/dev/null 2>&1; then
  echo "access-code-hash without a code did not fail"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "access-code-hash agrees with hashlib"
exit "$failures"
