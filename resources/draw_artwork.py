#!/usr/bin/env python3
"""Draws the program's pictures as 32 x 32 pixel art in the 16-colour palette (the tree's also at
64 x 64, name@2x) and writes them to images/ as XPM (compiled into the program) plus a scalable
SVG copy of the window icon for desktop integration, and the window icon as PNG at each hicolor
size into ../packaging/icons/hicolor/. Run it again after changing a drawing; the outputs are
committed."""

import math
import os
import struct
import zlib

SIZE = 32

PALETTE = {
    'k': '#000000', 'r': '#800000', 'g': '#008000', 'o': '#808000',
    'n': '#000080', 'p': '#800080', 't': '#008080', 's': '#C0C0C0',
    'y': '#808080', 'R': '#FF0000', 'G': '#00FF00', 'Y': '#FFFF00',
    'B': '#0000FF', 'M': '#FF00FF', 'C': '#00FFFF', 'w': '#FFFFFF',
}
TRANSPARENT = '.'


class Canvas:
    """Drawn in the 32 x 32 grid; scale 2 gives the same picture at 64 x 64 for doubled screens,
    its strokes drawn at the finer grid rather than pixels doubled."""

    def __init__(self, scale=1):
        self.scale = scale
        self.size = SIZE * scale
        self.px = [[TRANSPARENT] * self.size for _ in range(self.size)]

    def set(self, x, y, c):
        if 0 <= x < SIZE and 0 <= y < SIZE:
            for dy in range(self.scale):
                for dx in range(self.scale):
                    self.px[y * self.scale + dy][x * self.scale + dx] = c

    def get(self, x, y):
        return self.px[y * self.scale][x * self.scale]

    def line(self, x0, y0, x1, y1, c):
        dx, dy = abs(x1 - x0), -abs(y1 - y0)
        sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
        err = dx + dy
        while True:
            self.set(x0, y0, c)
            if x0 == x1 and y0 == y1:
                return
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                x0 += sx
            if e2 <= dx:
                err += dx
                y0 += sy

    def rect(self, x0, y0, x1, y1, fill=None, border=None):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                edge = x in (x0, x1) or y in (y0, y1)
                if edge and border:
                    self.set(x, y, border)
                elif fill:
                    self.set(x, y, fill)

    def stroke(self, points, width, fill, outline):
        """A thick polyline: pixels near it get fill, a one-pixel rim around them outline."""
        def dist(px, py):
            best = 1e9
            for (ax, ay), (bx, by) in zip(points, points[1:]):
                vx, vy = bx - ax, by - ay
                t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
                best = min(best, math.hypot(px - ax - t * vx, py - ay - t * vy))
            return best
        k = self.scale
        for y in range(self.size):
            for x in range(self.size):
                d = dist((x + 0.5) / k, (y + 0.5) / k)
                if d <= width / 2:
                    self.px[y][x] = fill
                elif d <= width / 2 + 1.0 and outline and self.px[y][x] == TRANSPARENT:
                    self.px[y][x] = outline


def write_xpm(path, name, canvas, palette):
    used = sorted({c for row in canvas.px for c in row})
    lines = ['/* XPM */', f'static const char *{name}[] = {{',
             f'"{canvas.size} {canvas.size} {len(used)} 1",']
    for c in used:
        colour = 'None' if c == TRANSPARENT else palette[c]
        lines.append(f'"{c} c {colour}",')
    rows = [f'"{"".join(row)}"' for row in canvas.px]
    lines.append(',\n'.join(rows))
    lines.append('};')
    with open(path, 'w') as f:
        f.write('\n'.join(lines) + '\n')


def write_svg(path, canvas):
    """The same pixels as crisp squares, so the icon scales to any size unchanged."""
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" '
           'viewBox="0 0 32 32" shape-rendering="crispEdges">']
    for y, row in enumerate(canvas.px):
        x = 0
        while x < SIZE:
            c = row[x]
            run = 1
            while x + run < SIZE and row[x + run] == c:
                run += 1
            if c != TRANSPARENT:
                out.append(f'<rect x="{x}" y="{y}" width="{run}" height="1" fill="{PALETTE[c]}"/>')
            x += run
    out.append('</svg>')
    with open(path, 'w') as f:
        f.write('\n'.join(out) + '\n')


