#!/usr/bin/env python3
"""Makes mibo's pixel art: the mascot's sprites (one or more frames for each state), the
speech-bubble panel and its tail, and the block spawner frame. Every image is composed as a text grid of palette letters (written to
assets/src/ for review) and saved as a PNG under assets/. Standard library only.

    python3 scripts/make_art.py        # rewrites assets/src/*.txt and assets/**/*.png

The mascot is drawn at 32 x 32 and shown at 128 x 128, so every pixel becomes a crisp 4 x 4
block. Its outline colour (OUTLINE) is used by nothing else on screen: tests find the mascot
in a screenshot by it.
"""
import math
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
ASSETS = os.path.join(ROOT, "assets")

OUTLINE = (60, 30, 90, 255)  # the mascot's unique outline colour, #3c1e5a

PALETTE = {
    ".": (0, 0, 0, 0),
    "o": OUTLINE,
    "w": (255, 246, 230, 255),   # body
    "s": (240, 214, 190, 255),   # body shade
    "f": (232, 190, 160, 255),   # feet and paws
    "p": (255, 150, 170, 255),   # blush, inner ears
    "e": (43, 43, 58, 255),      # eyes, mouth
    "h": (255, 255, 255, 255),   # eye highlight
    "r": (232, 80, 96, 255),     # tongue
    "y": (255, 214, 64, 255),    # sparks, stars
    "b": (120, 190, 255, 255),   # sweat drop
    "k": (91, 110, 225, 255),    # headphones
    "l": (205, 205, 220, 255),   # motion lines
    # panels
    "B": (34, 32, 52, 255),      # bubble outline
    "W": (255, 255, 255, 255),   # bubble fill
    "G": (222, 222, 236, 255),   # bubble inner shade
    "F": (255, 255, 255, 255),   # spawner frame (tinted orange when drawn)
    "T": (255, 255, 255, 40),    # spawner veil
}


def write_png(path, rows):
    """rows: list of lists of RGBA tuples."""
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\x00" + b"".join(struct.pack("4B", *px) for px in row) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(png)


def save(name, grid):
    """Writes assets/src/<name>.txt and assets/<name>.png from a list of palette strings."""
    src = os.path.join(ASSETS, "src", name + ".txt")
    os.makedirs(os.path.dirname(src), exist_ok=True)
    with open(src, "w") as out:
        out.write("\n".join(grid) + "\n")
    write_png(os.path.join(ASSETS, name + ".png"), [[PALETTE[c] for c in row] for row in grid])


class Canvas:
    def __init__(self, w=32, h=32):
        self.w, self.h = w, h
        self.px = [["."] * w for _ in range(h)]

    def set(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y][x] = c

    def get(self, x, y):
        return self.px[y][x] if 0 <= x < self.w and 0 <= y < self.h else "."

    def blit(self, grid, x, y):
        for j, row in enumerate(grid):
            for i, c in enumerate(row):
                if c != ".":
                    self.set(x + i, y + j, c)

    def ellipse(self, cx, cy, rx, ry, c, shade=None):
        for y in range(self.h):
            for x in range(self.w):
                dx, dy = (x + 0.5 - cx) / rx, (y + 0.5 - cy) / ry
                d = dx * dx + dy * dy
                if d <= 1.0:
                    # Light from the top left: the lower right rim is shaded.
                    if shade and d > 0.62 and dx * 0.6 + dy > 0.35:
                        self.set(x, y, shade)
                    else:
                        self.set(x, y, c)

    def outline(self, colour="o"):
        filled = [[c != "." for c in row] for row in self.px]
        for y in range(self.h):
            for x in range(self.w):
                if filled[y][x]:
                    continue
                for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                    nx, ny = x + dx, y + dy
                    if 0 <= nx < self.w and 0 <= ny < self.h and filled[ny][nx]:
                        self.px[y][x] = colour
                        break

    def rows(self):
        return ["".join(r) for r in self.px]


