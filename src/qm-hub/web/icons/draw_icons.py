#!/usr/bin/python3
# Draws the PNG icons beside icon.svg (same artwork); run by hand when the artwork changes.
import os
from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
PUBLIC = os.path.join(HERE, "..", "public")
BG, TEAL, COPPER = (7, 20, 19, 255), (0, 166, 172, 255), (217, 142, 69, 255)
SS = 4  # drawn larger, then scaled down for smooth edges


def draw(size, maskable):
    n = 512 * SS
    img = Image.new("RGBA", (n, n), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    if maskable:
        d.rectangle([0, 0, n, n], fill=BG)
        k, off = 0.72, 256 * (1 - 0.72)
    else:
        d.rounded_rectangle([0, 0, n - 1, n - 1], radius=112 * SS, fill=BG)
        k, off = 1.0, 0.0

    def p(v):
        return (off + v * k) * SS

    cx, cy, r, w = p(240), p(236), 124 * k * SS, 44 * k * SS
    d.ellipse([cx - r - w / 2, cy - r - w / 2, cx + r + w / 2, cy + r + w / 2], outline=TEAL, width=int(w))
    lw = 48 * k * SS
    d.line([p(318), p(318), p(404), p(404)], fill=COPPER, width=int(lw))
    for x in (p(318), p(404)):
        d.ellipse([x - lw / 2, x - lw / 2, x + lw / 2, x + lw / 2], fill=COPPER)
    return img.resize((size, size), Image.LANCZOS)


for s in (180, 192, 512):
    draw(s, False).save(os.path.join(PUBLIC, f"icon-{s}.png"), optimize=True)
draw(512, True).save(os.path.join(PUBLIC, "icon-maskable-512.png"), optimize=True)
