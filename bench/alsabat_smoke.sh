#!/usr/bin/env bash
# Two cases of bench/alsabat.sh, 3 s of tone a run: it must print its table with a row for each
# and draw its picture, and loopcheck-measure must find the repeated block as such. When no check
# of the run failed but the glitches (no xrun shifted the recording) it must find it at 1000.0 ms,
# the fault's time. alsabat's verdicts and the other figures are not judged here.
set -euo pipefail
cd "$(dirname "$0")/.."
results="$(mktemp -d "${TMPDIR:-/tmp}/loopcheck-alsabat-smoke-XXXXXX")"
trap 'rm -rf "$results"' EXIT
output="$(LOOPCHECK_BENCH_OUT="$results" LOOPCHECK_BENCH_CASES="clean repeated" timeout 200 bash bench/alsabat.sh 3)"
echo "$output"
missing=0
fail() {
  echo "$1" >&2
  missing=1
}
grep -Fq "| case | alsabat | alsabat's figures | alsabat's latency | loopcheck-measure | frequency |" <<<"$output" ||
  fail "missing: the table's header"
cell='[^|]+'
for name in clean repeated; do
  grep -Eq "^\| $name \| (PASS|FAIL|did not|not run)$cell\|$cell\|$cell\| (PASS|FAIL)$cell\| [0-9.]+ Hz \| -?[0-9.]+ dBFS \| -?[0-9.]+ dB \|$cell\|$cell\| [0-9]+ frames \([0-9.]+ ms\) \|$cell\|$" \
    <<<"$output" || fail "missing: the row of $name"
done
row="$(grep -E '^\| repeated \|' <<<"$output" || true)"
IFS='|' read -r -a cells <<<"$row"
verdict="${cells[5]:-}"
glitches="${cells[9]:-}"
if ! grep -Eq ' ms repeated ' <<<"$glitches"; then
  fail "loopcheck-measure did not find the repeated block: '$glitches'"
elif [ "$verdict" = " FAIL: glitches " ] && ! grep -Eq '^ 1: 1000\.0 ms repeated ' <<<"$glitches"; then
  fail "loopcheck-measure found the repeated block elsewhere than at 1000.0 ms: '$glitches'"
fi
if [ "$(head -c 4 "$results/repeated.png" 2>/dev/null | od -An -c | tr -d ' ')" != '211PNG' ]; then
  fail "missing: the picture $results/repeated.png"
fi
exit "$missing"
