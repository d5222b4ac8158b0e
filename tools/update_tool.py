#!/usr/bin/env python3
"""Signs and verifies update manifests (Python 3 with python3-cryptography).

  update_tool.py keygen --private PRIV --public PUB
  update_tool.py sign   --manifest M --key PRIV [--file PACKAGE] [--out OUT]
  update_tool.py verify --manifest M --pub PUB [--file PACKAGE]

Keys are one line of standard base64 each: the 32-byte Ed25519 seed
(private, written 0600) and the 32-byte public key. "signature" is base64
of an Ed25519 signature over the canonical form of the manifest without its
top-level "signature" member: members sorted by name in byte order, no white
space, strings as UTF-8 with the short escapes and \\u00xx for other control
bytes, integers in decimal, floats as "%.1f" when whole and below 1e16, else
"%.15g" (plus ".0" when that has no '.', 'e' or 'E'). The server's in-process
check builds the same bytes, so one key pair and one signature serve both.

verify exits 0 only when the signature holds and, with --file, the package's
size and SHA-256 equal the manifest's "size" and "sha256"; otherwise it exits
1 with a short reason as its last line. sign with --file first writes the
package's size and SHA-256 into the manifest.
"""
import argparse
import base64
import binascii
import hashlib
import json
import math
import os
import sys


class Refused(Exception):
    pass


# ---- canonical form ---------------------------------------------------------

def _string(text):
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError:
        raise Refused("清单不是合法 JSON")
    out = bytearray(b'"')
    short = {0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n", 0x0C: b"\\f", 0x0D: b"\\r",
             0x22: b'\\"', 0x5C: b"\\\\"}
    for b in data:
        if b in short:
            out += short[b]
        elif b < 0x20:
            out += b"\\u%04x" % b
        else:
            out.append(b)
    out += b'"'
    return bytes(out)


def _float(v):
    if math.isnan(v) or math.isinf(v):
        return b"null"
    if v == 0.0:
        return b"0.0"
    if abs(v) < 1e16 and v == math.floor(v):
        return ("%.1f" % v).encode()
    text = "%.15g" % v
    if not any(c in text for c in ".eE"):
        text += ".0"
    return text.encode()


def _value(v, top=False):
    if isinstance(v, dict):
        names = sorted((k for k in v if not (top and k == "signature")), key=lambda k: k.encode("utf-8"))
        parts = [_string(k) + b":" + _value(v[k]) for k in names]
        return b"{" + b",".join(parts) + b"}"
    if isinstance(v, list):
        return b"[" + b",".join(_value(e) for e in v) + b"]"
    if isinstance(v, str):
        return _string(v)
    if v is True:
        return b"true"
    if v is False:
        return b"false"
    if v is None:
        return b"null"
    if isinstance(v, int):
        # A JSON integer beyond 64 bits is read as a float by the server.
        if -(2 ** 63) <= v < 2 ** 64:
            return str(v).encode()
        return _float(float(v))
    if isinstance(v, float):
        return _float(v)
    raise Refused("清单不是合法 JSON")


def canonical_bytes(manifest):
    return _value(manifest, top=True)


# ---- files --------------------------------------------------------------------

def _refuse_constant(name):
    raise ValueError(name)


def _finite_float(text):
    v = float(text)
    if math.isinf(v):
        raise ValueError(text)
    return v


def load_manifest(path):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError:
        raise Refused("无法读取清单")
    try:
        value = json.loads(raw.decode("utf-8-sig"), parse_constant=_refuse_constant, parse_float=_finite_float)
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise Refused("清单不是合法 JSON")
    if not isinstance(value, dict):
        raise Refused("清单不是合法 JSON")
    return value


def read_key_line(path, what):
    try:
        with open(path, "r", encoding="utf-8") as f:
            line = f.readline()
    except (OSError, UnicodeDecodeError):
        raise Refused("无法读取" + what)
    return line.strip()


def b64(text):
    try:
        return base64.b64decode(text.strip(), validate=True)
    except (binascii.Error, ValueError):
        return b""


