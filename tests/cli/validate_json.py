#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Validates vusbprobe's JSON outputs against its schema, with python3-jsonschema.

Usage: validate_json.py SCHEMA FILE...

Each FILE holds one JSON document or, as --json-lines writes, one a line. Prints what does not
conform, with where, and exits with 1 if anything does not."""
import json
import sys

from jsonschema import Draft202012Validator


def documents(path):
    with open(path, encoding="utf-8") as file:
        text = file.read()
    try:
        return [json.loads(text)]
    except json.JSONDecodeError:
        return [json.loads(line) for line in text.splitlines() if line.strip()]


def leaves(error):
    if not error.context:
        yield error
    for cause in error.context:
        yield from leaves(cause)


def explain(error):
    """A oneOf only says that no branch matched: of the branches whose "name" or "type" matched,
    the one that got furthest into the document says why."""
    if not error.context:
        return error
    branches = {}
    for cause in error.context:
        branches.setdefault(cause.relative_schema_path[0], []).append(cause)
    def depth(causes):
        return max(len(leaf.absolute_path) for cause in causes for leaf in leaves(cause))

    def mismatched(causes):
        return any(cause.validator == "const" for cause in causes)

    causes = min(branches.values(), key=lambda causes: (mismatched(causes), -depth(causes), len(causes)))
    return explain(causes[0])


def validator_of(schema_path):
    with open(schema_path, encoding="utf-8") as file:
        schema = json.load(file)
    Draft202012Validator.check_schema(schema)
    return Draft202012Validator(schema)


def problems(validator, paths):
    """What does not conform in the files at `paths`, a line each."""
    for path in paths:
        for number, document in enumerate(documents(path), 1):
            for error in validator.iter_errors(document):
                error = explain(error)
                where = "/".join(str(part) for part in error.absolute_path)
                yield f"{path}: document {number}: /{where}: {error.message}"


def main(schema_path, paths):
    failed = False
    for problem in problems(validator_of(schema_path), paths):
        failed = True
        print(problem)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