# The sizes desktops look up in the hicolor theme (besides the scalable SVG).
HICOLOR_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def scaled_rgba(canvas, size):
    """The pixels at size x size, RGBA rows. Larger: each pixel a block (nearest, crisp like the
    SVG). Smaller: each target pixel the average of the area it covers, so that 16 px keeps every
    line instead of dropping every other one."""
    def rgba(c):
        if c == TRANSPARENT:
            return (0, 0, 0, 0)
        h = PALETTE[c]
        return (int(h[1:3], 16), int(h[3:5], 16), int(h[5:7], 16), 255)

    rows = []
    for ty in range(size):
        row = []
        for tx in range(size):
            if size >= SIZE:
                row.append(rgba(canvas.px[ty * SIZE // size][tx * SIZE // size]))
                continue
            # The source area [tx, tx + 1) * SIZE / size, weighted by overlap; colours are
            # weighted by alpha so that transparent pixels do not darken the edges.
            acc = [0.0, 0.0, 0.0, 0.0]
            total = 0.0
            x0, x1 = tx * SIZE / size, (tx + 1) * SIZE / size
            y0, y1 = ty * SIZE / size, (ty + 1) * SIZE / size
            for sy in range(int(y0), math.ceil(y1)):
                wy = min(y1, sy + 1) - max(y0, sy)
                for sx in range(int(x0), math.ceil(x1)):
                    w = wy * (min(x1, sx + 1) - max(x0, sx))
                    r, g, b, a = rgba(canvas.px[sy][sx])
                    acc[0] += r * a * w
                    acc[1] += g * a * w
                    acc[2] += b * a * w
                    acc[3] += a * w
                    total += w
            alpha = acc[3] / total
            if acc[3] == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(v / acc[3]) for v in acc[:3]) + (round(alpha),))
        rows.append(row)
    return rows


def write_png(path, rows):
    """An 8-bit RGBA PNG; deterministic, so the committed files change only with the drawing."""
    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data
                + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF))

    height, width = len(rows), len(rows[0])
    raw = b''.join(b'\0' + bytes(v for px in row for v in px) for row in rows)
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n')
        f.write(chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b'IDAT', zlib.compress(raw, 9)))
        f.write(chunk(b'IEND', b''))


def chevron_left(c, tip_x, top_y, bottom_y, depth, width, fill='B', outline='n'):
    mid = (top_y + bottom_y) / 2
    c.stroke([(tip_x + depth, top_y), (tip_x, mid), (tip_x + depth, bottom_y)], width, fill, outline)


def chevron_right(c, tip_x, top_y, bottom_y, depth, width, fill='B', outline='n'):
    mid = (top_y + bottom_y) / 2
    c.stroke([(tip_x - depth, top_y), (tip_x, mid), (tip_x - depth, bottom_y)], width, fill, outline)


def node(scale=1):
    c = Canvas(scale)
    chevron_left(c, 8.5, 4.5, 27.5, 13, 4.2)
    return c


def node_selected(scale=1):
    c = Canvas(scale)
    chevron_left(c, 3.5, 6.5, 25.5, 9, 3.6)
    chevron_right(c, 28.5, 6.5, 25.5, 9, 3.6)
    return c


def sheet(c, dog_ear):
    left, top, right, bottom = 6, 2, 25, 29
    ear = 7
    c.rect(left, top, right, bottom, fill='w', border='k')
    # A grey shadow on the right and bottom edges gives the sheet some depth.
    for y in range(top + (ear + 1 if dog_ear else 2), bottom + 2):
        c.set(right + 1, y, 'y')
    for x in range(left + 2, right + 2):
        c.set(x, bottom + 1, 'y')
    if dog_ear:
        # The corner is folded down and left: gone above the diagonal, the flap's back below it.
        for y in range(top, top + ear):
            for x in range(right - ear + 1 + (y - top), right + 1):
                c.set(x, y, TRANSPARENT)
            for x in range(right - ear + 1, right - ear + (y - top)):
                c.set(x, y, 's')
        c.line(right - ear, top, right, top + ear, 'k')
        c.line(right - ear, top, right - ear, top + ear, 'k')
        c.line(right - ear, top + ear, right, top + ear, 'k')
    text = 'n' if dog_ear else 'y'
    lengths = [13, 9, 14, 11, 14, 7, 12, 10]
    y = top + 5
    for n in lengths:
        if y > bottom - 3:
            break
        # Lines beside the flap stop short of it.
        room = (right - ear - 2) if dog_ear and y <= top + ear else (right - 2)
        end = min(left + 3 + n - 1, room)
        c.line(left + 3, y, end, y, text)
        y += 3
    return c


