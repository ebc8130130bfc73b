#!/usr/bin/env bash
# A few seconds a row of bench/run.sh: it must run every tool under every condition, print its
# table with a row for each, and draw its picture. The figures themselves are not judged here.
# alsaloop's smallest latency is given (7.5 ms) rather than searched for, to keep it short.
set -euo pipefail
cd "$(dirname "$0")/.."
results="$(mktemp -d "${TMPDIR:-/tmp}/loopcheck-run-smoke-XXXXXX")"
trap 'rm -rf "$results"' EXIT
output="$(LOOPCHECK_BENCH_OUT="$results" LOOPCHECK_BENCH_ALSALOOP_MIN_US=7500 \
  LOOPCHECK_BENCH_TOOLS="${LOOPCHECK_BENCH_TOOLS:-loopcheck alsaloop-min pipeline}" \
  timeout 240 bash bench/run.sh 3)"
echo "$output"
missing=0
expect() {
  if ! grep -Fq -- "$1" <<<"$output"; then
    echo "missing: $1" >&2
    missing=1
  fi
}
expect "| tool | condition | latency median / min / max (ms) |"
expect "limits: physical floor 480 frames = 10.0 ms"
labels=("loopcheck")
if ! grep -q "the peers cannot load its board" <<<"$output"; then
  labels+=("alsaloop -t 7500" 'arecord \| aplay')
  expect "| idle | loopcheck : alsaloop -t 7500 |"
fi
for label in "${labels[@]}"; do
  for condition in idle loaded stalls; do
    if ! grep -Eq "^\| ${label//\\/\\\\} \| $condition \| [0-9.-]+ / [0-9.-]+ / [0-9.-]+ \| [0-9]+ \| [0-9]+ \|" <<<"$output"; then
      echo "missing: the row of $label, $condition" >&2
      missing=1
    fi
  done
done
if [ "$(head -c 4 "$results/latency.png" 2>/dev/null | od -An -c | tr -d ' ')" != '211PNG' ]; then
  echo "missing: the picture $results/latency.png" >&2
  missing=1
fi
exit "$missing"
