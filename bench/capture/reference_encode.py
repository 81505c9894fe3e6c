#!/usr/bin/python3
"""The reference for bench/capture: Pillow (fixed-point separable bilinear
resize, libjpeg-turbo) turning the same BGRX pixels into a quality-75 JPEG
in base64, best of seven, printed beside the program's figures that
capture_encode_bench wrote into the folder.

Usage: reference_encode.py <folder>
"""

import base64
import io
import os
import sys
import time

from PIL import Image


def encode(raw, w, h, tw, th):
    image = Image.frombuffer("RGB", (w, h), raw, "raw", "BGRX", 0, 1)
    if (tw, th) != (w, h):
        image = image.resize((tw, th), Image.BILINEAR, reducing_gap=None)
    out = io.BytesIO()
    image.save(out, "JPEG", quality=75)
    return base64.b64encode(out.getvalue())


def main():
    folder = sys.argv[1]
    print(f"{'display':>10}  {'JPEG':>10}  {'program':>18}  {'reference (Pillow)':>18}  ratio")
    with open(os.path.join(folder, "program.tsv")) as f:
        for line in f:
            w, h, tw, th, ms, resize_ms, length = line.split("\t")
            w, h, tw, th = int(w), int(h), int(tw), int(th)
            with open(os.path.join(folder, f"{w}x{h}.bgrx"), "rb") as r:
                raw = r.read()
            best = 1e9
            for _ in range(7):
                start = time.perf_counter()
                encode(raw, w, h, tw, th)
                best = min(best, (time.perf_counter() - start) * 1000)
            program = float(ms)
            print(f"{w}x{h:<5}  {tw}x{th:<5}  {program:7.1f} ms (resize {float(resize_ms):5.1f})"
                  f"  {best:15.1f} ms  {program / best:5.2f}")


if __name__ == "__main__":
    main()
