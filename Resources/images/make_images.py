#!/usr/bin/env python3
"""Draws the player's pictures and writes them as PNG files in five
resolutions (1x, 1.25x, 1.5x, 1.75x and 2x of the base size), plus the
window icons as XPM. Only the standard library is used: every shape is a
signed distance field, so edges are antialiased at any size.

Run from anywhere: python3 Resources/images/make_images.py [image names...]
(no names: every image)
The files land beside this script; the build embeds the PNG files.
"""
import math
import os
import sys
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SUFFIXES = ["1x", "1x25", "1x5", "1x75", "2x"]
FACTORS = [1.0, 1.25, 1.5, 1.75, 2.0]


# ---------------------------------------------------------------- canvas

class Canvas:
    def __init__(self, w, h, background=(0, 0, 0, 0)):
        self.w, self.h = w, h
        self.px = [list(background) for _ in range(w * h)]

    def paint(self, sdf, colour, box=None):
        """Composites colour (RGBA 0-255, or a function of x, y giving one)
        over the pixels that the distance field covers."""
        x0, y0, x1, y1 = box if box else (0, 0, self.w, self.h)
        x0, y0 = max(0, int(x0) - 2), max(0, int(y0) - 2)
        x1, y1 = min(self.w, int(x1) + 3), min(self.h, int(y1) + 3)
        for y in range(y0, y1):
            row = y * self.w
            for x in range(x0, x1):
                cx, cy = x + 0.5, y + 0.5
                cover = 0.5 - sdf(cx, cy)
                if cover <= 0:
                    continue
                cover = min(cover, 1.0)
                c = colour(cx, cy) if callable(colour) else colour
                a = c[3] / 255.0 * cover
                d = self.px[row + x]
                da = d[3] / 255.0
                oa = a + da * (1 - a)
                if oa <= 0:
                    continue
                for k in range(3):
                    d[k] = (c[k] * a + d[k] * da * (1 - a)) / oa
                d[3] = oa * 255.0

    def fill(self, colour):
        for y in range(self.h):
            for x in range(self.w):
                c = colour(x + 0.5, y + 0.5)
                self.px[y * self.w + x] = [float(v) for v in c]

    def rgba_rows(self):
        rows = []
        for y in range(self.h):
            row = bytearray()
            for x in range(self.w):
                for v in self.px[y * self.w + x]:
                    row.append(max(0, min(255, int(round(v)))))
            rows.append(bytes(row))
        return rows


def write_png(path, canvas):
    rows = canvas.rgba_rows()
    raw = bytearray()
    prev = bytes(len(rows[0]))
    for row in rows:
        # Each row takes the cheaper of no filter and the "up" filter.
        up = bytes((row[i] - prev[i]) & 255 for i in range(len(row)))
        if sum(min(b, 256 - b) for b in up) < sum(min(b, 256 - b) for b in row):
            raw += b"\x02" + up
        else:
            raw += b"\x00" + row
        prev = row

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", canvas.w, canvas.h, 8, 6, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def write_xpm(path, name, canvas):
    """An XPM image as C data, two characters a pixel, transparent below
    half opacity."""
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789#$"
    colours, codes, rows = {}, [], []
    for y in range(canvas.h):
        row = ""
        for x in range(canvas.w):
            r, g, b, a = canvas.px[y * canvas.w + x]
            key = "None" if a < 128 else "#%02X%02X%02X" % tuple(
                max(0, min(255, int(round(v)))) & 0xF8 for v in (r, g, b))
            if key not in colours:
                n = len(colours)
                colours[key] = alphabet[n // 64] + alphabet[n % 64]
            row += colours[key]
        rows.append(row)
    lines = ["/* XPM */", "const char* const %s[] = {" % name,
             '"%d %d %d 2",' % (canvas.w, canvas.h, len(colours))]
    lines += ['"%s c %s",' % (code, key) for key, code in colours.items()]
    lines += ['"%s",' % r for r in rows]
    lines[-1] = lines[-1].rstrip(",")
    lines.append("};")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


# ---------------------------------------------------------------- shapes

def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ring(cx, cy, r, half_width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - half_width


def rbox(x0, y0, x1, y1, radius=0.0):
    cx, cy, hw, hh = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2, (y1 - y0) / 2

    def d(x, y):
        qx = abs(x - cx) - hw + radius
        qy = abs(y - cy) - hh + radius
        return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - radius
    return d


def segment(ax, ay, bx, by, r):
    dx, dy = bx - ax, by - ay
    ll = dx * dx + dy * dy or 1e-9

    def d(x, y):
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / ll))
        return math.hypot(x - ax - t * dx, y - ay - t * dy) - r
    return d


