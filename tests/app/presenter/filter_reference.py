#!/usr/bin/env python3
"""What the presentation filters should make of a small image, worked out independently of the
shaders, in double precision and plain Python.

    filter_reference.py cmaa2 IN.ppm OUT.ppm
    filter_reference.py fsr1 IN.ppm OUT.ppm WIDTH HEIGHT

cmaa2: conservative morphological anti-aliasing 2 (edges with local contrast adaptation, simple
shapes, Z shapes traced along both runs, the deferred weighted apply). fsr1: the EASU passes,
each at most doubling, up to WIDTH x HEIGHT, then RCAS. Images are binary PPM (P6, 8 bits).
Where the shaders keep a value in fewer bits (8-bit images between passes, 11/11/10-bit blend
results), the same rounding is made here.
"""
import math
import sys


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    i = 0
    while len(fields) < 4:
        while data[i:i + 1].isspace():
            i += 1
        j = i
        while not data[j:j + 1].isspace():
            j += 1
        fields.append(data[i:j])
        i = j
    i += 1
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("not an 8-bit P6 file")
    w, h = int(fields[1]), int(fields[2])
    px = data[i:i + w * h * 3]
    return w, h, [[tuple(px[(y * w + x) * 3:(y * w + x) * 3 + 3]) for x in range(w)] for y in range(h)]


def write_ppm(path, w, h, rows):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(bytes(v for row in rows for p in row for v in p))


def unorm8(v):
    return int(math.floor(min(max(v, 0.0), 1.0) * 255.0 + 0.5))


def srgb_decode(c):
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def srgb_encode(c):
    c = min(max(c, 0.0), 1.0)
    return 12.92 * c if c < 0.0031308 else 1.055 * c ** (1.0 / 2.4) - 0.055


# ----------------------------------------------------------------------------------------- CMAA2

THRESHOLD = 0.07
LOCAL_CONTRAST = 0.1
SHAPE_BLUR = 0.1
SYMMETRY = 0.22
DAMPENING = 0.15
MAX_LINE = 86.0
LUMA = (0.299, 0.587, 0.114)
RIGHT, BOTTOM, LEFT, TOP = 1, 2, 4, 8


