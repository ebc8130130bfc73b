#!/usr/bin/env bash
# Fails when a C++ file differs from the house format (.clang-format); `clang-format -i FILE`
# puts it right.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' '*.inl' | xargs -0 clang-format --dry-run --Werror
echo "Format: every C++ file follows .clang-format."
