#!/usr/bin/env bash
# Static analysis of the project's own sources (main.cpp, HW/, OS/, vboard/): clang-tidy with
# .clang-tidy and cppcheck. Fails on any finding. Needs a build with compile_commands.json
# in ./build (or $LOOPCHECK_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD_DIR="${LOOPCHECK_BUILD_DIR:-build}"
JOBS="$(nproc)"

if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  echo "No $BUILD_DIR/compile_commands.json: run scripts/build.sh first." >&2
  exit 1
fi

# The sources in scope: the program, the driver, the OS layer and the virtual board. The tests
# are GoogleTest code with link-time seams (__wrap_/__real_ symbols) and are left to the build's
# warnings and to their own runs.
SOURCES=()
while IFS= read -r -d '' file; do
  SOURCES+=("$file")
done < <(git ls-files -z main.cpp 'HW/*.cpp' 'OS/*.cpp' 'vboard/*.cpp')

# One compile command per source: the build compiles HW/HWSoundDriver.cpp more than once (the
# driver library, sounddriver_debug.o, test variants), and clang-tidy would check it each time.
TIDY_DIR="$BUILD_DIR/static-analysis"
mkdir -p "$TIDY_DIR" "$BUILD_DIR/cppcheck"
python3 - "$BUILD_DIR/compile_commands.json" "$TIDY_DIR/compile_commands.json" "$ROOT" "${SOURCES[@]}" <<'PY'
import json, os, sys
database, output, root, sources = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
wanted = {os.path.join(root, source) for source in sources}
chosen = {}
for entry in json.load(open(database)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path in wanted and path not in chosen:
        chosen[path] = entry
missing = wanted - chosen.keys()
if missing:
    sys.exit("Not in the build's compile commands: " + ", ".join(sorted(missing)))
json.dump(list(chosen.values()), open(output, "w"), indent=1)
PY

echo "clang-tidy: ${#SOURCES[@]} files"
# The build's flags are g++'s: clang does not know some of its warning options.
status=0
run-clang-tidy-14 -p "$TIDY_DIR" -j "$JOBS" -quiet -extra-arg=-Wno-unknown-warning-option \
  >"$TIDY_DIR/clang-tidy.log" 2>&1 || status=$?
# The findings only: no progress lines, no counts of warnings in system headers.
sed 's/\x1b\[[0-9;]*m//g' "$TIDY_DIR/clang-tidy.log" |
  grep -v -E '^(.*clang-tidy-14 .*-p=|[0-9]+ warnings?( and [0-9]+ errors?)? generated\.|Suppressed [0-9]+ warnings|Use -header-filter|$)' ||
  true
if [ "$status" -ne 0 ]; then
  echo "clang-tidy: findings above (every enabled check is an error)." >&2
  exit 1
fi
echo "clang-tidy: clean."

echo "cppcheck: ${#SOURCES[@]} files"
cppcheck --std=c++20 --language=c++ --enable=warning,performance,portability --error-exitcode=1 \
  --inline-suppr --quiet -j "$JOBS" -I . -I vboard/common \
  --cppcheck-build-dir="$BUILD_DIR/cppcheck" \
  "${SOURCES[@]}"
echo "cppcheck: clean."