def cmaa2(w, h, rows):
    lin = [[tuple(srgb_decode(v / 255.0) for v in p) for p in row] for row in rows]

    def clamp(x, y):
        return min(max(x, 0), w - 1), min(max(y, 0), h - 1)

    def colour(x, y):
        x, y = clamp(x, y)
        return lin[y][x]

    def perceptual(x, y):
        return tuple(math.sqrt(max(v, 0.0)) for v in colour(x, y))

    def contrast(a, b):
        return sum(abs(a[i] - b[i]) * LUMA[i] for i in range(3))

    def raw_right(x, y):
        return contrast(perceptual(x, y), perceptual(x + 1, y))

    def raw_bottom(x, y):
        return contrast(perceptual(x, y), perceptual(x, y + 1))

    def keep_right(x, y):
        e = raw_right(x, y)
        m = max(e, raw_bottom(x, y), raw_bottom(x, y - 1), raw_right(x - 1, y), raw_bottom(x + 1, y),
                raw_bottom(x + 1, y - 1), raw_right(x + 1, y))
        return e - LOCAL_CONTRAST * m > THRESHOLD

    def keep_bottom(x, y):
        e = raw_bottom(x, y)
        m = max(e, raw_right(x, y), raw_right(x - 1, y), raw_bottom(x, y - 1), raw_right(x, y + 1),
                raw_right(x - 1, y + 1), raw_bottom(x, y + 1))
        return e - LOCAL_CONTRAST * m > THRESHOLD

    bits = [[(RIGHT if keep_right(x, y) else 0) | (BOTTOM if keep_bottom(x, y) else 0) |
             (LEFT if keep_right(x - 1, y) else 0) | (TOP if keep_bottom(x, y - 1) else 0)
             for x in range(w)] for y in range(h)]

    def edges_at(x, y):
        return bits[y][x] if 0 <= x < w and 0 <= y < h else 0

    def unpack(e):  # right, bottom, left, top
        return [float((e >> i) & 1) for i in range(4)]

    samples = {}  # (x, y) -> [(colour, complex)]

    def store(x, y, c, complex_shape):
        q = [round(srgb_encode(c[0]) * 2047), round(srgb_encode(c[1]) * 2047), round(srgb_encode(c[2]) * 1023)]
        kept = (srgb_decode(q[0] / 2047), srgb_decode(q[1] / 2047), srgb_decode(q[2] / 1023))
        samples.setdefault((x, y), []).append((kept, complex_shape))

    def simple_shape(e, el, er, et, eb):
        from_right, from_below, from_left, from_above = e[0], e[1], e[2], e[3]
        blur = SHAPE_BLUR
        count = sum(e)
        around = el[1] + el[2] + el[3] + er[0] + er[1] + er[3] + et[0] + et[2] + et[3] + eb[0] + eb[1] + eb[2]
        if count == 2:
            blur *= 0.75
            k = 0.9
            from_right += k * (e[1] * et[0] * (1 - el[1]) + e[3] * eb[0] * (1 - el[3]))
            from_below += k * (e[2] * er[1] * (1 - et[2]) + e[0] * el[1] * (1 - et[0]))
            from_left += k * (e[3] * eb[2] * (1 - er[3]) + e[1] * et[2] * (1 - er[1]))
            from_above += k * (e[0] * el[3] * (1 - eb[0]) + e[2] * er[3] * (1 - eb[2]))
        blur *= min(max(1.30 - around / 10.0, 0.0), 1.0)
        return [from_left * blur, from_above * blur, from_right * blur, from_below * blur]

    def detect_zs(e, m1, p1, p2):
        inverted = e[0] * e[1] * p1[3]
        inverted *= 2 + (m1[1] + p2[3]) - (e[3] + p1[1]) - 0.7 * (p2[1] + m1[3] + e[2] + p1[0])
        normal = e[0] * e[3] * p1[1]
        normal *= 2 + (m1[3] + p2[1]) - (e[1] + p1[3]) - 0.7 * (p2[3] + m1[1] + e[2] + p1[0])
        return inverted, normal

    def turned(e):  # a quarter turn: right is up
        return [e[3], e[0], e[1], e[2]]

    def line_lengths(x, y, horizontal, inverted, step):
        trace_left, trace_right = (TOP, BOTTOM) if horizontal else (LEFT, RIGHT)
        if inverted:
            trace_left, trace_right = trace_right, trace_left
        go_left = go_right = True
        left = right = 1.0
        while True:
            el = edges_at(x - step[0] * int(left), y - step[1] * int(left))
            er = edges_at(x + step[0] * (int(right) + 1), y + step[1] * (int(right) + 1))
            go_left = go_left and (el & trace_left) != 0
            go_right = go_right and (er & trace_right) != 0
            left += 1 if go_left else 0
            right += 1 if go_right else 0
            longer = max(left, right)
            if not go_left and not go_right:
                longer = MAX_LINE
            if longer >= min(MAX_LINE, 1.25 * min(left, right) - 0.25):
                return left, right

    def blend_zs(x, y, horizontal, inverted, quality, left, right, step):
        blend = (0, -1) if horizontal else (-1, 0)
        if inverted:
            blend = (-blend[0], -blend[1])
        left_odd = SYMMETRY * (left % 2)
        right_odd = SYMMETRY * (right % 2)
        dampen = min(max((left + right - quality) * DAMPENING, 0.0), 1.0)
        first = -int(math.floor((left + 1) / 2)) + 1
        last = int(math.floor((right + 1) / 2))
        lerp_step = 1.0 / (last - first + 1 - left_odd - right_odd)
        lerp_from = (0.5 - left_odd - first) * lerp_step
        for i in range(first, last + 1):
            qx, qy = x + step[0] * i, y + step[1] * i
            if not (0 <= qx < w and 0 <= qy < h):
                continue
            second = 1.0 if i > 0 else 0.0
            offset = 1 - 2 * int(second)
            k = ((lerp_step * i + lerp_from) * offset + second) * dampen
            centre = colour(qx, qy)
            across = colour(qx + blend[0] * offset, qy + blend[1] * offset)
            store(qx, qy, tuple(centre[c] + (across[c] - centre[c]) * k for c in range(3)), True)

    for y in range(h):
        for x in range(w):
            b = bits[y][x]
            if bin(b).count("1") < 2 or b in (RIGHT | LEFT, BOTTOM | TOP):
                continue
            e = unpack(b)
            el, er = unpack(edges_at(x - 1, y)), unpack(edges_at(x + 1, y))
            et, eb = unpack(edges_at(x, y - 1)), unpack(edges_at(x, y + 1))
            wt = simple_shape(e, el, er, et, eb)
            near = [colour(x - 1, y), colour(x, y - 1), colour(x + 1, y), colour(x, y + 1)]
            centre = colour(x, y)
            store(x, y, tuple(centre[c] * (1 - sum(wt)) + sum(near[i][c] * wt[i] for i in range(4))
                              for c in range(3)), False)

            inverted, normal = detect_zs(e, el, er, unpack(edges_at(x + 2, y)))
            score = max(inverted, normal)
            horizontal = True
            inverted_z = score > 0 and inverted > normal
            inverted, normal = detect_zs(turned(e), turned(eb), turned(et), turned(unpack(edges_at(x, y - 2))))
            if max(inverted, normal) > score:
                score = max(inverted, normal)
                horizontal = False
                inverted_z = inverted > normal
            if score <= 0:
                continue
            quality = math.floor(min(max(4.0 - score, 0.0), 3.0))
            step = (1, 0) if horizontal else (0, -1)
            left, right = line_lengths(x, y, horizontal, inverted_z, step)
            left -= quality
            right -= quality
            if left + right >= 5.0:
                blend_zs(x, y, horizontal, inverted_z, quality, left, right, step)

    out = [list(row) for row in rows]
    for (x, y), items in samples.items():
        total = sum(1.8 if c else 0.8 for _, c in items)
        mean = [sum(v[i] * (1.8 if c else 0.8) for v, c in items) / total for i in range(3)]
        out[y][x] = tuple(unorm8(srgb_encode(v)) for v in mean)
    return out


