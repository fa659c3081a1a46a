#!/usr/bin/env bash
# Compares ntool's inflate and deflate with Debian's Python (zlib, gzip) and
# the gzip command in all three framings: what they compress we inflate,
# whole and as a stream; what we deflate they inflate; cut-off data fails.
# usage: check-compression.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
python=/usr/bin/python3
work=$(mktemp -d)
source "$(dirname "$0")/batch.sh"
trap 'ntool_batch_stop >/dev/null || true; rm -rf "$work"' EXIT
ntool_batch_start "$ntool" "$work"
failures=0

fail() {
  echo "MISMATCH $1"
  failures=$((failures + 1))
}

wbits() {
  case $1 in raw) echo -15 ;; zlib) echo 15 ;; gzip) echo 31 ;; esac
}

for size in 0 1 1000 200000; do
  head -c "$size" /dev/urandom > "$work/plain"
  $python -c "import sys; sys.stdout.write(('compressible line of text\\n' * $size)[:$size])" >> "$work/plain"
  for format in raw zlib gzip; do
    bits=$(wbits $format)
    $python -c "import sys, zlib; c = zlib.compressobj(6, zlib.DEFLATED, $bits); sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())" \
      < "$work/plain" > "$work/theirs"
    for mode in "" --stream; do
      nt -i "$work/theirs" -o "$work/back" inflate --format $format $mode || fail "inflate $format $mode/$size failed"
      cmp -s "$work/plain" "$work/back" || fail "inflate $format $mode/$size"
    done
    nt -i "$work/plain" -o "$work/ours" deflate --format $format || fail "deflate $format/$size failed"
    $python -c "import sys, zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read(), $bits))" \
      < "$work/ours" > "$work/back" || fail "python could not inflate our $format/$size"
    cmp -s "$work/plain" "$work/back" || fail "deflate $format/$size"
    # Cut off, the data must not pass for a whole stream.
    if [ "$size" -gt 0 ]; then
      head -c $(( $(stat -c %s "$work/theirs") - 3 )) "$work/theirs" > "$work/cut"
      for mode in "" --stream; do
        if nt -i "$work/cut" inflate --format $format $mode > /dev/null 2>&1; then
          fail "inflate $format $mode accepted a cut-off stream of $size"
        fi
      done
    fi
  done
  # The gzip command both ways.
  gzip -c < "$work/plain" > "$work/theirs.gz"
  nt -i "$work/theirs.gz" inflate --format gzip | cmp -s - "$work/plain" || fail "inflate of gzip -c/$size"
  nt -i "$work/plain" deflate --format gzip --level 1 | gzip -dc | cmp -s - "$work/plain" || fail "gzip -d of ours/$size"
done

if nt inflate --format zip > /dev/null 2>&1; then
  fail "inflate accepted an unknown format"
fi

ntool_batch_stop || failures=$((failures + 1))
if [ "$failures" -ne 0 ]; then
  echo "$failures mismatches"
  exit 1
fi
echo "ntool agrees with Python's zlib and the gzip command"