def text(scale=1):
    return sheet(Canvas(scale), dog_ear=False)


def text_selected(scale=1):
    return sheet(Canvas(scale), dog_ear=True)


def cube(c, x, y, s, d, colour):
    """A wire-frame cube, seen from above right: the front face at (x, y) of side s and the
    visible edges of the top and right faces, drawn back by (d, -d)."""
    c.rect(x, y, x + s, y + s, border=colour)
    c.line(x, y, x + d, y - d, colour)
    c.line(x + s, y, x + s + d, y - d, colour)
    c.line(x + s, y + s, x + s + d, y + s - d, colour)
    c.line(x + d, y - d, x + s + d, y - d, colour)
    c.line(x + s + d, y - d, x + s + d, y + s - d, colour)


def app_icon():
    c = Canvas()
    # Angle brackets on the left, "< >".
    chevron_left(c, 0.8, 10.5, 24.5, 4.3, 2.0, fill='n', outline=None)
    chevron_right(c, 13.2, 10.5, 24.5, 4.3, 2.0, fill='n', outline=None)
    # Three cubes stacked as a pyramid on the right: two side by side below, one on top.
    cube(c, 14, 24, 6, 2, 'r')
    cube(c, 23, 24, 6, 2, 'g')
    cube(c, 18, 13, 6, 2, 'B')
    return c


def splitter_cursor():
    """Black on a white rim, the rest transparent; hot spot (15, 12) in the middle of the bar."""
    c = Canvas()
    hx, hy = 15, 12
    black = set()
    for y in range(hy - 8, hy + 9):
        for x in (hx - 1, hx + 1):
            black.add((x, y))
    for x in range(hx - 9, hx + 10):
        if abs(x - hx) >= 3:
            black.add((x, hy))
    for i in range(1, 5):
        for y in range(hy - i, hy + i + 1):
            black.add((hx - 10 + i, y))
            black.add((hx + 10 - i, y))
    for (x, y) in black:
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                c.set(x + dx, y + dy, 'w')
    for (x, y) in black:
        c.set(x, y, 'k')
    return c


def main():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'images')
    os.makedirs(here, exist_ok=True)
    pictures = {
        'xmlviewer.xpm': ('xmlviewer_xpm', app_icon()),
        'node.xpm': ('node_xpm', node()),
        'node_selected.xpm': ('node_selected_xpm', node_selected()),
        'text.xpm': ('text_xpm', text()),
        'text_selected.xpm': ('text_selected_xpm', text_selected()),
        'splitter.xpm': ('splitter_xpm', splitter_cursor()),
    }
    # The tree's pictures again at twice the size, for screens scaled to 150 % and more.
    for file, draw in (('node', node), ('node_selected', node_selected), ('text', text),
                       ('text_selected', text_selected)):
        pictures[f'{file}@2x.xpm'] = (f'{file}_2x_xpm', draw(2))
    for file, (name, canvas) in pictures.items():
        write_xpm(os.path.join(here, file), name, canvas, PALETTE)
    write_svg(os.path.join(here, 'xmlviewer.svg'), pictures['xmlviewer.xpm'][1])
    hicolor = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, 'packaging',
                           'icons', 'hicolor')
    for size in HICOLOR_SIZES:
        folder = os.path.join(hicolor, f'{size}x{size}', 'apps')
        os.makedirs(folder, exist_ok=True)
        write_png(os.path.join(folder, 'xmlviewer.png'),
                  scaled_rgba(pictures['xmlviewer.xpm'][1], size))


if __name__ == '__main__':
    main()