# ---------------------------------------------------------------------------------- FSR 1 (EASU)

def easu(w, h, rows, ow, oh):
    def tap(x, y):
        return rows[min(max(y, 0), h - 1)][min(max(x, 0), w - 1)]

    def luma(c):
        return c[0] * 0.5 + c[1] + c[2] * 0.5

    def corner(state, weight, u, l, c, r, d):
        dc, cu = d - c, c - u
        len_y = min(max(abs(d - u) / max(abs(dc), abs(cu)), 0.0), 1.0) if abs(dc) + abs(cu) > 0 else 0.0
        dr, cl = r - c, c - l
        len_x = min(max(abs(r - l) / max(abs(dr), abs(cl)), 0.0), 1.0) if abs(dr) + abs(cl) > 0 else 0.0
        state[0] += (r - l) * weight
        state[1] += (d - u) * weight
        state[2] += (len_x * len_x + len_y * len_y) * weight

    sx, sy = w / ow, h / oh
    out = []
    for oy in range(oh):
        row = []
        for ox in range(ow):
            px, py = ox * sx + (0.5 * sx - 0.5), oy * sy + (0.5 * sy - 0.5)
            fx, fy = math.floor(px), math.floor(py)
            px, py = px - fx, py - fy
            fx, fy = int(fx), int(fy)
            t = {name: tap(fx + dx, fy + dy) for name, dx, dy in (
                ("b", 0, -1), ("c", 1, -1), ("e", -1, 0), ("f", 0, 0), ("g", 1, 0), ("h", 2, 0),
                ("i", -1, 1), ("j", 0, 1), ("k", 1, 1), ("l", 2, 1), ("n", 0, 2), ("o", 1, 2))}
            L = {name: luma(c) for name, c in t.items()}
            state = [0.0, 0.0, 0.0]
            corner(state, (1 - px) * (1 - py), L["b"], L["e"], L["f"], L["g"], L["j"])
            corner(state, px * (1 - py), L["c"], L["f"], L["g"], L["h"], L["k"])
            corner(state, (1 - px) * py, L["f"], L["i"], L["j"], L["k"], L["n"])
            corner(state, px * py, L["g"], L["j"], L["k"], L["l"], L["o"])
            dx, dy, length = state
            dir2 = dx * dx + dy * dy
            if dir2 < 1.0 / 32768.0:
                dx, dy = 1.0, 0.0
            else:
                inv = 1.0 / math.sqrt(dir2)
                dx, dy = dx * inv, dy * inv
            length = (length * 0.5) ** 2
            stretch = (dx * dx + dy * dy) / max(abs(dx), abs(dy))
            len2 = (1 + (stretch - 1) * length, 1 - 0.5 * length)
            lob = 0.5 + (0.21 - 0.5) * length
            clp = 1.0 / lob
            total = [0.0, 0.0, 0.0]
            weights = 0.0
            for name, ax, ay in (("b", 0, -1), ("c", 1, -1), ("i", -1, 1), ("j", 0, 1), ("f", 0, 0),
                                 ("e", -1, 0), ("k", 1, 1), ("l", 2, 1), ("h", 2, 0), ("g", 1, 0),
                                 ("o", 1, 2), ("n", 0, 2)):
                ox_, oy_ = ax - px, ay - py
                vx = (ox_ * dx + oy_ * dy) * len2[0]
                vy = (ox_ * -dy + oy_ * dx) * len2[1]
                d2 = min(vx * vx + vy * vy, clp)
                wb = (0.4 * d2 - 1) ** 2
                wa = (lob * d2 - 1) ** 2
                wgt = (1.5625 * wb - 0.5625) * wa
                for c in range(3):
                    total[c] += t[name][c] * wgt
                weights += wgt
            near = [t["f"], t["g"], t["j"], t["k"]]
            value = []
            for c in range(3):
                v = total[c] / weights if abs(weights) > 1e-6 else t["f"][c]
                value.append(min(max(v, min(n[c] for n in near)), max(n[c] for n in near)))
            row.append(tuple(unorm8(v) / 255.0 for v in value))
        out.append(row)
    return out


