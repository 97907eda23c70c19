#!/usr/bin/env bash
# `self-update` of a signed 100 MB release from a loopback server beside `curl -o` of the same
# file, each with its peak memory. The program under test is a copy, so the build stays as it is.
# Usage: bench/self_update_bench.sh <quorvel-core> [rounds] [megabytes]
set -euo pipefail
exe=${1:?usage: self_update_bench.sh <quorvel-core> [rounds] [megabytes]}
rounds=${2:-4}
mb=${3:-100}
work=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
arch=$(uname -m); [ "$arch" = arm64 ] && arch=aarch64
asset=quorvel-core-$arch-unknown-linux-gnu

root=$work/www
mkdir -p "$root/repos/Orbanteq/quorvel-core/releases" "$root/dl"
head -c $((mb * 1048576)) /dev/urandom > "$root/dl/$asset"
openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
openssl pkeyutl -sign -inkey "$work/key.pem" -rawin -in "$root/dl/$asset" -out "$root/dl/$asset.sig"
pubkey=$(openssl pkey -in "$work/key.pem" -pubout -outform DER | tail -c 32 | base64)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base=http://127.0.0.1:$port
cat > "$root/repos/Orbanteq/quorvel-core/releases/latest" <<JSON
{"tag_name": "v99.0.0", "assets": [
 {"name": "$asset", "browser_download_url": "$base/dl/$asset", "size": $((mb * 1048576))},
 {"name": "$asset.sig", "browser_download_url": "$base/dl/$asset.sig", "size": 64}]}
JSON
(cd "$root" && exec python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1) &
server=$!
for _ in $(seq 50); do curl -sf "$base/repos/Orbanteq/quorvel-core/releases/latest" >/dev/null && break; sleep 0.1; done

export QUORVEL_HOME=$work/home QUORVEL_SELF_UPDATE_API_BASE=$base QUORVEL_SELF_UPDATE_PUBKEY_B64=$pubkey
mkdir -p "$QUORVEL_HOME" "$work/bin"
measure() { /usr/bin/time -f '%e %M' "$@" 2>&1 >/dev/null | tail -1; }
[ -n "${SELF_UPDATE_BENCH_PERF:-}" ] && { cp "$exe" "$work/bin/quorvel-core"; ${SELF_UPDATE_BENCH_TOOL:-perf record -g -o} "$SELF_UPDATE_BENCH_PERF" "$work/bin/quorvel-core" self-update >/dev/null 2>&1; exit 0; }
for r in $(seq 1 "$rounds"); do
  cp "$exe" "$work/bin/quorvel-core"
  sync
  ours=$(measure "$work/bin/quorvel-core" self-update)
  cmp -s "$work/bin/quorvel-core" "$root/dl/$asset" || { echo "round $r: installed bytes differ" >&2; exit 1; }
  rm -f "$work/curl.out"
  sync
  theirs=$(measure curl -s -o "$work/curl.out" "$base/dl/$asset")
  read -r ours_s ours_kb <<<"$ours"
  read -r curl_s curl_kb <<<"$theirs"
  printf 'round %d: self-update %.2f s %d KiB peak; curl -o %.2f s %d KiB peak; ratio %.2f\n' \
    "$r" "$ours_s" "$ours_kb" "$curl_s" "$curl_kb" "$(echo "$ours_s / $curl_s" | bc -l)"
done
