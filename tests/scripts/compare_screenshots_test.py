#!/usr/bin/env python3
"""scripts/compare-screenshots over small renders written here: the same pixels written in other ways (each
row filter, another compression, another colour type, a palette, extra chunks) are the same picture; a
changed pixel, a changed size, a picture that came or went are listed; a damaged file or a missing folder
is an error."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "compare-screenshots")

WIDTH, HEIGHT = 6, 5


def pixels(change=None, width=WIDTH, height=HEIGHT):
    """RGBA rows of a small opaque gradient, with one pixel (x, y) made red."""
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            colour = (255, 0, 0) if change == (x, y) else ((x * 40) % 256, (y * 50) % 256, (x * y * 13) % 256)
            row += bytes(colour) + b"\xff"
        rows.append(bytes(row))
    return rows


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filtered(row, previous, kind, bpp):
    out = bytearray([kind])
    for i, value in enumerate(row):
        left = row[i - bpp] if i >= bpp else 0
        up = previous[i]
        corner = previous[i - bpp] if i >= bpp else 0
        predictor = [0, left, up, (left + up) // 2, paeth(left, up, corner)][kind]
        out.append((value - predictor) & 0xFF)
    return bytes(out)


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png(rows, colour=6, filters=(0,), level=6, extra=b"", palette=None):
    """A PNG of `rows` (already in the colour type's sample layout), row filters taken in turn."""
    bpp = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    width = len(rows[0]) // bpp
    previous = bytes(len(rows[0]))
    data = b""
    for y, row in enumerate(rows):
        data += filtered(row, previous, filters[y % len(filters)], bpp)
        previous = row
    header = chunk(b"IHDR", struct.pack(">IIBBBBB", width, len(rows), 8, colour, 0, 0, 0))
    body = chunk(b"PLTE", palette) if palette else b""
    compressed = zlib.compress(data, level)
    # The data in two IDAT chunks, as encoders split it.
    middle = len(compressed) // 2
    return (b"\x89PNG\r\n\x1a\n" + header + extra + body + chunk(b"IDAT", compressed[:middle]) +
            chunk(b"IDAT", compressed[middle:]) + chunk(b"IEND", b""))


def rgb(rows):
    return [bytes(b for i, b in enumerate(row) if i % 4 != 3) for row in rows]


def indexed(rows):
    """The rows as palette indexes, and the palette."""
    colours = []
    out = []
    for row in rows:
        line = bytearray()
        for x in range(0, len(row), 4):
            colour = row[x:x + 3]
            if colour not in colours:
                colours.append(colour)
            line.append(colours.index(colour))
        out.append(bytes(line))
    return out, b"".join(colours)


class CompareScreenshots(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.old = os.path.join(self.scratch.name, "old")
        self.new = os.path.join(self.scratch.name, "new")
        os.mkdir(self.old)
        os.mkdir(self.new)

    def tearDown(self):
        self.scratch.cleanup()

    def write(self, folder, name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    def compare(self, *folders):
        run = subprocess.run([sys.executable, SCRIPT, *(folders or (self.old, self.new))], capture_output=True, text=True)
        return run.returncode, run.stdout.splitlines(), run.stderr

    def test_the_same_pixels_written_otherwise_are_the_same_picture(self):
        rows = pixels()
        index_rows, palette = indexed(rows)
        cases = {
            "filters.png": png(rows, filters=(0, 1, 2, 3, 4)),
            "level.png": png(rows, level=1, extra=chunk(b"tEXt", b"Software\x00elsewhere")),
            "rgb.png": png(rgb(rows), colour=2, filters=(4, 3, 2, 1, 0)),
            "palette.png": png(index_rows, colour=3, filters=(1, 4), palette=palette),
        }
        for name, data in cases.items():
            self.write(self.old, name, png(rows))
            self.write(self.new, name, data)
        status, lines, _ = self.compare()
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines, ["0 changed, 0 new, 0 gone, 4 the same"])

    def test_a_changed_pixel_a_size_and_pictures_that_came_or_went_are_listed(self):
        self.write(self.old, "page-en.png", png(pixels(), filters=(4,)))
        self.write(self.new, "page-en.png", png(pixels(change=(3, 2)), filters=(1,)))
        self.write(self.old, "alert-zh-Hans.png", png(pixels()))
        self.write(self.new, "alert-zh-Hans.png", png(pixels(width=8, height=4)))
        self.write(self.old, "same-en.png", png(pixels()))
        self.write(self.new, "same-en.png", png(pixels()))
        self.write(self.old, "gone-en.png", png(pixels()))
        self.write(self.new, "new-en.png", png(pixels()))
        status, lines, _ = self.compare()
        self.assertEqual(status, 1)
        self.assertEqual(lines, [
            "changed  alert-zh-Hans.png: size 8 × 4, was 6 × 5",
            "gone     gone-en.png",
            "new      new-en.png",
            "changed  page-en.png: 1 pixels (3.33%) within x 3-3, y 2-2",
            "2 changed, 1 new, 1 gone, 1 the same",
        ])

    def test_a_damaged_picture_or_a_missing_folder_is_an_error(self):
        whole = png(pixels())
        for name, data in {"cut.png": whole[:len(whole) // 2], "text.png": b"not a picture"}.items():
            self.write(self.old, name, whole)
            self.write(self.new, name, data)
        status, lines, _ = self.compare()
        self.assertEqual(status, 2)
        self.assertEqual([line.split(":")[0] for line in lines[:-1]], ["unread   cut.png", "unread   text.png"])
        status, _, error = self.compare(self.old, os.path.join(self.scratch.name, "absent"))
        self.assertEqual(status, 2)
        self.assertIn("is not a folder of pictures", error)


if __name__ == "__main__":
    unittest.main()
