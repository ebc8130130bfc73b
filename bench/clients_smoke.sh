#!/usr/bin/env bash
# A few seconds a client of bench/clients.sh: it must run each client whose programs are there
# (or say why it skipped it) and print its table with a row for each. The figures themselves are
# not judged here.
set -euo pipefail
cd "$(dirname "$0")/.."
results="$(mktemp -d "${TMPDIR:-/tmp}/loopcheck-clients-smoke-XXXXXX")"
trap 'rm -rf "$results"' EXIT
output="$(LOOPCHECK_BENCH_OUT="$results" timeout 200 bash bench/clients.sh 3)"
echo "$output"
missing=0
if ! grep -Fq "| client | xruns in the codec log (under / over) | xruns it reported |" <<<"$output"; then
  echo "missing: the table's header" >&2
  missing=1
fi
for client in jack alsaloop pipeline loopcheck; do
  if grep -q "^skipped: $client " <<<"$output"; then
    continue
  fi
  if ! grep -Eq "^\| $client \| [0-9]+ / [0-9]+ \| [^|]+ \| [0-9.-]+ / [0-9.-]+ / [0-9.-]+ \| [0-9.-]+ \| [0-9]+ \| [0-9]+ \| [0-9]+ \| [a-z]" <<<"$output"; then
    echo "missing: the row of $client" >&2
    missing=1
  fi
done
exit "$missing"
