"""Regenerates the master-data code from schema/masterdata.json.

    python3 tools/codegen          write src/gen (and web/gen when web.py exists)
    python3 tools/codegen --check  exit 1 when regenerating would change a file

src/gen (and web/gen with the web part) holds generator output only: files
there that the generator no longer produces are removed (reported by --check);
every file of web/gen is embedded in the executable. The web part is optional:
when the module web.py sits beside this file, its generate(schema, root)
returns a mapping of paths (relative to the repository root, or absolute
inside it) to texts, written and checked like the C++ files.
"""

import argparse
import importlib.util
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE))

import cpp  # noqa: E402
import schema as schema_mod  # noqa: E402

GEN_DIR = "src/gen"
WEB_GEN_DIR = "web/gen"


def load_web_module():
    path = HERE / "web.py"
    if not path.exists():
        return None
    spec = importlib.util.spec_from_file_location("mirvel_codegen_web", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def normalise(root, files):
    """Turns the generators' keys into absolute paths inside root."""
    out = {}
    for key, text in files.items():
        path = pathlib.Path(key)
        if not path.is_absolute():
            path = root / path
        path = path.resolve()
        if root not in path.parents:
            raise SystemExit("codegen: refusing to write outside the repository: %s" % path)
        if isinstance(text, bytes):
            text = text.decode("utf-8")
        out[path] = text
    return out


def main(argv):
    parser = argparse.ArgumentParser(prog="codegen", description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="report files that would change; write nothing")
    parser.add_argument("--root", default=str(ROOT), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    root = pathlib.Path(args.root).resolve()

    try:
        schema = schema_mod.load(root / "schema" / "masterdata.json")
    except (OSError, ValueError, schema_mod.SchemaError) as e:
        print("codegen: %s" % e, file=sys.stderr)
        return 2

    files = normalise(root, cpp.generate(schema))
    web = load_web_module()
    if web is not None:
        files.update(normalise(root, web.generate(schema, root)))

    changed = []
    for path, text in sorted(files.items()):
        data = text.encode("utf-8")
        if not path.exists() or path.read_bytes() != data:
            changed.append(path)
            if not args.check:
                path.parent.mkdir(parents=True, exist_ok=True)
                tmp = path.with_name(path.name + ".tmp")
                tmp.write_bytes(data)
                tmp.replace(path)

    stale = []
    gen_dirs = [root / GEN_DIR] + ([root / WEB_GEN_DIR] if web is not None else [])
    for gen_dir in gen_dirs:
        if not gen_dir.is_dir():
            continue
        for path in sorted(gen_dir.iterdir()):
            if path.is_file() and path.resolve() not in files:
                stale.append(path)
                if not args.check:
                    path.unlink()

    for path in changed:
        print("%s %s" % ("would change" if args.check else "wrote", path.relative_to(root)))
    for path in stale:
        print("%s %s" % ("would remove" if args.check else "removed", path.relative_to(root)))
    if args.check and (changed or stale):
        print("codegen: generated files are out of date; run python3 tools/codegen", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
