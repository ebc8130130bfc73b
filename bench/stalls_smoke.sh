#!/usr/bin/env bash
# A few seconds of bench/stalls.sh with two stalls: it must run and print every figure it
# promises. The figures themselves are not judged here.
set -euo pipefail
cd "$(dirname "$0")/.."
output="$(timeout 90 bash bench/stalls.sh 4 2 30)"
echo "$output"
missing=0
for key in stalls_sent underruns overruns latency_changes samples_outside_window \
           latency_min_frames latency_median_frames latency_max_frames \
           latency_min_ms latency_median_ms latency_max_ms; do
  if ! grep -Eq "^$key: [0-9n]" <<<"$output"; then
    echo "missing: $key" >&2
    missing=1
  fi
done
exit "$missing"
