#!/usr/bin/env bash
# Runs the echo demo: a server on an endpoint and a client that sends two
# texts and expects them back, under a private TLM_ROOT.
set -euo pipefail
demo=$1
root=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$root"' EXIT
mkdir -p "$root/var/tmp"
chmod 1777 "$root/var/tmp"
export TLM_ROOT=$root
guid=2F1C0B9A-7E6D-4C5B-8A79-6F5E4D3C2B1A

"$demo" serve "$guid" >"$root/server.out" 2>&1 &
server=$!
for _ in $(seq 100); do
  grep -q "^listening on $guid" "$root/server.out" && break
  sleep 0.05
done
grep -q "^listening on $guid" "$root/server.out" || { cat "$root/server.out"; exit 1; }

out=$("$demo" send "$guid" hello "two words")
expected=$'echo: hello\necho: two words'
[[ "$out" == "$expected" ]] || { echo "unexpected client output: $out"; exit 1; }
grep -q '^stream "echo-client" from pid [0-9]*, user ' "$root/server.out"

# A second endpoint nobody serves: the client fails at once.
if "$demo" send 00000000-0000-0000-0000-000000000001 x 2>"$root/none.err"; then exit 1; fi
grep -q "connect failed: NotFound" "$root/none.err"

kill -TERM "$server"
wait "$server"
echo "demo ok"
