#!/usr/bin/env bash
# Checks the Debian packages that `make deb` built: lintian reports no error and no warning;
# the service package holds the service and its files and no minersim, which comes in a
# package of its own; the manual pages format without a warning; the maintainer scripts
# enable, start, restart, stop and purge as Debian's service snippets do; the systemd unit
# passes `systemd-analyze verify` and has an exposure of at most 2.0 (of 10) in
# `systemd-analyze security --offline=true`.
# Usage: scripts/check-deploy.sh BUILD_DIR
set -euo pipefail
build=${1:-build-deb}
deb=$(ls "$build"/rigwarden_*.deb | head -n 1)
sim_deb=$(ls "$build"/rigwarden-sim_*.deb | head -n 1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check-deploy: $*" >&2
  exit 1
}

# The packages' version is the project's; Debian wants the changelog to name it first.
changelog="$(dirname "$0")/../deploy/debian/changelog"
version=$(dpkg-deb -f "$deb" Version)
[ "$(dpkg-parsechangelog -l "$changelog" -S Version)" = "$version" ] ||
  fail "deploy/debian/changelog has no entry for $version at its top"

echo "lintian $deb $sim_deb"
lintian --fail-on error,warning "$deb" "$sim_deb"

# SQLite and zlib are opened at run time by the processes that use them, out of shlibdeps'
# sight: the package must name them itself, or an install could lack them.
depends=$(dpkg-deb -f "$deb" Depends)
for package in libsqlite3-0 zlib1g; do
  grep -qE "(^|, )$package( |,|$)" <<< "$depends" || fail "the service package does not depend on $package"
done

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -x "$sim_deb" "$work/sim"
for path in usr/bin/rigwarden usr/bin/rigtalk usr/bin/rigwarden-scan usr/share/rigwarden/web/index.js \
  usr/share/rigwarden/asics.example.json usr/share/rigwarden/prometheus.yml \
  usr/share/rigwarden/rigwarden.rules.yml usr/share/rigwarden/alertmanager.yml \
  usr/share/rigwarden/sites/central.yml usr/share/rigwarden/merge/prometheus-scrape-job.yml \
  usr/share/rigwarden/merge/alertmanager-rigwarden.yml usr/share/man/man8/rigwarden.8.gz \
  usr/share/man/man1/rigtalk.1.gz usr/share/man/man1/rigwarden-scan.1.gz \
  usr/share/doc/rigwarden/README.md; do
  test -e "$work/root/$path" || fail "the service package lacks $path"
done
for path in usr/bin/minersim usr/share/man/man1/minersim.1.gz; do
  test -e "$work/sim/$path" || fail "rigwarden-sim lacks $path"
  test ! -e "$work/root/$path" || fail "the service package holds $path"
done

# The operator's files where Debian keeps configuration, as conffiles: the options of the
# unit, and asics.json (the example until the operator writes his own).
for path in etc/default/rigwarden etc/rigwarden/asics.json; do
  test -f "$work/root/$path" || fail "the service package lacks $path"
done
grep -qx 'ARGS=""' "$work/root/etc/default/rigwarden" || fail "/etc/default/rigwarden sets no ARGS"
cmp -s "$work/root/etc/rigwarden/asics.json" "$work/root/usr/share/rigwarden/asics.example.json" ||
  fail "/etc/rigwarden/asics.json is not the example"
dpkg-deb -I "$deb" conffiles > "$work/conffiles" || fail "the service package has no conffiles"
[ "$(sort "$work/conffiles")" = "$(printf '/etc/default/rigwarden\n/etc/rigwarden/asics.json')" ] ||
  fail "conffiles: $(cat "$work/conffiles")"

echo "monitoring layouts"
"$(dirname "$0")/check-monitoring-layout.sh" "$work/root/usr/share/rigwarden"

echo "manual pages"
for page in "$work"/root/usr/share/man/man*/*.gz "$work"/sim/usr/share/man/man*/*.gz; do
  warnings=$(zcat "$page" | groff -man -ww -z 2>&1)
  warnings+=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done

# The maintainer scripts, each run with stand-ins for the systemd helpers that log their
# calls, a folder in place of /run/systemd/system (present or not) and DPKG_ROOT in the
# scratch folder, so that nothing of this machine is touched.
echo "maintainer scripts"
dpkg-deb -e "$deb" "$work/control"
mkdir -p "$work/bin"
for helper in deb-systemd-helper deb-systemd-invoke systemctl; do
  cat > "$work/bin/$helper" <<STUB
#!/bin/sh
echo "$helper \$*" >> "$work/calls"
[ "$helper \$*" != "deb-systemd-helper --quiet was-enabled rigwarden.service" ] || [ -z "\${DISABLED:-}" ]
STUB
  chmod +x "$work/bin/$helper"
