#!/usr/bin/env python3
"""Draws the front end's icons and preview picture into web/.

Standard library only (zlib + struct): a teal tile with a green pomelo and a
leaf. Run it again only when the artwork changes; the outputs are committed.
Usage: python3 tools/make_icons.py [web directory]
"""
import math
import pathlib
import struct
import sys
import zlib

TEAL = (15, 85, 98)
PEEL = (150, 200, 90)
FLESH = (236, 245, 206)
LEAF = (52, 140, 70)
PAPER = (244, 246, 245)


def png_bytes(width, height, rows, alpha):
    """rows: list of bytearrays, RGB or RGBA per pixel."""
    raw = bytearray()
    for row in rows:
        raw.append(0)
        raw.extend(row)
    color_type = 6 if alpha else 2

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def inside_rounded_square(x, y, inset, radius):
    lo, hi = inset, 1.0 - inset
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def logo_color(x, y):
    """Colour of the pomelo and leaf at unit coordinates, or None (background)."""
    # Leaf: an ellipse tilted 35 degrees above the fruit.
    lx, ly = x - 0.60, y - 0.25
    a = math.radians(-35)
    u = lx * math.cos(a) - ly * math.sin(a)
    v = lx * math.sin(a) + ly * math.cos(a)
    if (u / 0.13) ** 2 + (v / 0.055) ** 2 <= 1.0:
        return LEAF
    dx, dy = x - 0.5, y - 0.57
    r = math.hypot(dx, dy)
    if r > 0.30:
        return None
    if r > 0.24:
        return PEEL
    # Six segments separated by thin spokes of peel colour.
    angle = math.atan2(dy, dx) % (math.pi / 3)
    spoke = min(angle, math.pi / 3 - angle) * r
    if spoke < 0.012 or r < 0.03:
        return PEEL
    return FLESH


def draw(size, alpha, full_bleed=False, logo_scale=1.0, samples=4):
    """One square icon; full_bleed fills every pixel (maskable and RGB icons)."""
    rows = []
    grid = [(i + 0.5) / samples for i in range(samples)]
    n = samples * samples
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in grid:
                for sx in grid:
                    x = (px + sx) / size
                    y = (py + sy) / size
                    if not full_bleed and not inside_rounded_square(x, y, 0.04, 0.2):
                        continue
                    lx = 0.5 + (x - 0.5) / logo_scale
                    ly = 0.5 + (y - 0.5) / logo_scale
                    c = logo_color(lx, ly) or TEAL
                    acc[0] += c[0]
                    acc[1] += c[1]
                    acc[2] += c[2]
                    acc[3] += 1
            if alpha:
                if acc[3] == 0:
                    row.extend((0, 0, 0, 0))
                else:
                    row.extend((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
                                round(255 * acc[3] / n)))
            else:
                # Without alpha the corners take the page colour.
                bg = n - acc[3]
                row.extend(round((acc[i] + PAPER[i] * bg) / n) for i in range(3))
        rows.append(row)
    return png_bytes(size, size, rows, alpha)


def draw_preview(width, height):
    """1200 x 630 preview: the tile on the left third of a light page."""
    tile = height * 0.6
    left = width * 0.5 - tile / 2
    top = (height - tile) / 2
    rows = []
    grid = (0.25, 0.75)
    for py in range(height):
        row = bytearray()
        for px in range(width):
            acc = [0.0, 0.0, 0.0]
            for sy in grid:
                for sx in grid:
                    x = (px + sx - left) / tile
                    y = (py + sy - top) / tile
                    if 0 <= x <= 1 and 0 <= y <= 1 and inside_rounded_square(x, y, 0.04, 0.2):
                        c = logo_color(x, y) or TEAL
                    else:
                        c = PAPER
                    for i in range(3):
                        acc[i] += c[i]
            row.extend(round(a / 4) for a in acc)
        rows.append(row)
    return png_bytes(width, height, rows, False)


def ico_bytes(images):
    """ICO container holding PNG images: list of (size, png bytes)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    data = b""
    for size, png in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return header + entries + data


def main():
    web = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "web"
    (web / "icons").mkdir(parents=True, exist_ok=True)
    outputs = {
        "favicon-16.png": draw(16, True),
        "favicon-32.png": draw(32, True),
        "favicon-48.png": draw(48, True),
        "apple-touch-icon.png": draw(180, False, samples=2),
        "icons/about-512.png": draw(512, True, samples=2),
        "icons/pwa-192x192.png": draw(192, True, samples=2),
        "icons/pwa-512x512.png": draw(512, True, samples=2),
        "icons/pwa-maskable-192x192.png": draw(192, False, full_bleed=True, logo_scale=0.8, samples=2),
        "icons/pwa-maskable-512x512.png": draw(512, False, full_bleed=True, logo_scale=0.8, samples=2),
        "og-image.png": draw_preview(1200, 630),
    }
    outputs["favicon.ico"] = ico_bytes([(s, draw(s, True)) for s in (16, 24, 32, 48, 64)])
    for name, data in outputs.items():
        (web / name).write_bytes(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
