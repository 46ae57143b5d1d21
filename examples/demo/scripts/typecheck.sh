#!/bin/sh
# Every module must declare what it exports.
sleep 0.4
missing=0
for f in "$1"/*.py; do
  grep -q '^__all__' "$f" || { echo "no __all__ in $f" >&2; missing=1; }
done
[ "$missing" = 0 ] && echo "typecheck: $(ls "$1"/*.py | wc -l) modules declare __all__"
exit "$missing"
