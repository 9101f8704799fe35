#!/usr/bin/env bash
# Checks the Debian package that `make deb` built: lintian reports no error, and its systemd
# unit passes `systemd-analyze verify` and has an exposure of at most 2.0 (of 10) in
# `systemd-analyze security --offline=true`.
# Usage: scripts/check-deploy.sh BUILD_DIR
set -euo pipefail
build=${1:-build-deb}
deb=$(ls "$build"/rigwarden_*.deb | head -n 1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "lintian $deb"
lintian --fail-on error "$deb"

dpkg-deb -x "$deb" "$work/root"
unit="$work/root/lib/systemd/system/rigwarden.service"
test -f "$unit"
grep -q '^ExecStart=/usr/bin/rigwarden ' "$unit"

# verify wants the programs that the unit starts, which live in the unpacked package here
# rather than in /usr: the same unit, with its paths moved there.
mkdir -p "$work/unit"
sed -e "s#=/usr/bin/#=$work/root/usr/bin/#" -e "s# /usr/share/# $work/root/usr/share/#g" \
  "$unit" > "$work/unit/rigwarden.service"
echo "systemd-analyze verify rigwarden.service"
systemd-analyze verify "$work/unit/rigwarden.service"

report=$(systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1) || {
  echo "$report"
  echo "exposure above 2.0" >&2
  exit 1
}
echo "$report" | grep 'Overall exposure level'
echo "deploy checks: PASS"
