#!/usr/bin/env bash
# Installs the Debian packages that a make target needs, and only when one is missing.
# Usage: scripts/deps.sh build|test|web|deb|bench|fuzz|format
set -euo pipefail

build_pkgs="g++ cmake make nlohmann-json3-dev libsqlite3-dev zlib1g-dev"
deb_pkgs="dpkg-dev file"
case "${1:-build}" in
  build) wanted="$build_pkgs" ;;
  test) wanted="$build_pkgs libgtest-dev curl socat procps cmd:node=nodejs cmd:npm=npm
                cmd:chromium=chromium prometheus prometheus-alertmanager $deb_pkgs lintian cmd:systemd-analyze=systemd
                sqlite3 clang-tidy clang-format nginx-light" ;;
  web) wanted="cmd:node=nodejs cmd:npm=npm" ;;
  deb) wanted="$build_pkgs $deb_pkgs" ;;
  bench) wanted="$build_pkgs curl procps wrk nginx-light python3 cmd:node=nodejs cmd:npm=npm cmd:chromium=chromium
                 prometheus prometheus-alertmanager" ;;
  fuzz) wanted="$build_pkgs clang libclang-rt-14-dev" ;;
  format) wanted="clang-format" ;;
  *) echo "scripts/deps.sh: unknown target $1" >&2; exit 2 ;;
esac

missing=()
for item in $wanted; do
  if [[ $item == cmd:* ]]; then
    entry=${item#cmd:}
    command -v "${entry%%=*}" >/dev/null 2>&1 || missing+=("${entry#*=}")
  elif [[ $item == nginx-light ]]; then
    command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || missing+=("$item")
  else
    dpkg-query -W -f='${Status}' "$item" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$item")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

command="apt-get update && apt-get install -y ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Run as root: $command" >&2
  exit 1
fi
echo "Installing missing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y "${missing[@]}"
