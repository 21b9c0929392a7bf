#!/usr/bin/env python3
"""Writes the test images into the folder given as the only argument.

Pillow writes the 8-bit PNGs, the JPEG, GIF, WebP and TIFF files; the 16-bit
PNGs (which Pillow cannot write in colour) and the oversized header are
written chunk by chunk here. Some files are padded after their end marker to
an exact length, which decoders ignore.
"""
import struct
import sys
import zlib
from pathlib import Path

import numpy as np
from PIL import Image

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png16(path, array, color_type):
    h, w = array.shape[:2]
    raw = b"".join(b"\x00" + array[y].astype(">u2").tobytes() for y in range(h))
    ihdr = struct.pack(">IIBBBBB", w, h, 16, color_type, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def pad(path, size):
    data = path.read_bytes()
    assert len(data) <= size, (path, len(data))
    path.write_bytes(data + b"\x00" * (size - len(data)))


def gradient(w, h, channels):
    y, x = np.mgrid[0:h, 0:w]
    planes = [(x * 255 // max(w - 1, 1)), (y * 255 // max(h - 1, 1)), ((x + y) % 256), np.full((h, w), 200)]
    return np.stack(planes[:channels], axis=-1).astype(np.uint8)


Image.fromarray(gradient(40, 30, 1)[..., 0], "L").save(out / "grey8.png")
Image.fromarray(gradient(40, 30, 2), "LA").save(out / "grey_alpha8.png")
pad(out / "grey_alpha8.png", 500)
Image.fromarray(np.zeros((1080, 1920, 3), np.uint8), "RGB").save(out / "rgb8.png")
pad(out / "rgb8.png", 1048576)
Image.fromarray(gradient(300, 400, 4), "RGBA").save(out / "rgba8.png")

png16(out / "grey16.png", np.full((48, 64), 51234, np.uint16), 0)
png16(out / "grey_alpha16.png", np.dstack([np.full((48, 64), 1000), np.full((48, 64), 65535)]).astype(np.uint16), 4)
png16(out / "rgb16.png", np.dstack([np.full((10, 12), v) for v in (1, 300, 65535)]).astype(np.uint16), 2)
png16(out / "rgba16.png", np.dstack([np.full((10, 12), v) for v in (4660, 2, 3, 40000)]).astype(np.uint16), 6)

Image.fromarray(gradient(1024, 768, 3), "RGB").save(out / "photo.JPG", quality=90)
Image.fromarray(gradient(64, 64, 1)[..., 0], "L").save(out / "grey.jpeg")
Image.fromarray(gradient(1000, 300, 3), "RGB").convert("P").save(out / "banner.gif")
Image.fromarray(gradient(320, 240, 3), "RGB").save(out / "pic.webp", lossless=True)
Image.fromarray(gradient(1080, 1920, 3), "RGB").save(out / "scan.tiff", compression="tiff_lzw")

# A PNG under a JPEG name, and a header that announces 60000 x 60000 RGBA.
(out / "really_png.jpg").write_bytes((out / "grey8.png").read_bytes())
ihdr = struct.pack(">IIBBBBB", 60000, 60000, 8, 6, 0, 0, 0)
(out / "huge.png").write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\x00" * 64)))
(out / "corrupt.png").write_bytes(b"\x89PNG\r\n\x1a\nnot a png at all")

# Pillow's Lanczos resize of a photo-like image, to compare ours with.
grad = Image.fromarray(gradient(640, 480, 3), "RGB")
grad.save(out / "grad.png")
grad.resize((336, 252), Image.LANCZOS).save(out / "grad_lanczos.png")
