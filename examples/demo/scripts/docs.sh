#!/bin/sh
# Collects the module docstrings into docs/api.txt.
sleep 0.3
for f in "$1"/*.py; do
  printf '%s: %s\n' "$(basename "$f" .py)" "$(head -n 1 "$f" | tr -d '"')"
done > "$2/api.txt"
echo "docs: wrote $2/api.txt"
