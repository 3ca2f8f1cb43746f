#!/bin/sh
# Static checks: every C++ file is formatted as the committed .clang-format says, the repository's own shell
# scripts pass shellcheck, and the paths that the documentation names exist. Prints what differs and exits
# non-zero when anything does.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

status=0

# C++ sources and headers known to git (a fresh clone holds nothing else).
cxx_files=$(git ls-files '*.cpp' '*.h')
# shellcheck disable=SC2086  # one file name per word; the tree has no names with spaces
if ! clang-format --dry-run --Werror $cxx_files; then
  echo "lint: C++ formatting differs from .clang-format (fix with: clang-format -i <file>)" >&2
  status=1
fi

shell_files=$(git ls-files 'scripts/*.sh' 'bench/*.sh' .ci/run)
# shellcheck disable=SC2086
if ! shellcheck $shell_files; then
  echo "lint: shellcheck found problems in the scripts above" >&2
  status=1
fi

# Every path of the tree that the documentation names exists.
if ! ./scripts/check-docs.sh; then
  echo "lint: the documentation names paths that are not in the tree" >&2
  status=1
fi

exit "$status"