def polyline(points, r):
    return union(*[segment(*points[i], *points[i + 1], r) for i in range(len(points) - 1)])


def polygon(points):
    n = len(points)

    def d(x, y):
        best = (x - points[0][0]) ** 2 + (y - points[0][1]) ** 2
        sign = 1.0
        j = n - 1
        for i in range(n):
            ex, ey = points[j][0] - points[i][0], points[j][1] - points[i][1]
            wx, wy = x - points[i][0], y - points[i][1]
            t = max(0.0, min(1.0, (wx * ex + wy * ey) / ((ex * ex + ey * ey) or 1e-9)))
            bx, by = wx - ex * t, wy - ey * t
            best = min(best, bx * bx + by * by)
            c1, c2, c3 = y >= points[i][1], y < points[j][1], ex * wy > ey * wx
            if (c1 and c2 and c3) or (not c1 and not c2 and not c3):
                sign = -sign
            j = i
        return sign * math.sqrt(best)
    return d


def union(*fs):
    return lambda x, y: min(f(x, y) for f in fs)


def intersect(a, b):
    return lambda x, y: max(a(x, y), b(x, y))


def subtract(a, b):
    return lambda x, y: max(a(x, y), -b(x, y))


def half_plane_right(x0):
    return lambda x, y: x0 - x


def vgradient(top, bottom, y0, y1):
    def c(x, y):
        t = max(0.0, min(1.0, (y - y0) / ((y1 - y0) or 1)))
        return tuple(top[k] + (bottom[k] - top[k]) * t for k in range(4))
    return c


# ---------------------------------------------------------------- palette

INK = (40, 48, 60, 255)
BLUE = (46, 110, 190, 255)
LIGHT_BLUE = (120, 180, 230, 255)
GREEN = (52, 160, 80, 255)
RED = (200, 50, 45, 255)
AMBER = (230, 170, 50, 255)
GREY = (110, 118, 128, 255)
WHITE = (255, 255, 255, 255)


# ---------------------------------------------------------------- pictures
# Each drawing takes a canvas and paints in its own pixel size.

def draw_play(c):
    s = c.w
    c.paint(polygon([(0.22 * s, 0.12 * s), (0.86 * s, 0.5 * s), (0.22 * s, 0.88 * s)]), GREEN)


def draw_stop(c):
    s = c.w
    c.paint(rbox(0.18 * s, 0.18 * s, 0.82 * s, 0.82 * s, 0.08 * s), INK)


def draw_record(c):
    s = c.w
    c.paint(circle(0.5 * s, 0.5 * s, 0.34 * s), RED)


def draw_open(c):
    s = c.w
    c.paint(rbox(0.08 * s, 0.2 * s, 0.46 * s, 0.4 * s, 0.05 * s), (200, 140, 30, 255))
    c.paint(rbox(0.08 * s, 0.3 * s, 0.92 * s, 0.84 * s, 0.06 * s), AMBER)
    c.paint(rbox(0.08 * s, 0.44 * s, 0.92 * s, 0.84 * s, 0.06 * s), (245, 200, 90, 255))


def draw_air(c):
    s = c.w
    w = max(0.06 * s, 0.9)
    for k, y in enumerate((0.3, 0.5, 0.7)):
        pts = [(s * (0.1 + 0.8 * i / 16), s * (y + 0.07 * math.sin(i / 16 * 2 * math.pi + k)))
               for i in range(17)]
        c.paint(polyline(pts, w), LIGHT_BLUE if k != 1 else BLUE)