def file_digest(path):
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 16)
            if not chunk:
                break
            h.update(chunk)
            size += len(chunk)
    return size, h.hexdigest()


def _crypto():
    try:
        from cryptography.exceptions import InvalidSignature
        from cryptography.hazmat.primitives.asymmetric import ed25519
    except ImportError:
        raise Refused("缺少 python3-cryptography")
    return ed25519, InvalidSignature


# ---- commands -------------------------------------------------------------------

def verify(manifest_path, pub_path, package_path):
    ed25519, InvalidSignature = _crypto()
    manifest = load_manifest(manifest_path)
    key_text = read_key_line(pub_path, "公钥")
    signature_text = manifest.get("signature")
    if not isinstance(signature_text, str):
        raise Refused("清单缺少 signature 字段")
    if not key_text:
        raise Refused("未提供公钥")
    signature = b64(signature_text)
    if len(signature) != 64:
        raise Refused("signature 不是有效的 64 字节 base64（实际 %d）" % len(signature))
    key = b64(key_text)
    if len(key) != 32:
        raise Refused("公钥不是有效的 32 字节 base64（实际 %d）" % len(key))
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(key).verify(signature, canonical_bytes(manifest))
    except (InvalidSignature, ValueError):
        raise Refused("Ed25519 签名不匹配")
    if package_path is None:
        return
    size = manifest.get("size")
    sha = manifest.get("sha256")
    if not isinstance(size, int) or isinstance(size, bool) or not isinstance(sha, str):
        raise Refused("清单缺少 size 或 sha256")
    if not os.path.isfile(package_path):
        raise Refused("无法读取安装包")
    try:
        actual_size, actual_sha = file_digest(package_path)
    except OSError:
        raise Refused("无法读取安装包")
    if actual_size != size:
        raise Refused("安装包大小与清单不一致")
    if actual_sha != sha.lower():
        raise Refused("安装包 SHA-256 与清单不一致")


def keygen(private_path, public_path):
    ed25519, _ = _crypto()
    from cryptography.hazmat.primitives import serialization
    key = ed25519.Ed25519PrivateKey.generate()
    seed = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    fd = os.open(private_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(base64.b64encode(seed).decode() + "\n")
    with open(public_path, "w") as f:
        f.write(base64.b64encode(pub).decode() + "\n")


def sign(manifest_path, key_path, package_path, out_path):
    ed25519, _ = _crypto()
    manifest = load_manifest(manifest_path)
    seed = b64(read_key_line(key_path, "私钥"))
    if len(seed) != 32:
        raise Refused("私钥不是有效的 32 字节 base64（实际 %d）" % len(seed))
    if package_path is not None:
        try:
            manifest["size"], manifest["sha256"] = file_digest(package_path)
        except OSError:
            raise Refused("无法读取安装包")
    manifest.pop("signature", None)
    signature = ed25519.Ed25519PrivateKey.from_private_bytes(seed).sign(canonical_bytes(manifest))
    manifest["signature"] = base64.b64encode(signature).decode()
    text = json.dumps(manifest, ensure_ascii=False, indent=2) + "\n"
    target = out_path or manifest_path
    tmp = target + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, target)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Refused("参数错误：" + message)


def main(argv):
    parser = Parser(prog="update_tool.py", description="签名与验证更新清单")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=Parser)
    p = sub.add_parser("verify")
    p.add_argument("--manifest", required=True)
    p.add_argument("--pub", required=True)
    p.add_argument("--file")
    p = sub.add_parser("keygen")
    p.add_argument("--private", required=True)
    p.add_argument("--public", required=True)
    p = sub.add_parser("sign")
    p.add_argument("--manifest", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--file")
    p.add_argument("--out")
    try:
        args = parser.parse_args(argv)
        if args.command == "verify":
            verify(args.manifest, args.pub, args.file)
            print("OK")
        elif args.command == "keygen":
            keygen(args.private, args.public)
        else:
            sign(args.manifest, args.key, args.file, args.out)
    except Refused as e:
        print(str(e))
        return 1
    except OSError as e:
        print("文件错误：%s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
