#!/usr/bin/env python3
"""Writes the SVG sources of the program's pictures into this folder.

Run render.sh afterwards to turn them into the PNG/ICO files in res/.
Everything is drawn from a few shapes here so the logos and the device
pictures stay consistent when one of them changes.
"""

import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))

BRAND = "#005EB8"
BRAND_LIGHT = "#2F86D6"
BRAND_DARK = "#004A93"
INK = "#2B3038"
WHITE = "#FFFFFF"


def svg(w, h, body, defs=""):
    return (
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
        f'viewBox="0 0 {w} {h}">\n<defs>{defs}</defs>\n{body}\n</svg>\n'
    )


def write(name, text):
    with open(os.path.join(HERE, name), "w") as f:
        f.write(text)


# ---------------------------------------------------------------- the mark
#
# A mast standing on two legs with a node at its top and two pairs of
# wave arcs around the node. Unit coordinates: node at (0, 0); `legs` is
# how far below the node the feet stand (the tall variant uses longer
# legs). Stroke widths are chosen so the mark still reads at 32 px.

STROKE = 7.4
NODE_R = 6.6
ARC_R = (17.5, 29.5)
ARC_HALF = math.radians(44)
FOOT_X = 14.5
APEX = 14.5  # the legs stop short of the node: a clear gap, not a neck


def arc(r, side):
    """Arc of radius r around the node, opening to the right (side=1) or left."""
    x = side * r * math.cos(ARC_HALF)
    y = r * math.sin(ARC_HALF)
    sweep = 1 if side > 0 else 0
    return f"M {x:.3f} {-y:.3f} A {r} {r} 0 0 {sweep} {x:.3f} {y:.3f}"


def mark(color, legs=48.0, bar=None, weight=1.0):
    """The mark as SVG elements in unit coordinates."""
    d = " ".join(arc(r, s) for r in ARC_R for s in (1, -1))
    sw = STROKE * weight
    foot = FOOT_X * legs / 48.0 if legs > 48 else FOOT_X
    parts = [
        f'<path d="{d}" fill="none" stroke="{color}" stroke-width="{sw:.3f}" '
        f'stroke-linecap="round"/>',
        f'<path d="M {-foot:.3f} {legs:.3f} L 0 {APEX} L {foot:.3f} {legs:.3f}" fill="none" '
        f'stroke="{color}" stroke-width="{sw:.3f}" stroke-linecap="round" '
        f'stroke-linejoin="round"/>',
    ]
    if bar is not None:
        t = (bar - APEX) / (legs - APEX)
        bx = foot * t
        parts.append(
            f'<path d="M {-bx:.3f} {bar:.3f} L {bx:.3f} {bar:.3f}" stroke="{color}" '
            f'stroke-width="{sw * 0.8:.3f}" stroke-linecap="round"/>'
        )
    parts.append(f'<circle cx="0" cy="0" r="{NODE_R * (1 + (weight - 1) * 0.6):.3f}" fill="{color}"/>')
    return "\n".join(parts)


def mark_bounds(legs=48.0, weight=1.0):
    half = STROKE * weight / 2
    top = -ARC_R[1] * math.sin(ARC_HALF) - half
    left = -ARC_R[1] - half
    return left, top, -left, legs + half


def placed_mark(color, cx, cy, size, legs=48.0, bar=None, fit="height", weight=1.0):
    """The mark scaled so its bounding box is `size` high (or wide) and centred."""
    l, t, r, b = mark_bounds(legs, weight)
    s = size / ((b - t) if fit == "height" else (r - l))
    ox = cx - s * (l + r) / 2
    oy = cy - s * (t + b) / 2
    return (
        f'<g transform="translate({ox:.3f} {oy:.3f}) scale({s:.5f})">'
        f"{mark(color, legs, bar, weight)}</g>"
    )


def disc_defs(prefix):
    return (
        f'<radialGradient id="{prefix}disc" cx="0.38" cy="0.3" r="0.85">'
        f'<stop offset="0" stop-color="#1B74CC"/>'
        f'<stop offset="0.7" stop-color="{BRAND}"/>'
        f'<stop offset="1" stop-color="#00539F"/></radialGradient>'
    )


def disc_logo(cx, cy, r, prefix="m"):
    """The round logo: brand disc with the white mark."""
    return (
        f'<circle cx="{cx}" cy="{cy}" r="{r}" fill="url(#{prefix}disc)"/>'
        + placed_mark(WHITE, cx, cy + r * 0.02, r * 1.22)
    )


