#!/usr/bin/env bash
# Runs rigwarden on port 9070 over twelve simulated devices that tell the dashboard's story:
# one is off, one has stopped hashing, one runs at about 60 % of its rate, one rejects many
# shares and one names its short window after a 30 s log interval. Ctrl-C stops it all.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
demo="$build/demo"
port=9070

# A port that is already taken would only end in "In bind" after the simulators started.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "make demo: port $port is taken on this machine; stop what listens there first" >&2
  exit 1
fi

mkdir -p "$demo"
rm -f "$demo"/*.js
cp "$build"/web/* "$demo"/

# name, address, minersim modes ("off" for no simulator at all)
devices=(
  "rack1-a 127.0.0.2 -"
  "rack1-b 127.0.0.3 -"
  "rack1-c 127.0.0.4 -"
  "rack2-a 127.0.0.5 off"
  "rack2-b 127.0.0.6 hashing=0"
  "rack2-c 127.0.0.7 current=60"
  "rack3-a 127.0.0.8 rejects=6"
  "rack3-b 127.0.0.9 window=30"
  "rack3-c 127.0.0.10 -"
  "rack4-a 127.0.0.11 -"
  "rack4-b 127.0.0.12 rate=76500000"
  "rack10-a 127.0.0.13 -"
)
config='{\n  "mode": "manual",\n  "asics": {'
sims=()
separator=""
for entry in "${devices[@]}"; do
  read -r name address modes <<<"$entry"
  config+="$separator\n    \"$name\": { \"type\": \"A1066\", \"address\": \"$address\" }"
  separator=","
  case $modes in
    off) ;;
    -) sims+=("$address:4028") ;;
    *) sims+=("$address:4028=$modes") ;;
  esac
done
printf "$config\n  }\n}\n" > "$demo/asics.json"

"$build/minersim" "${sims[@]}" > "$demo/minersim.log" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
for _ in $(seq 50); do
  grep -q "minersim: ready" "$demo/minersim.log" && break
  if ! kill -0 $sim 2>/dev/null; then
    echo "make demo: the simulated devices could not start:" >&2
    cat "$demo/minersim.log" >&2
    exit 1
  fi
  sleep 0.1
done

echo "Demo folder: $demo (12 devices on 127.0.0.2 to 127.0.0.13; 127.0.0.5 is off)"
echo "Open http://127.0.0.1:$port/ in a browser. Ctrl-C stops the demo."
cd "$demo"
status=0
"$top/$build/rigwarden" -p "$port" || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 130 ]; then
  echo "make demo: rigwarden ended with status $status" >&2
fi
exit "$status"