# ---------------------------------------------------------------------------------- FSR 1 (RCAS)

RCAS_LIMIT = 0.25 - 1.0 / 16.0
RCAS_SHARPNESS = 2.0 ** -0.2


def rcas(w, h, rows):
    def tap(x, y):
        return rows[min(max(y, 0), h - 1)][min(max(x, 0), w - 1)]

    out = []
    for y in range(h):
        row = []
        for x in range(w):
            b, d, e, f, hh = tap(x, y - 1), tap(x - 1, y), tap(x, y), tap(x + 1, y), tap(x, y + 1)
            lobes = []
            for c in range(3):
                mn = min(b[c], d[c], f[c], hh[c])
                mx = max(b[c], d[c], f[c], hh[c])
                hit_min = min(mn, e[c]) / (4 * mx) if mx > 0 else 0.0
                hit_max = (1 - max(mx, e[c])) / (4 * mn - 4) if mn < 1 else 0.0
                lobes.append(max(-hit_min, hit_max))
            lobe = max(-RCAS_LIMIT, min(max(lobes), 0.0)) * RCAS_SHARPNESS
            row.append(tuple(unorm8((lobe * (b[c] + d[c] + f[c] + hh[c]) + e[c]) / (4 * lobe + 1))
                             for c in range(3)))
        out.append(row)
    return out


def fsr1(w, h, rows, tw, th):
    image = [[tuple(v / 255.0 for v in p) for p in row] for row in rows]
    while w < tw or h < th:
        nw, nh = min(2 * w, tw), min(2 * h, th)
        image = easu(w, h, image, nw, nh)
        w, h = nw, nh
    return rcas(w, h, image)


def main(argv):
    if len(argv) < 4 or argv[1] not in ("cmaa2", "fsr1"):
        sys.stderr.write(__doc__)
        return 2
    w, h, rows = read_ppm(argv[2])
    if argv[1] == "cmaa2":
        write_ppm(argv[3], w, h, cmaa2(w, h, rows))
    else:
        tw, th = int(argv[4]), int(argv[5])
        write_ppm(argv[3], tw, th, fsr1(w, h, rows, tw, th))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
