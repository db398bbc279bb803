#!/usr/bin/env bash
# Refuses C++ sources that the repository's .clang-format would change: lists
# each such file and exits 1. Tables that keep a hand-made layout say so with
# clang-format off/on around them.
set -euo pipefail
cd "$(dirname "$0")/.."
report=$(git ls-files -z -- '*.cc' '*.h' |
  xargs -0 -n 40 -P "$(nproc)" clang-format --dry-run -Werror 2>&1 >/dev/null || true)
bad=$(printf '%s\n' "$report" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  printf 'not formatted (run clang-format -i on it): %s\n' $bad >&2
  exit 1
fi
echo "format check: every source is formatted"
