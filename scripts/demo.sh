#!/usr/bin/env bash
# Runs rigwarden on port 9070 over four simulated devices, one of which is switched off, with
# the dashboard. Ctrl-C stops rigwarden and the simulators.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
demo="$build/demo"

mkdir -p "$demo"
cp "$top"/web/*.js "$demo"/
cat > "$demo/asics.json" <<'JSON'
{
  "mode": "manual",
  "asics": {
    "rack1-a": { "type": "A1066", "address": "127.0.0.2" },
    "rack1-b": { "type": "A1066", "address": "127.0.0.3" },
    "rack1-c": { "type": "A1066", "address": "127.0.0.4" },
    "rack1-d": { "type": "A1066", "address": "127.0.0.5" }
  }
}
JSON

# 127.0.0.5 stays without a simulator, so the dashboard shows an unreachable device.
"$build/minersim" 127.0.0.2:4028 127.0.0.3:4028 127.0.0.4:4028=rate=76500000 > "$demo/minersim.log" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
sleep 0.3
if ! kill -0 $sim 2>/dev/null; then
  cat "$demo/minersim.log" >&2
  exit 1
fi

echo "Demo folder: $demo (devices on 127.0.0.2 to 127.0.0.4; 127.0.0.5 is off)"
echo "Open http://127.0.0.1:9070/ in a browser. Ctrl-C stops the demo."
cd "$demo"
"$top/$build/rigwarden" -p 9070 || true
