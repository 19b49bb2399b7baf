#!/usr/bin/env bash
# Applies the one formatting convention: clang-format 14 for the C++ (.clang-format) and
# Prettier for the JavaScript (.prettierrc.json, pinned in package-lock.json).
# `--check` changes nothing and fails, naming the files, when one is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
case ${1:-} in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

clang_format=$(command -v clang-format-14 || true)
[ -n "$clang_format" ] || { echo "format: clang-format-14 is missing (scripts/setup.sh installs it)" >&2; exit 1; }
prettier=node_modules/.bin/prettier
[ -x "$prettier" ] || { echo "format: $prettier is missing (npm ci)" >&2; exit 1; }

mapfile -d '' cxx < <(find base host window prefsdb tests \
  -path tests/fuzz/corpus -prune -o -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0 | sort -z)
mapfile -d '' js < <({ find app tests bench -path app/vendor -prune -o -path tests/fuzz/corpus -prune -o \
  -type f \( -name '*.js' -o -name '*.mjs' \) -print0; find scripts -maxdepth 1 -name '*.mjs' -print0; } | sort -z)

status=0
if ((check)); then
  "$clang_format" --dry-run --Werror "${cxx[@]}" || status=1
  "$prettier" --check --log-level warn "${js[@]}" || status=1
  ((status == 0)) || echo "format: run scripts/format.sh to apply the convention" >&2
else
  "$clang_format" -i "${cxx[@]}"
  "$prettier" --write --log-level warn "${js[@]}"
fi
exit $status
