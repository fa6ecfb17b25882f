#!/usr/bin/env bash
# scripts/offline: a command that sends nothing off the machine passes with its own status; one that sends
# a datagram to a public address (IPv4 or IPv6) fails, naming where it was meant to go, even when the
# command itself succeeded; one aimed at the documentation blocks is not counted; and a scripts/offline
# started inside another makes a namespace of its own. Every packet a case sends is sent only from inside
# such a namespace (the case checks for its veth first), so none can leave the machine; where no namespace
# can be made the test is skipped.
#
#   tests/scripts/offline_test.sh
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
offline=(bash "$root/scripts/offline")
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

out=$("${offline[@]}" true 2>&1)
rc=$?
if grep -q "NOT PROVEN" <<<"$out"; then
  echo "SKIP: no network namespace can be made here: $out"
  exit 77
fi
[ $rc -eq 0 ] || fail "a quiet command failed ($rc): $out"
grep -q "no packet was sent off the machine" <<<"$out" || fail "a quiet command was not said clean: $out"

out=$("${offline[@]}" false 2>&1)
[ $? -ne 0 ] || fail "the command's own failure was lost: $out"

# Sends only where the set-up's veth is there: inside the namespace, whose default routes lead into it.
inside='ip -o link show offline0 >/dev/null 2>&1 || exit 99'
rows=(
  "udp4|1.1.1.1 . udp . 53|echo probe >/dev/udp/1.1.1.1/53"
  "udp6|2606:4700:4700::1111 . udp . 443|echo probe >/dev/udp/2606:4700:4700::1111/443"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name meant send <<<"$row"
  out=$("${offline[@]}" bash -c "$inside; $send; exit 0" 2>&1)
  rc=$?
  [ $rc -ne 99 ] || fail "$name: the command ran outside the namespace: $out"
  [ $rc -ne 0 ] || fail "$name: a packet sent off the machine passed: $out"
  grep -q "FAILED: 1 packets were sent off the machine" <<<"$out" || fail "$name: not counted once: $out"
  grep -qF "$meant" <<<"$out" || fail "$name: not named as meant for $meant: $out"
done

out=$("${offline[@]}" bash -c "$inside; echo probe >/dev/udp/192.0.2.1/53; echo probe >/dev/udp/2001:db8::1/53" 2>&1)
[ $? -eq 0 ] || fail "a datagram to the documentation blocks was counted: $out"

# Nested: the inner one counts its own command's packet and fails; the outer one saw nothing of it.
out=$("${offline[@]}" bash "$root/scripts/offline" bash -c "$inside; echo probe >/dev/udp/1.1.1.1/53" 2>&1)
rc=$?
[ $rc -ne 99 ] || fail "nested: the command ran outside a namespace: $out"
[ "$(grep -c "FAILED: 1 packets" <<<"$out")" = 1 ] || fail "nested: the inner packet was not counted by the inner run alone: $out"
[ "$(grep -c "no packet was sent off the machine" <<<"$out")" = 1 ] || fail "nested: the outer run did not stay clean: $out"
[ $rc -ne 0 ] || fail "nested: the inner failure was lost: $out"
out=$("${offline[@]}" bash "$root/scripts/offline" true 2>&1)
[ $? -eq 0 ] || fail "nested: a quiet command failed: $out"
echo "PASS"
