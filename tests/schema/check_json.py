#!/usr/bin/env python3
"""Validates one JSON document that vortan printed or wrote.

    check_json.py SCHEMA DOCUMENT

Exits 0 when DOCUMENT is valid against SCHEMA (both files), 1 with the
validation error when it is not, and 77 (skipped) when the Python jsonschema
package is missing.
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("skipped: the Python package jsonschema is missing (Debian: python3-jsonschema)")
    sys.exit(77)


def main():
    schema_file, document_file = sys.argv[1:3]
    with open(schema_file, encoding="utf-8") as f:
        schema = json.load(f)
    with open(document_file, encoding="utf-8") as f:
        document = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(document), key=str)
    for error in errors:
        print(f"{list(error.absolute_path)}: {error.message}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