# --- mascot parts (palette grids) -----------------------------------------------------------

EYES = {
    "open": ["he", "ee", "ee"],
    "happy": [".e.", "e.e"],
    "closed": ["eee"],
    "wide": ["eee", "ehe", "eee"],
    "x": ["e.e", ".e.", "e.e"],
    "star": [".y.", "yyy", ".y."],
    "left>": ["e..", ".ee", "e.."],
    "right<": ["..e", "ee.", "..e"],
}
MOUTHS = {
    "smile": ["e..e", ".ee."],
    "open": ["eeee", "erre", ".ee."],
    "o": [".e.", "e.e", ".e."],
    "flat": ["eee"],
    "wavy": [".e.e", "e.e."],
    "grin": ["eeeee", ".rrr.", "..e.."],
}
EAR = ["..o", ".ow", "owp", "owp"]
FOOT = ["fff", "fff"]
PAW = ["ff", "ff"]
BOLT = ["..y", ".y.", "yyy", ".y.", "y.."]
SPARK = [".y.", "y.y", ".y."]
DROP = [".b", "bb", "bb"]


def mascot(state):
    c = Canvas()
    # Per-state body: centre, radii; the face sits a pixel to the right (the sprite faces right).
    body = {"cx": 16, "cy": 19.5, "rx": 11.5, "ry": 10}
    eyes, mouth, blush = "open", "smile", True
    feet = [(9, 28), (19, 28)]
    paws = [(4, 20), (26, 20)]
    extras = []
    bob = 0

    if state in ("idle", "guy"):
        pass
    elif state == "idle_blink":
        eyes = "closed"
    elif state.startswith("walk_"):
        # A step cycle: a foot reaches forward, the feet pass under the body (which rises a
        # pixel), the other foot reaches, they pass again. The paws swing against the feet.
        frame = int(state[-1])
        bob = (0, -1, 0, -1)[frame]
        feet = ([(6, 28), (22, 27)], [(10, 27), (18, 28)], [(8, 27), (20, 28)], [(11, 28), (17, 27)])[frame]
        paws = ([(5, 18), (25, 22)], [(4, 20), (26, 20)], [(5, 22), (25, 18)], [(4, 20), (26, 20)])[frame]
        extras = ([(["ll"], 1, 27), ([".l", "l."], 2, 29)], [(["l"], 2, 28)],
                  [([".l", "l."], 1, 26), (["ll"], 2, 29)], [(["l"], 2, 27)])[frame]
    elif state == "jump":
        body = {"cx": 16, "cy": 17, "rx": 10.5, "ry": 11}
        eyes, mouth = "happy", "open"
        feet = [(11, 27), (17, 27)]
        paws = [(4, 9), (26, 9)]
    elif state == "fall":
        body = {"cx": 16, "cy": 18, "rx": 10.5, "ry": 10.5}
        eyes, mouth = "wide", "o"
        feet = [(9, 28), (19, 28)]
        paws = [(3, 11), (27, 11)]
        extras = [(DROP, 26, 6)]
    elif state == "talk":
        mouth = "open"
    elif state == "thrown":
        body = {"cx": 16, "cy": 18, "rx": 11, "ry": 10.5}
        eyes, mouth, blush = "wide", "o", False
        feet = [(6, 27), (22, 27)]
        paws = [(1, 15), (29, 15)]
        extras = [(["llll"], 0, 23), (["lll"], 1, 26), (["llll"], 0, 29)]
    elif state == "bumped":
        body = {"cx": 16, "cy": 21, "rx": 12.5, "ry": 8.5}
        eyes, mouth, blush = "x", "wavy", False
        feet = [(8, 28), (20, 28)]
        paws = [(3, 23), (27, 23)]
        extras = [(SPARK, 6, 4), (SPARK, 23, 3)]
    elif state == "landed_0":  # flattened by the landing
        body = {"cx": 16, "cy": 22.5, "rx": 14, "ry": 7.5}
        eyes, mouth = "closed", "wavy"
        feet = [(4, 28), (24, 28)]
        paws = [(0, 25), (30, 25)]
        extras = [(["l.l"], 0, 29), (["l.l"], 29, 29)]
    elif state == "landed_1":  # springing back
        body = {"cx": 16, "cy": 21, "rx": 12.5, "ry": 9}
        eyes, mouth = "happy", "smile"
        feet = [(7, 28), (22, 28)]
        paws = [(2, 22), (28, 22)]
    elif state.startswith("wired_"):
        # Bouncing to the music: a paw up on one beat, the other on the next, the bolts
        # flashing from side to side.
        frame = int(state[-1])
        eyes, mouth = "star", "grin"
        bob = (0, -1)[frame]
        paws = ([(3, 15), (27, 19)], [(3, 19), (27, 15)])[frame]
        extras = ([(BOLT, 0, 4), (BOLT, 28, 2), (SPARK, 27, 26)],
                  [(BOLT, 1, 1), (BOLT, 27, 5), (SPARK, 2, 26)])[frame]
    elif state.startswith("held_"):
        frame = int(state[-1])
        body = {"cx": 16, "cy": 17, "rx": 10, "ry": 11.5}
        eyes, mouth = "left>", "wavy"
        swing = (-3, 0, 3)[frame]
        feet = [(9 + swing, 28), (19 + swing, 28)]
        paws = [(6, 4), (24, 4)]
        extras = [(DROP, 27, 9 + frame)]
    else:
        raise ValueError(state)

    cx, cy, rx, ry = body["cx"], body["cy"] + bob, body["rx"], body["ry"]
    top = int(cy - ry)
    # Ears first so the head covers their base.
    ear_l = EAR
    ear_r = [row[::-1] for row in EAR]
    c.blit(ear_l, int(cx - rx * 0.55) - 1, top - 2)
    c.blit(ear_r, int(cx + rx * 0.55) - 1, top - 2)
    for (gx, gy) in feet:
        c.blit(FOOT, gx, gy + bob)
    c.ellipse(cx, cy, rx, ry, "w", shade="s")
    for (gx, gy) in paws:
        c.blit(PAW, gx, gy + bob)
    c.outline()

    # Face: eyes, blush and mouth around the body's upper middle, nudged to the right.
    fx, fy = int(cx) + 1, int(cy - ry * 0.25)
    if eyes == "left>":
        c.blit(EYES["left>"], fx - 6, fy - 1)
        c.blit(EYES["right<"], fx + 3, fy - 1)
    else:
        grid = EYES[eyes]
        w = len(grid[0])
        c.blit(grid, fx - 4 - w // 2, fy - 1)
        c.blit(grid, fx + 4 - w // 2, fy - 1)
    if blush:
        c.blit(["pp"], fx - 8, fy + 3)
        c.blit(["pp"], fx + 6, fy + 3)
    m = MOUTHS[mouth]
    c.blit(m, fx - len(m[0]) // 2, fy + 3)

    if state.startswith("wired"):  # headphones over the head
        for x in range(int(cx - rx) + 2, int(cx + rx) - 1):
            dx = (x + 0.5 - cx) / (rx - 1)
            y = int(cy - (ry + 1) * math.sqrt(max(0.0, 1 - dx * dx)))
            c.set(x, y, "k")
        c.blit(["kk", "kk", "kk"], int(cx - rx) - 1, int(cy) - 3)
        c.blit(["kk", "kk", "kk"], int(cx + rx), int(cy) - 3)
    for grid, x, y in extras:
        c.blit(grid, x, y)
    return c.rows()


# --- panels -------------------------------------------------------------------------------------

def bubble():
    """Nine pieces of a white rounded panel with a 2-pixel dark outline and a soft shade.

    The bottom border is 16 pixels taller than the top one: menus lay their lines out 8
    pixels below the panel's centre, and a panel whose inner rectangle sits that much higher
    frames them evenly."""
    top_corner = ["..BBBBBB", ".BBBBBBB", "BBWWWWWW", "BBWWWWWW"]                 # 8 x 4
    bottom_corner = ["BBWWWWWW"] * 14 + ["BBGGGGGG"] * 4 + [".BBBBBBB", "..BBBBBB"]  # 8 x 20
    flip_h = lambda g: [r[::-1] for r in g]
    return {
        "tl": top_corner, "tc": ["B", "B", "W", "W"], "tr": flip_h(top_corner),
        "ml": ["BBWWWWWW"], "mc": ["W"], "mr": ["WWWWWWBB"],
        "bl": bottom_corner, "bc": ["W"] * 14 + ["G"] * 4 + ["B", "B"], "br": flip_h(bottom_corner),
    }


TAIL_OVERLAP = 4  # columns of the tail laid over the panel's edge, where it opens into it


def bubble_tail():
    """The speech bubble's tail for a panel to the right of the speaker: a wedge that leaves
    the panel's left edge and points down and to the left, outlined like the panel. Its
    rightmost TAIL_OVERLAP columns lie over the panel's own left border: there the wedge is
    white, so it opens into the panel instead of being shut off by the panel's outline.
    Drawn over the panel with its top 24 pixels above the panel's bottom edge, so the opening
    falls on the border's plain white rows, above the shade."""
    w, h = 24, 28
    c = Canvas(w, h)
    a, b, tip = (w + 0.5, 1), (w + 0.5, 16), (2.5, 25.5)

    def side(p, q, r):
        return (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0])
    for y in range(h):
        for x in range(w):
            pt = (x + 0.5, y + 0.5)
            s1, s2, s3 = side(a, b, pt), side(b, tip, pt), side(tip, a, pt)
            if (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0):
                c.set(x, y, "W")
    c.outline("B")
    c.outline("B")
    edge = w - TAIL_OVERLAP
    for y in range(h):
        for x in range(edge + 2, w):
            # Past the panel's 2-pixel outline the panel is white already; an outline drawn
            # there would be a stub of dark line inside it.
            if c.get(x, y) == "B":
                c.set(x, y, ".")
    return c.rows()


def blockspawner():
    """A frame of corner brackets around a faint veil; tinted orange when drawn."""
    n = 16
    corner = []
    for y in range(n):
        row = ""
        for x in range(n):
            if (y < 4 and x < 12) or (x < 4 and y < 12):
                row += "F"
            else:
                row += "T"
        corner.append(row)
    flip_h = lambda g: [r[::-1] for r in g]
    flip_v = lambda g: g[::-1]
    pieces = {
        "tl": corner, "tc": ["F"] * 2 + ["T"] * (n - 2), "tr": flip_h(corner),
        "ml": ["FF" + "T" * (n - 2)], "mc": ["T"], "mr": ["T" * (n - 2) + "FF"],
        "bl": flip_v(corner), "bc": ["T"] * (n - 2) + ["F"] * 2, "br": flip_h(flip_v(corner)),
    }
    return pieces


def main():
    # A state of several pictures names them <state>_<n> (or idle_blink): the mascot's code
    # picks the state, then the picture within it.
    states = ["idle", "idle_blink", "walk_0", "walk_1", "walk_2", "walk_3", "jump", "fall", "talk", "thrown",
              "bumped", "landed_0", "landed_1", "wired_0", "wired_1", "held_0", "held_1", "held_2"]
    for s in states:
        save("mibo/" + s, mascot(s))
    save("guy", mascot("guy"))
    for name, grid in bubble().items():
        save("bubble." + name, grid)
    tail = bubble_tail()
    save("bubble.tail_l", tail)
    save("bubble.tail_r", [row[::-1] for row in tail])
    for name, grid in blockspawner().items():
        save("blockspawner." + name, grid)
    # The spawner is also a plain sprite source ("assets/blockspawner").
    save("blockspawner", blockspawner()["tl"])


if __name__ == "__main__":
    main()