def draw_eq(c):
    s = c.w
    w = max(0.045 * s, 0.7)
    for x, knob in ((0.25, 0.35), (0.5, 0.65), (0.75, 0.45)):
        c.paint(segment(x * s, 0.12 * s, x * s, 0.88 * s, w), GREY)
        c.paint(rbox((x - 0.11) * s, (knob - 0.07) * s, (x + 0.11) * s, (knob + 0.07) * s, 0.03 * s), BLUE)


def draw_dynamics(c):
    s = c.w
    c.paint(rbox(0.1 * s, 0.1 * s, 0.9 * s, 0.9 * s, 0.08 * s), (225, 232, 240, 255))
    c.paint(subtract(rbox(0.1 * s, 0.1 * s, 0.9 * s, 0.9 * s, 0.08 * s),
                     rbox(0.16 * s, 0.16 * s, 0.84 * s, 0.84 * s, 0.04 * s)), GREY)
    c.paint(polyline([(0.18 * s, 0.82 * s), (0.55 * s, 0.42 * s), (0.82 * s, 0.3 * s)], max(0.06 * s, 0.9)), BLUE)


def draw_speaker(c, colour, x, y, s):
    c.paint(rbox(x + 0.06 * s, y + 0.36 * s, x + 0.24 * s, y + 0.64 * s, 0.03 * s), colour)
    c.paint(polygon([(x + 0.2 * s, y + 0.36 * s), (x + 0.42 * s, y + 0.16 * s),
                     (x + 0.42 * s, y + 0.84 * s), (x + 0.2 * s, y + 0.64 * s)]), colour)
    for r in (0.16, 0.28, 0.4):
        c.paint(intersect(ring(x + 0.44 * s, y + 0.5 * s, r * s, 0.03 * s),
                          lambda px, py, x0=x + 0.5 * s: (x0 - px) + abs(py - (y + 0.5 * s)) * 0.6), colour)


def draw_driver_config(c):
    s = c.w
    c.paint(rbox(0.04 * s, 0.04 * s, 0.96 * s, 0.96 * s, 0.16 * s), vgradient((232, 238, 246, 255), (200, 212, 228, 255), 0, s))
    draw_speaker(c, INK, 0.05 * s, 0.0, 0.9 * s)


def gear(cx, cy, r):
    teeth = union(*[segment(cx + r * 0.55 * math.cos(a), cy + r * 0.55 * math.sin(a),
                            cx + r * math.cos(a), cy + r * math.sin(a), r * 0.17)
                    for a in [k * math.pi / 4 for k in range(8)]])
    return subtract(union(circle(cx, cy, r * 0.78), teeth), circle(cx, cy, r * 0.32))


def draw_general_config(c):
    s = c.w
    c.paint(rbox(0.04 * s, 0.04 * s, 0.96 * s, 0.96 * s, 0.16 * s), vgradient((232, 238, 246, 255), (200, 212, 228, 255), 0, s))
    c.paint(gear(0.5 * s, 0.5 * s, 0.36 * s), GREY)


def waveform(x0, x1, ymid, amp, n, r):
    pts = []
    for i in range(n + 1):
        t = i / n
        env = math.sin(math.pi * t)
        pts.append((x0 + (x1 - x0) * t, ymid + amp * env * math.sin(t * 9 * math.pi) * (0.6 + 0.4 * math.cos(t * 23))))
    return polyline(pts, r)