def logo_circle():
    write("logo-circle.svg", svg(2000, 2000, disc_logo(1000, 1000, 1000), disc_defs("m")))


def logo_nocircle():
    w, h = 2000, 3016
    body = placed_mark(BRAND, w / 2, h / 2, w * 0.97, legs=70.0, fit="width", weight=1.2)
    write("logo-nocircle.svg", svg(w, h, body))


def logo_full():
    w, h = 1773, 450
    r = 200
    body = disc_logo(217, 225, r)
    font = "DejaVu Sans"
    body += (
        f'<text x="472" y="287" font-family="{font}" font-weight="bold" '
        f'font-size="166">'
        f'<tspan fill="{INK}">Korvane</tspan>'
        f'<tspan fill="{BRAND}" dx="58">Zovo</tspan></text>'
    )
    write("logo-full.svg", svg(w, h, body, disc_defs("m")))


def app_icon():
    s = 256
    defs = (
        f'<linearGradient id="tile" x1="0" y1="0" x2="0" y2="1">'
        f'<stop offset="0" stop-color="#1570C8"/>'
        f'<stop offset="1" stop-color="{BRAND_DARK}"/></linearGradient>'
    )
    body = (
        f'<rect x="8" y="8" width="240" height="240" rx="52" fill="url(#tile)"/>'
        f'<rect x="8.5" y="8.5" width="239" height="239" rx="51.5" fill="none" '
        f'stroke="#FFFFFF" stroke-opacity="0.14" stroke-width="1"/>'
        + placed_mark(WHITE, 128, 130, 168)
    )
    write("appicon-256x256.svg", svg(s, s, body, defs))


# --------------------------------------------------------- device pictures
#
# Front view with the top face tilted towards the viewer: a graphite body,
# a brand-blue light bar, the mark embossed on the front, status LEDs and
# a soft ground shadow. All three share these helpers.

BODY_DEFS = """
<linearGradient id="front" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#434A54"/><stop offset="1" stop-color="#272B31"/>
</linearGradient>
<linearGradient id="side" x1="0" y1="0" x2="1" y2="0">
  <stop offset="0" stop-color="#FFFFFF" stop-opacity="0.10"/>
  <stop offset="0.12" stop-color="#FFFFFF" stop-opacity="0"/>
  <stop offset="0.88" stop-color="#000000" stop-opacity="0"/>
  <stop offset="1" stop-color="#000000" stop-opacity="0.22"/>
</linearGradient>
<linearGradient id="top" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#5E6671"/><stop offset="1" stop-color="#737C88"/>
</linearGradient>
<linearGradient id="bar" x1="0" y1="0" x2="1" y2="0">
  <stop offset="0" stop-color="#004A93"/><stop offset="0.5" stop-color="#2F8BE0"/>
  <stop offset="1" stop-color="#004A93"/>
</linearGradient>
<radialGradient id="shadow" cx="0.5" cy="0.5" r="0.5">
  <stop offset="0" stop-color="#000000" stop-opacity="0.34"/>
  <stop offset="1" stop-color="#000000" stop-opacity="0"/>
</radialGradient>
<linearGradient id="screen" x1="0" y1="0" x2="1" y2="1">
  <stop offset="0" stop-color="#0E1624"/><stop offset="1" stop-color="#060A10"/>
</linearGradient>
<linearGradient id="glare" x1="0" y1="0" x2="1" y2="1">
  <stop offset="0" stop-color="#FFFFFF" stop-opacity="0.10"/>
  <stop offset="0.5" stop-color="#FFFFFF" stop-opacity="0.02"/>
  <stop offset="0.5" stop-color="#FFFFFF" stop-opacity="0"/>
</linearGradient>
<linearGradient id="whip" x1="0" y1="0" x2="1" y2="0">
  <stop offset="0" stop-color="#2A2E34"/><stop offset="0.35" stop-color="#4B525C"/>
  <stop offset="1" stop-color="#1C1F23"/>
</linearGradient>
<linearGradient id="metal" x1="0" y1="0" x2="1" y2="0">
  <stop offset="0" stop-color="#8C949E"/><stop offset="0.4" stop-color="#D9DEE4"/>
  <stop offset="1" stop-color="#7A828C"/>
</linearGradient>
"""

LED_COLORS = {"green": "#37D67A", "blue": "#3FA9FF", "amber": "#FFB21E", "off": "#1B1E22"}


