#!/bin/sh
# Fails, naming each file and line, when a C, C++ or Objective-C++ source of the project differs
# from what clang-format-14 makes of it with the project's .clang-format.
# Usage: check_format.sh SOURCE_DIR
set -eu
cd "$1"
files=$(find src tests bench \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.mm' \) -print | sort)
# shellcheck disable=SC2086 # one argument per file; no path here holds a space
exec clang-format-14 --dry-run --Werror $files
