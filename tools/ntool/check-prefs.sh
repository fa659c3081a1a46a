#!/usr/bin/env bash
# Checks prefs-dump and prefs-set against Debian's Python (plistlib, json):
# Python writes stores that prefs-dump reads, and reads what prefs-set
# writes.
# usage: check-prefs.sh PATH-TO-NTOOL
set -euo pipefail
ntool=$1
python=/usr/bin/python3
work=$(mktemp -d)
source "$(dirname "$0")/batch.sh"
trap 'ntool_batch_stop >/dev/null || true; rm -rf "$work"' EXIT
ntool_batch_start "$ntool" "$work"
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Writes a store: the argument is the body of a Python dict literal; b(x) is
# x as binary property-list data.
write_store() {
  $python - "$1" "$2" <<'EOF'
import plistlib, sys
def b(x): return plistlib.dumps(x, fmt=plistlib.FMT_BINARY)
d = eval("{" + sys.argv[2] + "}")
open(sys.argv[1], "wb").write(plistlib.dumps(d, fmt=plistlib.FMT_BINARY))
EOF
}

# Runs a Python expression over the store as `d` (and its file mode as
# `mode`); fails the check when it is false.
expect_store() {
  if ! $python - "$1" "$2" <<'EOF'
import os, plistlib, sys
d = plistlib.load(open(sys.argv[1], "rb"))
mode = oct(os.stat(sys.argv[1]).st_mode & 0o777)
ok = eval(sys.argv[2])
if not ok:
    print("store:", d, "mode:", mode)
sys.exit(0 if ok else 1)
EOF
  then
    fail "store check: $2"
  fi
}

# Runs a Python expression over the JSON of prefs-dump as `j` (and the raw
# text as `t`).
expect_dump() {
  local out
  out=$(nt prefs-dump --store "$1")
  if ! $python - "$out" "$2" <<'EOF'
import json, sys
t = sys.argv[1]
j = json.loads(t)
ok = eval(sys.argv[2])
if not ok:
    print("dump:", t)
sys.exit(0 if ok else 1)
EOF
  then
    fail "dump check: $2"
  fi
}

store=$work/store.plist

# An older custom-code record, values of the wrong class and secrets.
write_store "$store" "'kQVAgentSettingAC': b({'kQVAgentAccessCodeMode': 1, 'kQVAgentAccessCode': 'Secret42'}),
  'listen_udp_ports': '5900,70000', 'listen_tcp_ports': '5900,5901', 'disable_udp': 'yes',
  'proxy_mode': 'custom', 'proxy_host': 'proxy.invalid', 'proxy_port': 3128, 'proxy_password': 'pw-9876',
  'config_token': 'tok-5555', 'lastImportedDigest': b'\x01\x02'"
expect_dump "$store" "j['kQVAgentAccessCodeMode'] == 1 and j['kQVAgentAccessCodeHash'] == '<REDACTED>'"
expect_dump "$store" "'kQVAgentAccessCode' not in j and 'listen_udp_ports' not in j and 'disable_udp' not in j"
expect_dump "$store" "j['listen_tcp_ports'] == [5900, 5901] and j['proxy_port'] == 3128"
expect_dump "$store" "j['proxy_password'] == '<REDACTED>' and j['config_token'] == '<REDACTED>'"
expect_dump "$store" "j['lastImportedDigest'] == 'data:AQI='"
expect_dump "$store" "all(s not in t for s in ('Secret42', 'pw-9876', 'tok-5555'))"
# Dumping only reads.
expect_store "$store" "d['listen_udp_ports'] == '5900,70000' and 'kQVAgentSettingAC' in d"

# A file that is no store is reported and left alone.
echo "not a property list" > "$work/broken.plist"
if nt prefs-dump --store "$work/broken.plist" >/dev/null 2>&1; then
  fail "prefs-dump accepted a broken store"
