#!/usr/bin/env python3
"""Draws the 32x32 RGBA default window icon and writes it as C++ data.

A rounded teal tile with a white calendar page and a check mark. Run from
the repo root: tools/make_icon.py > src/config/icon_pixels.inc
"""
import math

W = H = 32


def inside_rounded(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def coverage(fn, px, py, n=4):
    hits = 0
    for i in range(n):
        for j in range(n):
            if fn(px + (i + 0.5) / n, py + (j + 0.5) / n):
                hits += 1
    return hits / (n * n)


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0, min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


tile = lambda x, y: inside_rounded(x, y, 1, 1, 31, 31, 7)
page = lambda x, y: inside_rounded(x, y, 7, 8, 25, 26, 2.5)
band = lambda x, y: page(x, y) and y < 12.5
rings = lambda x, y: (abs(x - 11.5) < 1.1 or abs(x - 20.5) < 1.1) and 5.5 < y < 10.5
check = lambda x, y: min(seg_dist(x, y, 11, 18.5, 14.5, 22), seg_dist(x, y, 14.5, 22, 21.5, 14.5)) < 1.35

pixels = []
for y in range(H):
    for x in range(W):
        t = coverage(tile, x, y)
        # vertical gradient on the tile: teal to a deeper teal
        g = y / (H - 1)
        base = (int(38 + (20 - 38) * g), int(166 + (120 - 166) * g), int(154 + (128 - 154) * g))
        r, gg, b = base
        p = coverage(page, x, y)
        if p:
            r, gg, b = [int(c * (1 - p) + 250 * p) for c in (r, gg, b)]
        bd = coverage(band, x, y)
        if bd:
            r, gg, b = [int(c * (1 - bd) + v * bd) for c, v in zip((r, gg, b), (242, 106, 80))]
        rg = coverage(rings, x, y)
        if rg:
            r, gg, b = [int(c * (1 - rg) + v * rg) for c, v in zip((r, gg, b), (60, 60, 72))]
        ck = coverage(check, x, y)
        if ck:
            r, gg, b = [int(c * (1 - ck) + v * ck) for c, v in zip((r, gg, b), (30, 140, 128))]
        a = int(round(255 * max(t, rg)))
        pixels.extend([r, gg, b, a])

assert len(pixels) == 4096
print("// 32x32 RGBA, rows from the top, alpha not premultiplied. Made by tools/make_icon.py.")
for i in range(0, len(pixels), 16):
    print(", ".join(str(v) for v in pixels[i:i + 16]) + ",")