done
# run_script SYSTEMD(yes|no) SCRIPT ARGS...: prints the helpers' calls, one a line.
run_script() {
  local systemd=$1 script=$2
  shift 2
  rm -f "$work/calls"
  touch "$work/calls"
  rm -rf "$work/run"
  [ "$systemd" = no ] || mkdir -p "$work/run"
  sed "s#/run/systemd/system#$work/run#g" "$work/control/$script" > "$work/script"
  PATH="$work/bin:$PATH" DPKG_ROOT="$work/target" sh -e "$work/script" "$@" ||
    fail "$script $* ended with status $?"
  tr '\n' ';' < "$work/calls"
}
expect() {
  local want=$1 got
  shift
  got=$(run_script "$@")
  [ "$got" = "$want" ] || fail "$* called: $got; expected: $want"
}
enable="deb-systemd-helper unmask rigwarden.service;deb-systemd-helper --quiet was-enabled rigwarden.service;deb-systemd-helper enable rigwarden.service;"
reload="systemctl --system daemon-reload;"
expect "$enable$reload""deb-systemd-invoke start rigwarden.service;" yes postinst configure
expect "$enable$reload""deb-systemd-invoke restart rigwarden.service;" yes postinst configure 1.0.0
expect "$enable" no postinst configure
got=$(DISABLED=1 run_script yes postinst configure 1.0.0)
case "$got" in
*"update-state rigwarden.service;"*) ;;
*) fail "postinst of a disabled service called: $got" ;;
esac
case "$got" in *" enable "*) fail "postinst enabled a disabled service: $got" ;; esac
expect "deb-systemd-invoke stop rigwarden.service;" yes prerm remove
expect "" yes prerm upgrade 1.2.0
mkdir -p "$work/target/var/lib/private/rigwarden"
echo '{}' > "$work/target/var/lib/private/rigwarden/asics.json"
echo 'history' > "$work/target/var/lib/private/rigwarden/history.db"
ln -s private/rigwarden "$work/target/var/lib/rigwarden"
expect "$reload""deb-systemd-helper mask rigwarden.service;" yes postrm remove
test -e "$work/target/var/lib/rigwarden/asics.json" || fail "postrm remove dropped the state"
test -e "$work/target/var/lib/rigwarden/history.db" || fail "postrm remove dropped the history store"
expect "deb-systemd-helper purge rigwarden.service;deb-systemd-helper unmask rigwarden.service;" \
  no postrm purge
test ! -e "$work/target/var/lib/private/rigwarden" || fail "postrm purge kept the state directory"
test ! -L "$work/target/var/lib/rigwarden" || fail "postrm purge kept /var/lib/rigwarden"

unit="$work/root/lib/systemd/system/rigwarden.service"
test -f "$unit"
grep -q '^ExecStart=/usr/bin/rigwarden \$ARGS$' "$unit" || fail "the unit does not start rigwarden with \$ARGS"
grep -q '^EnvironmentFile=-/etc/default/rigwarden$' "$unit" || fail "the unit does not read /etc/default/rigwarden"
# postrm purges the state directory by these names.
grep -q '^StateDirectory=rigwarden$' "$unit" || fail "the unit's StateDirectory is not what postrm purges"

# The start's preparation, run in a scratch state directory with /etc/rigwarden moved there
# too: a new installation reads /etc/rigwarden/asics.json through a link, and an asics.json
# that an older installation left in the state directory is kept as it is.
prepare=$(sed -n "s/^ExecStartPre=\/bin\/sh -c '\(.*\)'$/\1/p" "$unit" |
  sed -e "s#/etc/rigwarden/#$work/etc/rigwarden/#g" -e "s#/usr/share/#$work/root/usr/share/#g")
[ -n "$prepare" ] || fail "the unit has no ExecStartPre to check"
mkdir -p "$work/etc/rigwarden" "$work/state"
cp "$work/root/etc/rigwarden/asics.json" "$work/etc/rigwarden/"
STATE_DIRECTORY="$work/state" sh -c "$prepare" || fail "ExecStartPre failed"
[ "$(readlink "$work/state/asics.json")" = "$work/etc/rigwarden/asics.json" ] ||
  fail "ExecStartPre did not link /etc/rigwarden/asics.json"
test -L "$work/state/index.js" || fail "ExecStartPre did not link the dashboard"
rm "$work/state/asics.json" && echo '{"mode":"manual"}' > "$work/state/asics.json"
STATE_DIRECTORY="$work/state" sh -c "$prepare" || fail "ExecStartPre failed"
[ "$(cat "$work/state/asics.json")" = '{"mode":"manual"}' ] ||
  fail "ExecStartPre touched an older installation's asics.json"

# verify wants the programs that the unit starts and the manual page it names, which live in
# the unpacked package here rather than in /usr: the same unit, with its paths moved there.
mkdir -p "$work/unit"
sed -e "s#=/usr/bin/#=$work/root/usr/bin/#" -e "s# /usr/share/# $work/root/usr/share/#g" \
  "$unit" > "$work/unit/rigwarden.service"
echo "systemd-analyze verify rigwarden.service"
MANPATH="$work/root/usr/share/man" systemd-analyze verify "$work/unit/rigwarden.service"

report=$(systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1) || {
  echo "$report"
  echo "exposure above 2.0" >&2
  exit 1
}
echo "$report" | grep 'Overall exposure level'
echo "deploy checks: PASS"