def led_defs():
    out = ""
    for name, c in LED_COLORS.items():
        if name == "off":
            continue
        out += (
            f'<radialGradient id="glow-{name}" cx="0.5" cy="0.5" r="0.5">'
            f'<stop offset="0" stop-color="{c}" stop-opacity="0.55"/>'
            f'<stop offset="1" stop-color="{c}" stop-opacity="0"/></radialGradient>'
        )
    return out


def shadow(cx, y, w):
    return f'<ellipse cx="{cx}" cy="{y}" rx="{w / 2}" ry="{w * 0.06:.1f}" fill="url(#shadow)"/>'


def body(x, y, w, h, depth, radius):
    """Graphite box: top face of `depth` pixels above a front face."""
    inset = depth * 0.5
    rt = radius * 0.7
    fy = y + depth
    top = (
        f'<path d="M {x + inset + rt} {y} L {x + w - inset - rt} {y} '
        f'Q {x + w - inset} {y} {x + w - inset + rt * 0.35} {y + rt * 0.7} '
        f'L {x + w} {fy + radius} L {x} {fy + radius} '
        f'L {x + inset - rt * 0.35} {y + rt * 0.7} Q {x + inset} {y} {x + inset + rt} {y} Z" '
        f'fill="url(#top)"/>'
        f'<path d="M {x + inset + rt} {y + 1.2} L {x + w - inset - rt} {y + 1.2}" '
        f'stroke="#FFFFFF" stroke-opacity="0.22" stroke-width="2" stroke-linecap="round"/>'
    )
    front = (
        f'<rect x="{x}" y="{fy}" width="{w}" height="{h}" rx="{radius}" fill="url(#front)"/>'
        f'<rect x="{x}" y="{fy}" width="{w}" height="{h}" rx="{radius}" fill="url(#side)"/>'
        f'<path d="M {x + radius} {fy + 1.2} L {x + w - radius} {fy + 1.2}" '
        f'stroke="#9AA3AE" stroke-opacity="0.55" stroke-width="2" stroke-linecap="round"/>'
    )
    return top + front


def light_bar(x, y, w, h=7):
    return (
        f'<rect x="{x - 3}" y="{y - 3}" width="{w + 6}" height="{h + 6}" rx="{(h + 6) / 2}" '
        f'fill="#2F8BE0" fill-opacity="0.18"/>'
        f'<rect x="{x}" y="{y}" width="{w}" height="{h}" rx="{h / 2}" fill="url(#bar)"/>'
    )


def led(cx, cy, color, r=6.5):
    c = LED_COLORS[color]
    out = ""
    if color != "off":
        out += f'<circle cx="{cx}" cy="{cy}" r="{r * 2.3}" fill="url(#glow-{color})"/>'
    out += (
        f'<circle cx="{cx}" cy="{cy}" r="{r + 1.5}" fill="#15181C"/>'
        f'<circle cx="{cx}" cy="{cy}" r="{r}" fill="{c}"/>'
        f'<circle cx="{cx - r * 0.3:.2f}" cy="{cy - r * 0.35:.2f}" r="{r * 0.35:.2f}" '
        f'fill="#FFFFFF" fill-opacity="0.55"/>'
    )
    return out


def leds(x, y, gap, colors, r=6.5):
    return "".join(led(x + i * gap, y, c, r) for i, c in enumerate(colors))


def emblem(cx, cy, size):
    """The mark embossed in light grey on the front."""
    return placed_mark("#C9D0D8", cx, cy, size)


def screen(x, y, w, h, rows):
    """Display with a bezel; `rows` lines of content drawn as glowing bars."""
    out = (
        f'<rect x="{x - 5}" y="{y - 5}" width="{w + 10}" height="{h + 10}" rx="9" fill="#16191D"/>'
        f'<rect x="{x - 5}" y="{y - 5}" width="{w + 10}" height="{h + 10}" rx="9" fill="none" '
        f'stroke="#5A626C" stroke-opacity="0.6" stroke-width="1.5"/>'
        f'<rect x="{x}" y="{y}" width="{w}" height="{h}" rx="5" fill="url(#screen)"/>'
    )
    pad = w * 0.09
    # header row: signal bars at the left, a status dot at the right
    bx = x + pad
    by = y + h * 0.1
    bh = h / (rows + 2.2)
    for i in range(4):
        hh = bh * (0.35 + 0.2 * i)
        out += (
            f'<rect x="{bx + i * bh * 0.32:.1f}" y="{by + bh - hh:.1f}" width="{bh * 0.2:.1f}" '
            f'height="{hh:.1f}" rx="1" fill="#7CC4FF"/>'
        )
    out += f'<circle cx="{x + w - pad - bh * 0.3:.1f}" cy="{by + bh * 0.6:.1f}" r="{bh * 0.3:.1f}" fill="#37D67A"/>'
    widths = [0.78, 0.55, 0.68, 0.42]
    for i in range(rows):
        ry = by + bh * (1.35 + i)
        color = WHITE if i == 0 else "#7CC4FF"
        op = 0.95 if i == 0 else 0.75
        out += (
            f'<rect x="{x + pad:.1f}" y="{ry:.1f}" width="{(w - 2 * pad) * widths[i % 4]:.1f}" '
            f'height="{bh * 0.42:.1f}" rx="{bh * 0.21:.1f}" fill="{color}" fill-opacity="{op}"/>'
        )
    out += f'<rect x="{x}" y="{y}" width="{w}" height="{h}" rx="5" fill="url(#glare)"/>'
    return out


