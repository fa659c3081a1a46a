#!/usr/bin/env bash
# Checks what ntool reports about the machine against the system's own tools:
# the interfaces against iproute2's list (loopback listed but never usable),
# and a scenario file named by ZU_VMAC_SCENARIO reaching the device facts.
set -euo pipefail
ntool="$1"
ip=$(command -v ip || true)
[ -z "$ip" ] && [ -x /usr/sbin/ip ] && ip=/usr/sbin/ip
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -n "$ip" ]; then
  "$ntool" interfaces --all >"$work/all"
  # Interfaces with an address, in the kernel's order.
  "$ip" -o addr show | awk '{print $2}' | uniq >"$work/expected"
  grep -v -e '^primary:' -e '^gateway:' "$work/all" | awk '$4 != "" {print $1}' >"$work/listed"
  diff -u "$work/expected" "$work/listed"
  if grep -q '^lo .* active' "$work/all"; then
    echo "loopback counted as usable"; cat "$work/all"; exit 1
  fi
  "$ntool" interfaces >"$work/usable"
  if grep -q -e '^lo ' -e ' 127\.0\.0\.1' -e ' ::0001' "$work/usable"; then
    echo "loopback or its address among the usable"; cat "$work/usable"; exit 1
  fi
fi

cat >"$work/scenario.json" <<'JSON'
{"name": "check", "device": {"model": "iMac17,1", "osVersion": "10.15.7", "serialNumber": "C02CHECK",
 "localHostName": "checkhost", "platformUUID": null}}
JSON
ZU_VMAC_SCENARIO="$work/scenario.json" "$ntool" device-info >"$work/device"
grep -q '^Mac OS X 10.15.7 iMac17,1 cpus: .* s/n: C02CHECK' "$work/device" || { cat "$work/device"; exit 1; }
grep -q '^local host name: checkhost$' "$work/device" || { cat "$work/device"; exit 1; }
grep -q '"os_name":"Catalina"' "$work/device" || { cat "$work/device"; exit 1; }
grep -q '"deviceuid":"__no_device_uid__"' "$work/device" || { cat "$work/device"; exit 1; }

# A scenario that cannot be used is refused and the default stands.
echo '{"device": {"modle": "x"}}' >"$work/bad.json"
ZU_VMAC_SCENARIO="$work/bad.json" "$ntool" device-info >"$work/default" 2>"$work/log"
grep -q 'device.modle: unknown key' "$work/log" || { cat "$work/log"; exit 1; }
grep -q '^Mac OS X 12.6.1 MacBookPro16,1 ' "$work/default" || { cat "$work/default"; exit 1; }
echo "machine facts agree"