def draw_driver_badge(c):
    # Black and white: an output plug feeding a waveform.
    w, h = c.w, c.h
    lw = max(h * 0.05, 0.8)
    c.paint(subtract(rbox(1, 1, w - 1, h - 1, h * 0.2), rbox(1 + 2 * lw, 1 + 2 * lw, w - 1 - 2 * lw, h - 1 - 2 * lw, h * 0.15)),
            (0, 0, 0, 255))
    c.paint(rbox(h * 0.3, h * 0.3, h * 0.75, h * 0.7, h * 0.06), (0, 0, 0, 255))
    c.paint(rbox(h * 0.75, h * 0.38, h * 0.95, h * 0.45, 0), (0, 0, 0, 255))
    c.paint(rbox(h * 0.75, h * 0.55, h * 0.95, h * 0.62, 0), (0, 0, 0, 255))
    c.paint(segment(h * 0.05 + 2 * lw, h * 0.5, h * 0.3, h * 0.5, lw), (0, 0, 0, 255))
    c.paint(waveform(h * 1.15, w - h * 0.35, h * 0.5, h * 0.3, 48, lw), (0, 0, 0, 255))


def draw_file_badge(c):
    # A sound file: a page with a folded corner and a waveform beside it.
    w, h = c.w, c.h
    lw = max(h * 0.05, 0.8)
    c.paint(polygon([(h * 0.1, h * 0.06), (h * 0.55, h * 0.06), (h * 0.75, h * 0.26), (h * 0.75, h * 0.94), (h * 0.1, h * 0.94)]), GREY)
    c.paint(polygon([(h * 0.55, h * 0.06), (h * 0.75, h * 0.26), (h * 0.55, h * 0.26)]), (200, 205, 212, 255))
    c.paint(waveform(h * 0.95, w - h * 0.2, h * 0.5, h * 0.36, 48, lw), BLUE)


def draw_stream_badge(c):
    # Compressed audio streaming: a play disc and a waveform.
    w, h = c.w, c.h
    lw = max(h * 0.05, 0.8)
    c.paint(circle(h * 0.5, h * 0.5, h * 0.42), GREEN)
    c.paint(polygon([(h * 0.38, h * 0.28), (h * 0.7, h * 0.5), (h * 0.38, h * 0.72)]), WHITE)
    c.paint(waveform(h * 1.1, w - h * 0.2, h * 0.5, h * 0.34, 48, lw), INK)


def letter_strokes(ch):
    if ch == "Q":
        o = [(0.32 + 0.32 * math.sin(a * math.pi / 16), 0.5 - 0.5 * math.cos(a * math.pi / 16)) for a in range(33)]
        return [o, [(0.4, 0.72), (0.7, 1.04)]], 0.72
    if ch == "U":
        return [[(0, 0), (0, 0.72), (0.08, 0.93), (0.3, 1.0), (0.52, 0.93), (0.6, 0.72), (0.6, 0)]], 0.6
    if ch == "I":
        return [[(0, 0), (0, 1)]], 0.0
    if ch == "M":
        return [[(0, 1), (0, 0), (0.36, 0.62), (0.72, 0), (0.72, 1)]], 0.72
    if ch == "E":
        return [[(0.52, 0), (0, 0), (0, 1), (0.52, 1)], [(0, 0.5), (0.42, 0.5)]], 0.52
    if ch == "R":
        return [[(0, 1), (0, 0), (0.38, 0), (0.54, 0.07), (0.6, 0.25), (0.54, 0.43), (0.38, 0.5), (0, 0.5)],
                [(0.3, 0.5), (0.6, 1)]], 0.6
    raise ValueError(ch)


def word(text, x, y, height, stroke):
    shapes = []
    for ch in text:
        strokes, advance = letter_strokes(ch)
        for s in strokes:
            shapes.append(polyline([(x + px * height, y + py * height) for px, py in s], stroke))
        x += (advance + 0.32) * height
    return union(*shapes), x