def device_s():
    w, h = 300, 326
    bx, bw = 28, 244
    top, depth, fh = 70, 44, 172
    fy = top + depth
    out = shadow(150, fy + fh + 6, bw * 1.05)
    out += body(bx, top, bw, fh, depth, 22)
    out += emblem(150, fy + 62, 66)
    out += light_bar(bx + 34, fy + 118, bw - 68)
    out += leds(150 - 36, fy + 146, 36, ["green", "blue", "off"])
    write("kvn-znw.svg", svg(w, h, out, BODY_DEFS + led_defs()))


def device_t():
    w, h = 300, 378
    bx, bw = 28, 244
    top, depth, fh = 64, 44, 236
    fy = top + depth
    out = shadow(150, fy + fh + 6, bw * 1.05)
    out += body(bx, top, bw, fh, depth, 22)
    out += screen(bx + 34, fy + 30, bw - 68, 92, 3)
    out += light_bar(bx + 34, fy + 152, bw - 68)
    out += leds(bx + 48, fy + 190, 34, ["green", "blue", "amber"])
    out += emblem(bx + bw - 46, fy + 190, 34)
    write("kvn-znb.svg", svg(w, h, out, BODY_DEFS + led_defs()))


def antenna(cx, base_y, length):
    """Rubber-duck antenna standing on a metal connector."""
    top = base_y - length
    return (
        f'<rect x="{cx - 13}" y="{base_y - 22}" width="26" height="24" rx="3" fill="url(#metal)"/>'
        f'<rect x="{cx - 13}" y="{base_y - 14}" width="26" height="2.5" fill="#6E7680"/>'
        f'<rect x="{cx - 13}" y="{base_y - 8}" width="26" height="2.5" fill="#6E7680"/>'
        f'<path d="M {cx - 15} {base_y - 20} L {cx - 11} {top + 14} '
        f'Q {cx} {top - 4} {cx + 11} {top + 14} L {cx + 15} {base_y - 20} Z" fill="url(#whip)"/>'
        f'<rect x="{cx - 18}" y="{base_y - 50}" width="36" height="30" rx="7" fill="url(#whip)"/>'
        f'<rect x="{cx - 18}" y="{base_y - 36}" width="36" height="4" fill="{BRAND}"/>'
    )


def device_v():
    w, h = 300, 502
    bx, bw = 34, 232
    top, depth, fh = 128, 40, 304
    fy = top + depth
    out = shadow(150, fy + fh + 5, bw * 1.08)
    out += antenna(bx + bw - 50, top + 16, 126)
    out += body(bx, top, bw, fh, depth, 24)
    out += screen(bx + 30, fy + 30, bw - 60, 126, 4)
    # three keys below the display, the middle one is the select key
    for i in range(3):
        cx = bx + bw / 2 + (i - 1) * 52
        cy = fy + 194
        face = ("#2F8BE0", "#3D97EA") if i == 1 else ("#4A525C", "#58616C")
        out += (
            f'<circle cx="{cx}" cy="{cy}" r="16" fill="#1C1F24"/>'
            f'<circle cx="{cx}" cy="{cy - 1}" r="13.5" fill="{face[0]}"/>'
            f'<circle cx="{cx}" cy="{cy - 2}" r="11" fill="{face[1]}"/>'
        )
    out += light_bar(bx + 30, fy + 234, bw - 60)
    out += leds(bx + 44, fy + 270, 34, ["green", "blue", "amber"])
    out += emblem(bx + bw - 42, fy + 270, 32)
    write("kvn-zne.svg", svg(w, h, out, BODY_DEFS + led_defs()))


if __name__ == "__main__":
    logo_circle()
    logo_nocircle()
    logo_full()
    app_icon()
    device_s()
    device_t()
    device_v()
