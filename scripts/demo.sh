#!/usr/bin/env bash
# Runs rigwarden over a simulated fleet of two sites, a few racks each, with one device of
# every state and every fault the dashboard shows: hot, a stopped fan, a hash board down or
# missing, a power fault, dead pools, no share for an hour, statuses I, W and E, one off, one
# behind a dead link, one hung, plus the older stories (stopped hashing, 60 % of its rate, many
# rejects or hardware errors, a 30 s window), and Antminers and Whatsminers beside the Avalons. Ctrl-C stops it all and ends with status 0; a
# taken port or device address ends with a message and status 1.
#
# Usage: scripts/demo.sh [BUILD [PORT]]   (default build, 9070)
# DEMO_NET, the first three numbers of the devices' addresses (default 127.0.0), and DEMO_DIR,
# the folder it lays out (default BUILD/demo), let a second demo or a test run beside it.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
port=${2:-9070}
net=${DEMO_NET:-127.0.0}
demo=${DEMO_DIR:-$build/demo}

fail() {
  echo "make demo: $*" >&2
  exit 1
}

# A port that is already taken would only end in "In bind" after the simulators started.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  fail "port $port is taken on this machine; stop what listens there first"
fi

# name, site, rack, last number of the address, type, minersim modes ("off": no simulator at
# all); the fourth racks hold Antminers and Whatsminers, so the fleet is a mixed one.
devices=(
  "north-r1-01 north r1 2 A1066 -"
  "north-r1-02 north r1 3 A1066 -"
  "north-r1-03 north r1 4 A1066 hot"
  "north-r1-04 north r1 5 A1066 fanstop"
  "north-r2-01 north r2 6 A1066 -"
  "north-r2-02 north r2 7 A1066 boarddown"
  "north-r2-03 north r2 8 A1066 psfault"
  "north-r2-04 north r2 9 A1066 rate=76500000"
  "north-r3-01 north r3 10 A1066 deadpools"
  "north-r3-02 north r3 11 A1066 status=W"
  "north-r3-03 north r3 12 A1066 status=E"
  "north-r3-04 north r3 13 A1066 off"
  "north-r10-01 north r10 14 A1066 -"
  "south-r1-01 south r1 15 A1066 hang"
  "south-r1-02 south r1 16 A1066 blackhole"
  "south-r1-03 south r1 17 A1066 hashing=0"
  "south-r1-04 south r1 18 A1066 current=60"
  "south-r2-01 south r2 19 A1066 rejects=6"
  "south-r2-02 south r2 20 A1066 window=30"
  "south-r2-03 south r2 21 A1066 boardmissing"
  "south-r2-04 south r2 22 A1066 noshare"
  "south-r3-01 south r3 23 A1066 status=I"
  "south-r3-02 south r3 24 A1066 oldfirmware"
  "south-r3-03 south r3 25 A1066 deny=estats"
  "south-r3-04 south r3 26 A1066 hwerrors=2.5"
  "north-r4-01 north r4 27 S19 antminer"
  "north-r4-02 north r4 28 S19 antminer,failedchips"
  "north-r4-03 north r4 29 S19 antminer,boardmissing"
  "north-r4-04 north r4 30 S19 antminer,fanstop"
  "south-r4-01 south r4 31 M30S whatsminer"
  "south-r4-02 south r4 32 M30S whatsminer,boarddown"
  "south-r4-03 south r4 33 M30S whatsminer,hot"
  "south-r4-04 south r4 34 M30S whatsminer,rate=62000000"
)
range="$net.2 to $net.$((${#devices[@]} + 1))"

mkdir -p "$demo"
rm -f "$demo"/*.js
cp "$build"/web/* "$demo"/

config='{\n  "mode": "manual",\n  "asics": {'
sims=()
separator=""
for entry in "${devices[@]}"; do
  read -r name site rack host type modes <<<"$entry"
  address="$net.$host"
  config+="$separator\n    \"$name\": { \"type\": \"$type\", \"address\": \"$address\","
  config+=" \"site\": \"$site\", \"rack\": \"$rack\" }"
  separator=","
  case $modes in
    off) ;;
    -) sims+=("$address:4028") ;;
    *) sims+=("$address:4028=$modes") ;;
  esac
done
printf "$config\n  }\n}\n" >"$demo/asics.json"

# Ctrl-C reaches rigwarden, which runs in the foreground, and this script alike: it only notes
# it, lets rigwarden end, then stops the simulators and ends as a stopped demo should, with 0.
interrupted=0
trap 'interrupted=1' INT TERM
"$build/minersim" "${sims[@]}" >"$demo/minersim.log" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true; wait $sim 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q "minersim: ready" "$demo/minersim.log" && break
  if ! kill -0 $sim 2>/dev/null; then
    cat "$demo/minersim.log" >&2
    fail "the simulated devices could not start (is one of $range taken?)"
  fi
  sleep 0.1
done
[ "$interrupted" -eq 0 ] || exit 0

echo "Demo folder: $demo (${#devices[@]} devices on $range at two sites)"
echo "Open http://127.0.0.1:$port/ in a browser. Ctrl-C stops the demo."
cd "$demo"
status=0
"$build/rigwarden" -p "$port" || status=$?
[ "$interrupted" -eq 0 ] || exit 0
[ "$status" -eq 0 ] || fail "rigwarden ended with status $status (is port $port taken?)"
