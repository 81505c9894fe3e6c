"""Reading the pixels of screenshots and of the pictures the model received,
for the end-to-end tests that check what a person or the model sees."""

import subprocess
import time


def rgb_pixels(d, path):
    """(width, height, bytes) of a picture, 8-bit RGB, read by ImageMagick."""
    size = d.run(["identify", "-format", "%w %h", path], check=True).split()
    raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    return int(size[0]), int(size[1]), raw


def foreign_pixels(d, path, desk, keep_out, region=None):
    """How many pixels of `region` (x, y, w, h; the whole picture by default)
    differ from the desktop's colour `desk`, leaving out the rectangles
    `keep_out` where other windows stand."""
    width, height, raw = rgb_pixels(d, path)
    x0, y0, w, h = region or (0, 0, width, height)
    # A window still being placed can reach past the screen's edge: only the
    # part of the region on the picture is counted.
    x1, y1 = min(x0 + w, width), min(y0 + h, height)
    x0, y0 = max(x0, 0), max(y0, 0)
    count = 0
    for y in range(y0, y1):
        row = y * width
        for x in range(x0, x1):
            if any(kx <= x < kx + kw and ky <= y < ky + kh for kx, ky, kw, kh in keep_out):
                continue
            i = (row + x) * 3
            if max(abs(raw[i] - desk[0]), abs(raw[i + 1] - desk[1]), abs(raw[i + 2] - desk[2])) > 40:
                count += 1
    return count


def black_in_margins(d, path, window, margin):
    """The pure black pixels (what a screen without a compositor shows for a
    window's clear pixels) in the outer `margin` pixels of the rectangle
    `window` (x, y, w, h): its edges and corners, where a card floating in a
    see-through window leaves the window clear. A list of (x, y)."""
    width, _, raw = rgb_pixels(d, path)
    x0, y0, w, h = window
    found = []
    for y in range(y0, y0 + h):
        for x in range(x0, x0 + w):
            if margin <= x - x0 < w - margin and margin <= y - y0 < h - margin:
                continue
            i = (y * width + x) * 3
            if max(raw[i], raw[i + 1], raw[i + 2]) <= 3:
                found.append((x, y))
    return found


def frame_of(d, wid, margin=12):
    """The window with its frame, grown by `margin` for JPEG's ringing."""
    x, y, w, h = d.geometry(wid)
    extents = d.run(["xprop", "-id", str(wid), "_NET_FRAME_EXTENTS"]).split("=")[-1]
    left, right, top, bottom = ([int(v) for v in extents.split(",")] + [0, 0, 0, 0])[:4] \
        if "," in extents else (0, 0, 0, 0)
    return (x - left - margin, y - top - margin, w + left + right + 2 * margin, h + top + bottom + 2 * margin)


def still_screenshot(d, path, region, timeout=15):
    """Keeps a picture for a person once `region` (x, y, w, h) shows the same
    pixels in two screenshots in a row, so a page that is still painting is
    not caught half drawn; after `timeout`, the last one taken. Nothing is
    checked on it."""
    x, y, w, h = region
    deadline = time.monotonic() + timeout
    last = None
    while True:
        d.screenshot(path)
        width, height, raw = rgb_pixels(d, path)
        rows = range(max(y, 0), min(y + h, height))
        left, right = max(x, 0), min(x + w, width)
        now = b"".join(raw[(r * width + left) * 3:(r * width + right) * 3] for r in rows)
        if now == last or time.monotonic() > deadline:
            return
        last = now