fi
[ "$(cat "$work/broken.plist")" = "not a property list" ] || fail "prefs-dump changed a broken store"

# prefs-set writes what Python reads.
store=$work/set.plist
nt prefs-set --store "$store" listen_udp_ports '[5900, 5901]'
expect_store "$store" "d['listen_udp_ports'] == '5900,5901' and mode == '0o600'"
nt prefs-set --store "$store" kQVAgentAccessCode '"AB1234"'
expect_store "$store" "d['kQVAgentAccessCodeCrypted'] == 'QUIxMjM0' and 'kQVAgentAccessCode' not in d"
expect_store "$store" "d['accessCodeLastUpdateTS'] > 0 and 'kQVAgentServices' not in d"
nt prefs-set --store "$store" kQVAgentSettingGSURL1New '"http://127.0.0.1:8080/gs"'
nt prefs-set --store "$store" disable_local_tcp true
nt prefs-set --store "$store" proxy_mode '"custom"'
nt prefs-set --store "$store" proxy_port 3128
nt prefs-set --store "$store" lastImportedDigest '"data:AQI="'
expect_store "$store" "d['kQVAgentSettingGSURL1New'] == 'http://127.0.0.1:8080/gs' and d['disable_local_tcp'] is True"
expect_store "$store" "d['proxy_mode'] == 'custom' and d['proxy_port'] == 3128 and d['lastImportedDigest'] == b'\x01\x02'"
# A custom code keeps only its hash, the one hashlib gives.
nt prefs-set --store "$store" kQVAgentAccessCodeMode 1
nt prefs-set --store "$store" kQVAgentAccessCode '"Kq4821"'
hash=$($python -c 'import hashlib; print(hashlib.pbkdf2_hmac("sha256", b"Kq4821", b"quivertoadsy", 5000, 32).hex())')
expect_store "$store" "d['kQVAgentAccessCodeMode'] == 1 and d['kQVAgentAccessCodeHash'] == '$hash'"
# null brings the built-in value back.
nt prefs-set --store "$store" disable_local_tcp null
expect_store "$store" "d['disable_local_tcp'] is False"

# Refused: nothing is written.
cp "$store" "$work/before.plist"
refuse() {
  if nt prefs-set --store "$store" "$@" 2>/dev/null; then
    fail "prefs-set accepted $*"
  fi
  cmp -s "$store" "$work/before.plist" || fail "prefs-set $* changed the store"
}
refuse kQVAgentShouldStart true
refuse no_such_key 1
refuse listen_tcp_ports '[5900, 70000]'
refuse listen_tcp_ports '"5900"'
refuse additional_candidates '["no address"]'
refuse disable_udp '"yes"'
refuse disable_udp yes
refuse proxy_port '"3128"'
refuse proxy_port 99999999999
refuse proxy_host 5
refuse kQVAgentAccessCodeMode 7
refuse kQVAgentAccessCode '"abc"'
refuse lastImportedDigest '"AQI="'
refuse disable_udp '{'
nt prefs-set --store "$store" proxy_mode '"none"'
cp "$store" "$work/before.plist"
refuse proxy_host '"proxy.invalid"'

# Without --store: the application's store under the configuration folder,
# which ntool finds from its environment when it starts.
ntool_batch_stop || fail "ntool batch"
export XDG_CONFIG_HOME=$work/config
"$ntool" prefs-set disable_udp true
files=$(find "$XDG_CONFIG_HOME" -name '*.plist')
[ "$(echo "$files" | wc -l)" = 1 ] || fail "expected one store under XDG_CONFIG_HOME, found: $files"
expect_store "$files" "d['disable_udp'] is True"
out=$("$ntool" prefs-dump)
case $out in *'"disable_udp":true'*) ;; *) fail "prefs-dump of the application's store: $out" ;; esac

[ "$failures" -eq 0 ] && echo "prefs-dump and prefs-set agree with plistlib"
exit "$failures"
