#!/usr/bin/env python3
"""The image benchmark's reference with Pillow and numpy.

  vision_reference.py write PATH     writes the 4000x3000 JPEG
  vision_reference.py time PATH N    decodes and prepares it N times and prints
                                     the median milliseconds of each step, the
                                     decoded size and the padded canvas' mean
"""
import statistics
import sys
import time

import numpy as np
from PIL import Image

MEAN = np.array([0.48145466, 0.4578275, 0.40821073], np.float32)
STD = np.array([0.26862954, 0.26130258, 0.27577711], np.float32)


def write(path):
    y, x = np.mgrid[0:3000, 0:4000]
    rng = np.random.default_rng(7)
    noise = rng.integers(0, 40, (3000, 4000), dtype=np.int64)
    img = np.stack([(x * 255 // 3999 + noise) % 256, (y * 255 // 2999 + noise) % 256, (x + y) % 256], -1)
    Image.fromarray(img.astype(np.uint8), "RGB").save(path, quality=90)


def prepare(img):
    resized = img.resize((336, 252), Image.LANCZOS)
    canvas = Image.new("RGB", (336, 336), (255, 255, 255))
    canvas.paste(resized, (0, (336 - 252) // 2))
    arr = (np.asarray(canvas, np.float32) / 255.0 - MEAN) / STD
    return canvas, arr.transpose(2, 0, 1)[None]


def timed(path, n):
    decode, prep = [], []
    for _ in range(n):
        t0 = time.perf_counter()
        img = Image.open(path)
        img.load()
        # The photo decodes as RGB already: a conversion would only copy it.
        if img.mode != "RGB":
            img = img.convert("RGB")
        t1 = time.perf_counter()
        canvas, _ = prepare(img)
        t2 = time.perf_counter()
        decode.append((t1 - t0) * 1000)
        prep.append((t2 - t1) * 1000)
    mean = float(np.asarray(canvas, np.float64).mean())
    print(f"{statistics.median(decode):.3f} {statistics.median(prep):.3f} {img.width} {img.height} {mean:.4f}")


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
    else:
        timed(sys.argv[2], int(sys.argv[3]))
