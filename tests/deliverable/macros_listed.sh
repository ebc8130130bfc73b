#!/usr/bin/env bash
# macros_listed.sh READELF OBJECT HEADER: every #define of HEADER, name and definition, is among
# the macro records of OBJECT (readelf --debug-dump=macro). Prints each one missing.
set -euo pipefail
readelf="$1" object="$2" header="$3"

listed="$("$readelf" --debug-dump=macro "$object")"
defines="$(sed -nE 's/^[[:space:]]*#[[:space:]]*define[[:space:]]+([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*(.*)$/\1 \2/p' "$header")"
if [ -z "$defines" ]; then
  echo "no #define in $header" >&2
  exit 1
fi

missing=0
while IFS= read -r define; do
  # readelf prints "macro : NAME DEFINITION"; spacing inside the definition is the compiler's.
  if ! grep -Fqx -- "macro : ${define% }" <<<"$(sed -nE 's/^.* (macro : .*[^ ]) *$/\1/p' <<<"$listed")"; then
    echo "not in the macro records of $object: #define $define" >&2
    missing=1
  fi
done <<<"$defines"
[ "$missing" -eq 0 ] && echo "$(wc -l <<<"$defines") macros of $header listed"
exit "$missing"
