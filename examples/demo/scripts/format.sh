#!/bin/sh
# Fails when a Python file holds a tab or a trailing blank.
set -e
sleep 0.2
bad=$(grep -rlE "$(printf '\t')| +$" --include='*.py' "$@" || true)
if [ -n "$bad" ]; then
  echo "formatting problems in:" $bad >&2
  exit 1
fi
echo "format: $(find "$@" -name '*.py' | wc -l) files clean"
