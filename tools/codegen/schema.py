"""Loading and checking schema/masterdata.json.

The generator refuses a schema it cannot turn into sound code (unknown field
types, identifiers that are not plain names, a family without code and name),
so a typo fails here rather than in the C++ compiler.
"""

import json
import re

IDENT = re.compile(r"^[a-z][a-z0-9_]*$")
TYPE_NAME = re.compile(r"^[A-Z][A-Za-z0-9]*$")
FIELD_TYPES = ("string", "int", "bool")
LIST_PAGING = ("server", "browser")
TEXT_RULES = ("code", "barcode", "name", "short_text", "long_text")


class SchemaError(Exception):
    pass


def _need(cond, message):
    if not cond:
        raise SchemaError(message)


def load(path):
    with open(path, "r", encoding="utf-8") as f:
        schema = json.load(f)
    check(schema)
    return schema


def check(schema):
    families = schema.get("families")
    _need(isinstance(families, list) and families, "schema: families must be a non-empty list")
    seen = set()
    for fam in families:
        key = fam.get("key", "")
        _need(IDENT.match(key or ""), f"family key {key!r} is not a plain name")
        _need(key not in seen, f"family {key} appears twice")
        seen.add(key)
        _need(TYPE_NAME.match(fam.get("type", "")), f"{key}: type must be a capitalised name")
        _need(IDENT.match(fam.get("table", "")), f"{key}: table must be a plain name")
        _need(str(fam.get("api", "")).startswith("/api/"), f"{key}: api must start with /api/")
        # The page says what it keeps in the shop's words, never a route.
        subtitle = fam.get("subtitle", "")
        _need(isinstance(subtitle, str) and "/api/" not in subtitle, f"{key}: subtitle must be words, not a route")
        perms = fam.get("permissions", {})
        _need(perms.get("read") and perms.get("write"), f"{key}: read and write permissions are required")
        fields = fam.get("fields", [])
        names = [f.get("key") for f in fields]
        _need(names[:2] == ["code", "name"], f"{key}: the first fields must be code and name")
        _need(len(set(names)) == len(names), f"{key}: a field appears twice")
        for f in fields:
            fk = f.get("key", "")
            _need(IDENT.match(fk) and fk != "id", f"{key}: field {fk!r} is not a plain name")
            _need(f.get("type") in FIELD_TYPES, f"{key}.{fk}: type must be one of {FIELD_TYPES}")
            default = f.get("default")
            if f["type"] == "string":
                _need(isinstance(default, str), f"{key}.{fk}: default must be a string")
            elif f["type"] == "int":
                _need(isinstance(default, int) and not isinstance(default, bool), f"{key}.{fk}: default must be an integer")
            else:
                _need(isinstance(default, bool), f"{key}.{fk}: default must be a boolean")
            if f.get("required"):
                _need(f["type"] == "string" and f.get("required_message"), f"{key}.{fk}: required needs a string field and required_message")
            if "check_message" in f:
                _need(f["type"] == "int" and "min" in f and "max" in f, f"{key}.{fk}: check_message needs min and max")
            if "min_message" in f:
                _need(f["type"] == "int" and "min" in f and "check_message" not in f,
                      f"{key}.{fk}: min_message needs min (and no check_message)")
            if "bounds" in f:
                b = f["bounds"]
                _need(f["type"] == "int" and isinstance(b, list) and len(b) == 2
                      and all(isinstance(v, int) and not isinstance(v, bool) for v in b) and b[0] <= b[1]
                      and f.get("bounds_message"),
                      f"{key}.{fk}: bounds need an int field, [low, high] and bounds_message")
            if f["type"] == "string" and "values" not in f:
                _need(f.get("text") in TEXT_RULES, f"{key}.{fk}: a string field needs a text rule, one of {TEXT_RULES}")
            if "values" in f:
                _need(f["type"] == "string" and f.get("values_message"), f"{key}.{fk}: values need a string field and values_message")
        _need(fam.get("list_paging", "browser") in LIST_PAGING,
              f"{key}: list_paging must be one of {LIST_PAGING}")
        for col in fam.get("list_order", []):
            _need(col == "id" or col in names, f"{key}: list_order column {col} is not a field")
        for u in fam.get("unique", []):
            _need(u.get("column") in names, f"{key}: unique column {u.get('column')} is not a field")
            also = u.get("also_in")
            if also:
                for part in ("table", "column", "owner"):
                    _need(IDENT.match(also.get(part, "")), f"{key}: also_in.{part} is not a plain name")
                _need(isinstance(also.get("primary", False), bool), f"{key}: also_in.primary must be a boolean")
        for r in fam.get("references", []):
            _need(r.get("field") in names and r.get("fill") in names, f"{key}: reference fields must exist")
            _need(IDENT.match(r.get("table", "")) and IDENT.match(r.get("column", "")), f"{key}: reference table/column")
        for g in fam.get("delete_guards", []):
            _need(IDENT.match(g.get("table", "")) and IDENT.match(g.get("column", "")), f"{key}: delete guard table/column")
            _need(g.get("code") and g.get("message"), f"{key}: delete guard needs code and message")
            _need(isinstance(g.get("live", False), bool), f"{key}: delete guard live must be a boolean")