def draw_splash(c):
    # The program draws its version and notice lines from y = 178 pixels
    # down in every variant, so 89 to 235 base pixels stay plain: the
    # pictures keep to the top and the bottom band.
    w, h = c.w, c.h
    k = w / 500.0
    c.fill(vgradient((214, 228, 244, 255), (250, 251, 253, 255), 0, h))
    # Equaliser bars down the left edge, beside the text area.
    for i in range(7):
        top = h * (0.25 + 0.5 * (0.5 + 0.5 * math.sin(i * 1.3 + 0.4)))
        x0 = (12 + i * 10) * k
        c.paint(rbox(x0, top, x0 + 7 * k, h - 20 * k, 2 * k), vgradient((70, 140, 215, 255), (30, 80, 150, 255), top, h), (x0, top, x0 + 7 * k, h))
    # A response curve across the top.
    pts = [(100 * k + i * 3.5 * k, 48 * k - 16 * k * math.sin(i / 110 * 2 * math.pi) * (1 - i / 220)) for i in range(111)]
    c.paint(polyline(pts, 1.8 * k), (70, 140, 215, 255), (95 * k, 20 * k, 495 * k, 80 * k))
    # The product name in strokes, centred in the bottom band.
    height, stroke = 42 * k, 4.5 * k
    _, end = word("QUIMER", 0, 0, height, stroke)
    span = end - 0.32 * height
    x = 90 * k + (w - 90 * k - span) / 2
    top = 244 * k
    shape, _ = word("QUIMER", x, top, height, stroke)
    c.paint(shape, (30, 60, 110, 255), (x - stroke, top - stroke, x + span + stroke, top + 1.1 * height + stroke))


def draw_app_icon(c):
    s = c.w
    c.paint(rbox(0.03 * s, 0.03 * s, 0.97 * s, 0.97 * s, 0.2 * s), vgradient((70, 140, 215, 255), (30, 70, 140, 255), 0, s))
    for i, top in enumerate((0.5, 0.3, 0.42, 0.22, 0.56)):
        x = (0.2 + i * 0.15) * s
        c.paint(rbox(x - 0.05 * s, top * s, x + 0.05 * s, 0.8 * s, 0.03 * s), WHITE)


# Generic pictures for the tables' images that no window of the player
# shows: a tile in a family colour with a small glyph.

def draw_generic(name):
    def draw(c):
        s = c.w
        colour = GREY
        if name.startswith("sbTimer"):
            c.paint(ring(0.5 * s, 0.5 * s, 0.36 * s, 0.05 * s), INK)
            if name != "sbTimerOff":
                a = int(name[-1]) * math.pi / 2 - math.pi / 2
                c.paint(segment(0.5 * s, 0.5 * s, 0.5 * s + 0.26 * s * math.cos(a), 0.5 * s + 0.26 * s * math.sin(a), 0.05 * s), RED)
            return
        if "Octave" in name:
            bars = {"sb_1_Octave": 2, "sb_1on3_Octave": 3, "sb_1on6_Octave": 4, "sb_1on12_Octave": 6}[name]
            for i in range(bars):
                x0 = 0.12 * s + i * 0.76 * s / bars
                c.paint(rbox(x0, 0.25 * s + 0.1 * s * (i % 2), x0 + 0.76 * s / bars - 0.06 * s, 0.85 * s, 0.02 * s), BLUE)
            return
        if name in ("tbUndo", "tbRedo"):
            sign = -1 if name == "tbUndo" else 1
            cx = 0.5 * s
            c.paint(intersect(ring(cx, 0.58 * s, 0.26 * s, 0.06 * s), lambda x, y: y - 0.6 * s), BLUE)
            tip = cx + sign * 0.26 * s
            c.paint(polygon([(tip - 0.16 * s, 0.52 * s), (tip + 0.16 * s, 0.52 * s), (tip, 0.76 * s)]), BLUE)
            return
        if "Close" in name:
            colour = RED
        elif "Open" in name or "New" in name or "Save" in name:
            colour = AMBER
        elif "Ref" in name or "Swap" in name or "Focus" in name:
            colour = GREEN
        elif name.endswith("_Tool") or name in ("tbSensMatch", "tbSensQ", "tbSolo"):
            colour = BLUE
        c.paint(rbox(0.12 * s, 0.12 * s, 0.88 * s, 0.88 * s, 0.14 * s), colour)
        if name.endswith("_Tool"):
            c.paint(polygon([(0.32 * s, 0.26 * s), (0.72 * s, 0.56 * s), (0.52 * s, 0.58 * s), (0.42 * s, 0.78 * s)]), WHITE)
        else:
            c.paint(circle(0.5 * s, 0.5 * s, 0.16 * s), WHITE)
    return draw


