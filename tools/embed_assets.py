#!/usr/bin/env python3
"""Generates the embedded web interface as one C++ source file.

Every file under the web build folder becomes one entry: its request path
("/" + relative path), its MIME type and its bytes, compressed with Brotli
when the brotli module is available (stored as-is otherwise). Lookup in the
program is by exact path through a perfect hash built here. When the build
folder is absent a small placeholder page is embedded instead, so the
program always has a page to show.

The default window and tray icon (32 x 32 RGBA and the same as PNG) is drawn
here as well, so the binary needs no image files.

Usage: embed_assets.py <web dist folder> <output .cpp>
"""

import os
import struct
import sys
import zlib

try:
    import brotli  # type: ignore
except ImportError:  # pragma: no cover - depends on the machine
    brotli = None

MIME = {
    ".html": "text/html",
    ".js": "text/javascript",
    ".mjs": "text/javascript",
    ".css": "text/css",
    ".json": "application/json",
    ".map": "application/json",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".jpg": "image/jpeg",
    ".ico": "image/x-icon",
    ".woff2": "font/woff2",
    ".woff": "font/woff",
    ".ttf": "font/ttf",
    ".txt": "text/plain",
    ".wasm": "application/wasm",
}

PLACEHOLDER = {
    "/index.html": b"""<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <title>Nimbrel</title>
    <link rel="stylesheet" href="/assets/placeholder.css" />
    <script src="/assets/placeholder.js" defer></script>
  </head>
  <body>
    <main id="root"><h1>Nimbrel</h1><p id="status">The interface was not built into this program.</p></main>
  </body>
</html>
""",
    "/assets/placeholder.css": b"""body { margin: 0; font: 14px sans-serif; background: #15161b; color: #e8e8ee; }
main { padding: 24px; }
""",
    "/assets/placeholder.js": b"""// Shows the window's label so a person can tell the windows apart.
const label = window.__NIMBREL_LABEL__;
if (typeof label === 'string') document.getElementById('status').textContent += ' (' + label + ')';
""",
}

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
MASK64 = (1 << 64) - 1


def fnv1a(data: bytes, seed: int) -> int:
    h = (FNV_OFFSET ^ seed) & MASK64
    for b in data:
        h ^= b
        h = (h * FNV_PRIME) & MASK64
    return h


def perfect_hash(keys):
    """Smallest power-of-two table and a seed that puts every key in its own slot."""
    size = 1
    while size < 2 * max(1, len(keys)):
        size *= 2
    while True:
        for seed in range(1, 100000):
            slots = {}
            for i, k in enumerate(keys):
                s = fnv1a(k, seed) & (size - 1)
                if s in slots:
                    break
                slots[s] = i
            else:
                table = [-1] * size
                for s, i in slots.items():
                    table[s] = i
                return seed, table
        size *= 2


def collect(dist):
    files = {}
    if dist and os.path.isfile(os.path.join(dist, "index.html")):
        for root, dirs, names in os.walk(dist):
            dirs.sort()
            for name in sorted(names):
                full = os.path.join(root, name)
                rel = os.path.relpath(full, dist).replace(os.sep, "/")
                with open(full, "rb") as f:
                    files["/" + rel] = f.read()
        return files, False
    return dict(PLACEHOLDER), True


def icon_rgba():
    """A violet disc with a light ring: 32 x 32, straight alpha."""
    out = bytearray()
    for y in range(32):
        for x in range(32):
            dx, dy = x - 15.5, y - 15.5
            d = (dx * dx + dy * dy) ** 0.5
            if d > 15.0:
                out += bytes((0, 0, 0, 0))
            elif d > 12.5:
                out += bytes((0x8B, 0x5C, 0xF6, 0xFF))
            elif d > 10.5:
                out += bytes((0xF4, 0xF1, 0xFF, 0xFF))
            else:
                out += bytes((0x6D, 0x3B, 0xE8, 0xFF))
    return bytes(out)


def png(width, height, rgba):
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + rgba[y * width * 4:(y + 1) * width * 4] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def c_bytes(name, data):
    lines = []
    for i in range(0, len(data), 24):
        lines.append("  " + "".join(f"{b},"for b in data[i:i + 24]))
    body = "\n".join(lines) if data else "  0,"
    return f"alignas(16) const unsigned char {name}[] = {{\n{body}\n}};\n"


def c_string(text):
    out = []
    for b in text.encode():
        c = chr(b)
        out.append(c if (c.isascii() and c.isalnum()) or c in "/._-" else f"\\x{b:02x}\"\"")
    return '"' + "".join(out) + '"'


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: embed_assets.py <dist> <out.cpp>\n")
        return 2
    dist, out = sys.argv[1], sys.argv[2]
    files, placeholder = collect(dist)
    paths = sorted(files)
    keys = [p.encode() for p in paths]
    seed, table = perfect_hash(keys)

    parts = [
        "// Generated by tools/embed_assets.py from the web build; do not edit.\n",
        '#include "appcontext/embedded_assets.h"\n\n',
        "namespace nimbrel {\nnamespace {\n\n",
    ]
    entries = []
    for i, path in enumerate(paths):
        data = files[path]
        if brotli is not None:
            stored, encoding = brotli.compress(data, quality=11), "EmbeddedEncoding::brotli"
        else:
            stored, encoding = data, "EmbeddedEncoding::identity"
        ext = os.path.splitext(path)[1].lower()
        mime = MIME.get(ext, "application/octet-stream")
        parts.append(c_bytes(f"kData{i}", stored))
        entries.append(f"  {{{c_string(path)}, {c_string(mime)}, {encoding}, kData{i}, {len(stored)}, {len(data)}}},\n")
    rgba = icon_rgba()
    parts.append(c_bytes("kIconRgba", rgba))
    parts.append(c_bytes("kIconPng", png(32, 32, rgba)))
    parts.append("\nconst EmbeddedAsset kEntries[] = {\n" + "".join(entries) + "};\n")
    parts.append("const std::int32_t kSlots[] = {" + ",".join(str(v) for v in table) + "};\n\n")
    parts.append("}  // namespace\n\n")
    parts.append(
        "const EmbeddedAssetTable& embedded_assets() {\n"
        "  static const EmbeddedAssetTable table{\n"
        f"      std::span<const EmbeddedAsset>(kEntries), std::span<const std::int32_t>(kSlots), {seed}u,\n"
        f"      {'true' if placeholder else 'false'},\n"
        "      std::span<const unsigned char>(kIconRgba), std::span<const unsigned char>(kIconPng)};\n"
        "  return table;\n}\n\n}  // namespace nimbrel\n")
    text = "".join(parts)
    tmp = out + ".tmp"
    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
