#!/usr/bin/env bash
# End to end: a bundle of version 0.3.69 finds 0.4.0 at the publisher double, downloads, verifies, stages and
# installs it over itself, exits, and the relaunch helper starts the new bundle's program.
# Usage: update_end_to_end.sh <morvel-publisher-sim> <morvel-update-runner> <MorvelServices>
set -euo pipefail
sim_program=$1 runner_program=$2 relaunch_program=$3
work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A bundle: <dir>/Ro Kalmet.app with the program, its version and the relaunch helper.
make_bundle() {
  local dir=$1 version=$2 program=$3
  local app="$dir/Ro Kalmet.app"
  mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources" "$app/Contents/Helpers/MorvelServices.app/Contents/MacOS"
  cp "$program" "$app/Contents/MacOS/morvel-desktop"
  chmod 755 "$app/Contents/MacOS/morvel-desktop"
  printf '%s\n' "$version" > "$app/Contents/Resources/version.txt"
  cp "$relaunch_program" "$app/Contents/Helpers/MorvelServices.app/Contents/MacOS/MorvelServices"
}

# Version 0.4.0: its program only notes that it runs.
cat > "$work/new-program" <<'PROGRAM'
#!/bin/sh
here=$(dirname "$0")
echo "running $(cat "$here/../Resources/version.txt")" >> "$MORVEL_E2E_MARKER"
PROGRAM
make_bundle "$work/new" 0.4.0 "$work/new-program"
tar -czf "$work/release.tar.gz" -C "$work/new" "Ro Kalmet.app"
printf '{"update":{"version":"0.4.0","archiveFile":"%s"}}\n' "$work/release.tar.gz" > "$work/knobs.json"

"$sim_program" --dir "$work/sim" --knobs "$work/knobs.json" > "$work/sim.out" 2> "$work/sim.err" &
sim_pid=$!
for _ in $(seq 1 200); do
  grep -q "ready" "$work/sim.out" 2>/dev/null && break
  sleep 0.1
done
grep -q "ready" "$work/sim.out" || fail "the publisher double did not start: $(cat "$work/sim.err")"

make_bundle "$work/apps" 0.3.69 "$runner_program"
MORVEL_SERVICES_CONFIG="$work/sim/services.json" MORVEL_DATA_DIR="$work/data" MORVEL_E2E_MARKER="$work/marker" \
  "$work/apps/Ro Kalmet.app/Contents/MacOS/morvel-desktop" 2> "$work/runner.err" ||
  fail "the update did not install: $(tail -5 "$work/runner.err")"

for _ in $(seq 1 300); do
  grep -q "running 0.4.0" "$work/marker" 2>/dev/null && break
  sleep 0.1
done
grep -q "started 0.3.69" "$work/marker" || fail "version 0.3.69 never ran"
grep -q "running 0.4.0" "$work/marker" || fail "the relaunch did not start 0.4.0: $(cat "$work/marker")"
[ "$(cat "$work/apps/Ro Kalmet.app/Contents/Resources/version.txt")" = "0.4.0" ] || fail "the bundle is not 0.4.0"
[ "$(ls -A "$work/apps")" = "Ro Kalmet.app" ] || fail "left behind: $(ls -A "$work/apps")"
ls "$work/data/verified-updates" | grep -q '^Ro-Kalmet-.*\.app\.tar\.gz$' || fail "nothing was staged"
echo "update end to end: 0.3.69 installed 0.4.0 and the relaunch started it"
echo "1 passed, 0 failed"