# ---------------------------------------------------------------- catalogue

TOOLBAR = [18, 22, 27, 31, 36]
PREFERENCE = [44, 55, 66, 77, 88]
SMALL = [16, 20, 24, 28, 32]

# name: (sizes per variant as (width, height), drawing)
USED = {
    "tbOpenFile": (TOOLBAR, draw_open),
    "tbStop": (TOOLBAR, draw_stop),
    "tbPlay": (TOOLBAR, draw_play),
    "tbRecord": (TOOLBAR, draw_record),
    "tbToggleAir": (TOOLBAR, draw_air),
    "tbToggleEQ": (TOOLBAR, draw_eq),
    "tbToggleDynamics": (TOOLBAR, draw_dynamics),
    "driver_config": (PREFERENCE, draw_driver_config),
    "general_config": (PREFERENCE, draw_general_config),
    "Quimer_Splash_Screen": ([(500, 300), (625, 375), (750, 450), (875, 525), (1000, 600)], draw_splash),
    "ASIObw": ([(104, 37), (130, 46), (156, 56), (182, 65), (208, 74)], draw_driver_badge),
    "libsndfile": ([(110, 29), (137, 36), (165, 44), (192, 51), (220, 58)], draw_file_badge),
    "play_ogg": ([(118, 40), (147, 50), (177, 60), (206, 70), (236, 80)], draw_stream_badge),
}

UNUSED = [
    "graph_config", "plot_drag", "sbTimer1", "sbTimer2", "sbTimer3", "sbTimer4", "sbTimerOff",
    "sbToggleFocus", "sbToggleReference", "sb_1_Octave", "sb_1on12_Octave", "sb_1on3_Octave",
    "sb_1on6_Octave", "size_thumb", "tbCloseFile", "tbCloseFilter", "tbCloseRef", "tbDynamics_Tool",
    "tbGain_Tool", "tbHarmonic_Tool", "tbHighShelf_Tool", "tbSensMatch", "tbSensMatch_Tool",
    "tbSensNull_Tool", "tbSensQ", "tbSensQ_Tool", "tbLowShelf_Tool", "tbMatchLoudness_Tool",
    "tbNewFile", "tbNewFilter", "tbOpenFilter", "tbOpenRef", "tbPan_Tool", "tbPeakTaming_Tool",
    "tbRedo", "tbSaveFilter", "tbSelect_Tool", "tbSolo", "tbSwapRef", "tbTimeline_loop",
    "tbTimeline_zoom", "tbToggleReference", "tbUndo", "tbZoomIn_Tool", "tbZoomOut_Tool",
]


def sizes_of(name):
    if name in USED:
        return USED[name][0]
    if name == "graph_config":
        return PREFERENCE
    return TOOLBAR if name.startswith("tb") else SMALL


def main():
    catalogue = dict(USED)
    for name in UNUSED:
        catalogue[name] = (sizes_of(name), draw_generic(name))
    only = sys.argv[1:]
    for name, (sizes, draw) in sorted(catalogue.items()):
        if only and name not in only:
            continue
        for suffix, size in zip(SUFFIXES, sizes):
            w, h = size if isinstance(size, tuple) else (size, size)
            canvas = Canvas(w, h)
            draw(canvas)
            write_png(os.path.join(HERE, "%s_%s.png" % (name, suffix)), canvas)
    for size in (32, 64):
        canvas = Canvas(size, size)
        draw_app_icon(canvas)
        name = "QMIcon%dx%d_xpm" % (size, size)
        write_xpm(os.path.join(HERE, "QMIcon%dx%d.xpm" % (size, size)), name, canvas)
    print("%d images in %d variants" % (len(catalogue), len(SUFFIXES)))


if __name__ == "__main__":
    main()
