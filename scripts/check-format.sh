#!/usr/bin/env bash
# Checks that the tracked C++ files are laid out as .clang-format says; lists those that are not
# and exits 1. With --diff, shows what clang-format would change.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is not installed (apt-get install clang-format)" >&2; exit 2; }
show_diff=false
[ "${1:-}" = "--diff" ] && show_diff=true
unformatted=0
while IFS= read -r -d '' file; do
  if ! clang-format --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
    unformatted=$((unformatted + 1))
    echo "$file"
    if $show_diff; then
      clang-format --style=file "$file" | diff -u "$file" - || true
    fi
  fi
done < <(git ls-files -z -- '*.cpp' '*.h')
if ((unformatted)); then
  echo "$unformatted file(s) are not formatted; clang-format -i FILE formats one." >&2
  exit 1
fi
echo "All tracked C++ files are formatted."
