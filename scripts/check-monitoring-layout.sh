#!/usr/bin/env bash
# Checks the Prometheus and Alertmanager files as an operator installs them, from a folder
# laid out as the package's /usr/share/rigwarden (or deploy/ of the source tree):
# - a new machine: prometheus.yml with rigwarden.rules.yml beside it, as in /etc/prometheus;
# - an existing Debian setup: the rigwarden scrape job and rule file merged into a
#   prometheus.yml of Debian's shape (its prometheus and node jobs stay), as the docs say;
# - a site and the central Prometheus of many sites, each with its rule file beside it;
# - Alertmanager: the whole file, and the rigwarden piece merged into an operator's own
#   configuration, where rigwarden's alerts take rigwarden's route and the others keep theirs.
# Usage: scripts/check-monitoring-layout.sh SHARE_DIR
set -euo pipefail
share=${1:?usage: check-monitoring-layout.sh SHARE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check-monitoring-layout: $*" >&2
  exit 1
}

# A new machine: the whole files.
mkdir -p "$work/new"
cp "$share/prometheus.yml" "$share/rigwarden.rules.yml" "$work/new/"
promtool check config "$work/new/prometheus.yml"

# An existing setup of Debian's shape: scrape_configs is its last section, rule_files is
# commented out. The steps of docs/alerting.md, "Into an existing setup".
mkdir -p "$work/merged"
cat > "$work/merged/prometheus.yml" <<'YAML'
global:
  scrape_interval: 15s
  evaluation_interval: 15s
alerting:
  alertmanagers:
    - static_configs:
        - targets: ['localhost:9093']
# rule_files:
#   - "first_rules.yml"
scrape_configs:
  - job_name: 'prometheus'
    static_configs:
      - targets: ['localhost:9090']
  - job_name: node
    static_configs:
      - targets: ['localhost:9100']
YAML
cp "$share/rigwarden.rules.yml" "$work/merged/"
cat "$share/merge/prometheus-scrape-job.yml" >> "$work/merged/prometheus.yml"
printf 'rule_files:\n  - rigwarden.rules.yml\n' >> "$work/merged/prometheus.yml"
promtool check config "$work/merged/prometheus.yml"
jobs=$(grep -c 'job_name:' "$work/merged/prometheus.yml")
[ "$jobs" = 3 ] || fail "the merged prometheus.yml has $jobs jobs, not prometheus, node and rigwarden"

# Many sites: each file as /etc/prometheus/prometheus.yml with its rules beside it.
for set in "site.yml rigwarden.rules.yml sites/site.rules.yml" "central.yml sites/central.rules.yml"; do
  set -- $set
  rm -rf "$work/site" && mkdir -p "$work/site"
  cp "$share/sites/$1" "$work/site/prometheus.yml"
  shift
  for rules in "$@"; do cp "$share/$rules" "$work/site/"; done
  promtool check config "$work/site/prometheus.yml"
done

# Alertmanager.
amtool check-config "$share/alertmanager.yml"
cat > "$work/operator-alertmanager.yml" <<'YAML'
route:
  receiver: admins
  group_by: [alertname]
  routes:
    - matchers: ['severity="page"']
      receiver: pager
receivers:
  - name: admins
    email_configs:
      - to: admins@example.org
        from: alertmanager@example.org
        smarthost: localhost:25
  - name: pager
inhibit_rules:
  - source_matchers: ['severity="critical"']
    target_matchers: ['severity="warning"']
    equal: [alertname, instance]
YAML
python3 - "$share" "$work" <<'PY'
import sys, yaml
share, work = sys.argv[1], sys.argv[2]
piece = yaml.safe_load(open(f"{share}/merge/alertmanager-rigwarden.yml"))
whole = yaml.safe_load(open(f"{share}/alertmanager.yml"))
# The piece says what the whole file says.
if piece["inhibit_rules"] != whole["inhibit_rules"]:
    sys.exit("the piece's inhibit_rules differ from alertmanager.yml's")
route = piece["routes"][0]
for key in ("group_by", "group_wait", "group_interval", "repeat_interval"):
    if route[key] != whole["route"][key]:
        sys.exit(f"the piece's route {key} differs from alertmanager.yml's")
if route["routes"][0]["repeat_interval"] != whole["route"]["routes"][0]["repeat_interval"]:
    sys.exit("the piece's warning repeat_interval differs from alertmanager.yml's")
config = yaml.safe_load(open(f"{work}/operator-alertmanager.yml"))
config["route"]["routes"] = piece["routes"] + config["route"].get("routes", [])
config["receivers"] += piece["receivers"]
config["inhibit_rules"] = config.get("inhibit_rules", []) + piece["inhibit_rules"]
yaml.safe_dump(config, open(f"{work}/alertmanager.yml", "w"))
PY
amtool check-config "$work/alertmanager.yml"
route() { amtool config routes test --config.file="$work/alertmanager.yml" "$@"; }
[ "$(route alertname=MiningDeviceDown severity=critical device=d1)" = rigwarden-operators ] ||
  fail "a device alert does not take rigwarden's route"
[ "$(route alertname=RigwardenDown severity=page)" = rigwarden-operators ] ||
  fail "a rigwarden alert does not take rigwarden's route"
[ "$(route alertname=NodeDown severity=page)" = pager ] || fail "the operator's route changed"
[ "$(route alertname=DiskFull)" = admins ] || fail "the operator's default receiver changed"
echo "monitoring layouts: PASS"
