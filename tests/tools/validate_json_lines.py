"""Validates JSON Lines against a JSON Schema file.

Usage: validate_json_lines.py SCHEMA LINES
Prints one line per invalid line and exits 1 if any; exits 2 when the
jsonschema module is missing (scripts/setup.sh installs python3-jsonschema).
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is missing: run scripts/setup.sh", file=sys.stderr)
    sys.exit(2)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    bad = 0
    with open(sys.argv[2], encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            try:
                obj = json.loads(line)
            except ValueError as e:
                print(f"line {number}: not JSON: {e}")
                bad += 1
                continue
            for error in validator.iter_errors(obj):
                print(f"line {number}: {error.message}")
                bad += 1
    sys.exit(1 if bad else 0)


main()
