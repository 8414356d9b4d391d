#!/usr/bin/env python3
"""Checks a JSON document against a JSON Schema, with the keywords our schemas use:
type, enum, minimum, required, properties, items, oneOf and local $ref ("#/$defs/...").
Any other keyword is an error in the schema, so that nothing is silently left unchecked
(the annotations $schema, $id, title and description excepted).

Usage: check-json-schema.py SCHEMA DOCUMENT   ('-' reads the document from standard input)
Exit 0 and no output when the document fits; 1 with one line per fault otherwise."""
import json
import sys

ANNOTATIONS = {"$schema", "$id", "title", "description", "$defs"}
KNOWN = {"type", "enum", "minimum", "required", "properties", "items", "oneOf", "$ref"} | ANNOTATIONS

TYPES = {
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "boolean": lambda v: isinstance(v, bool),
    "null": lambda v: v is None,
}


def resolve(root, ref):
    if not ref.startswith("#/"):
        raise ValueError("only local references are read: " + ref)
    node = root
    for part in ref[2:].split("/"):
        node = node[part]
    return node


def check(root, schema, value, path, faults):
    unknown = set(schema) - KNOWN
    if unknown:
        raise ValueError("%s: schema keywords not understood: %s" % (path, ", ".join(sorted(unknown))))
    if "$ref" in schema:
        check(root, resolve(root, schema["$ref"]), value, path, faults)
    if "oneOf" in schema:
        matches = 0
        for option in schema["oneOf"]:
            sub = []
            check(root, option, value, path, sub)
            matches += not sub
        if matches != 1:
            faults.append("%s: fits %d of the oneOf choices, not exactly one" % (path, matches))
    if "type" in schema:
        kinds = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not any(TYPES[k](value) for k in kinds):
            faults.append("%s: %r is not of type %s" % (path, value, " or ".join(kinds)))
            return
    if "enum" in schema and value not in schema["enum"]:
        faults.append("%s: %r is not one of %r" % (path, value, schema["enum"]))
    if "minimum" in schema and TYPES["number"](value) and value < schema["minimum"]:
        faults.append("%s: %r is below %r" % (path, value, schema["minimum"]))
    if isinstance(value, dict):
        for key in schema.get("required", []):
            if key not in value:
                faults.append("%s: required key %r is missing" % (path, key))
        for key, sub in schema.get("properties", {}).items():
            if key in value:
                check(root, sub, value[key], path + "." + key, faults)
    if isinstance(value, list) and "items" in schema:
        for i, item in enumerate(value):
            check(root, schema["items"], item, "%s[%d]" % (path, i), faults)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        schema = json.load(f)
    if argv[2] == "-":
        doc = json.load(sys.stdin)
    else:
        with open(argv[2]) as f:
            doc = json.load(f)
    faults = []
    check(schema, schema, doc, "$", faults)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
