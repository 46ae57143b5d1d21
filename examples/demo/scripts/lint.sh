#!/bin/sh
# Fails when the package calls print().
sleep 0.3
if grep -rn 'print(' "$1"; then
  echo "lint: print() found" >&2
  exit 1
fi
echo "lint: ok"
