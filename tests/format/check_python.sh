#!/bin/sh
# Fails, naming each file, line and rule, when a Python source of the project breaks flake8 with
# the project's .flake8: every tracked *.py, and the scripts without the suffix that Python runs
# (told by their first line). Outside a git checkout, the same files found outside build trees.
# Usage: check_python.sh SOURCE_DIR
set -eu
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  candidates=$(git ls-files)
else
  candidates=$(find . \( -name .git -o -name 'build*' -o -name out \) -prune -o -type f -print | sed 's|^\./||')
fi
sources=""
others=""
for file in $candidates; do
  [ -f "$file" ] || continue
  case "$file" in
    *.py) sources="$sources $file" ;;
    *) others="$others $file" ;;
  esac
done
# shellcheck disable=SC2086 # one argument per file; no path here holds a space
scripts=$(awk 'FNR == 1 { if (/^#!.*python/) print FILENAME; nextfile }' $others)
[ -n "$sources$scripts" ] || { echo "no Python source found in $PWD" >&2; exit 1; }
# shellcheck disable=SC2086
exec flake8 --config .flake8 $sources $scripts
