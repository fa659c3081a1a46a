# An independent reading of the 4 x 4 matrix operations with numpy, for
# NMatrix4Test. Standard input: one case a line, "name numbers...";
# standard output: one line of result numbers per case. Matrices travel as 16
# numbers in column-major order (m[12], m[13], m[14] the translation).
import math
import sys

import numpy as np


def mat(values):
    return np.array(values, dtype=np.float64).reshape((4, 4), order="F")


def flat(m):
    return list(np.asarray(m, dtype=np.float64).reshape(16, order="F"))


def rotation(a, x, y, z):
    # The axis-angle matrix as this system defines it (entry (row, column)).
    c, s = math.cos(a), math.sin(a)
    k = 1 - c
    m = np.identity(4)
    m[0, 0], m[1, 0], m[2, 0] = x * x * k + c, x * y * k - z * s, x * z * k + y * s
    m[0, 1], m[1, 1], m[2, 1] = x * y * k + z * s, y * y * k + c, y * z * k - x * s
    m[0, 2], m[1, 2], m[2, 2] = x * z * k - y * s, y * z * k + x * s, z * z * k + c
    return m


def normalized(v):
    v = np.array(v, dtype=np.float64)
    return v / np.linalg.norm(v)


def look_at(m, eye, center, up):
    f = normalized(np.subtract(center, eye))
    u = normalized(up)
    s = np.cross(f, u)
    u2 = np.cross(s, f)
    l = np.identity(4)
    l[0, :3] = s
    l[1, :3] = u2
    l[2, :3] = -f
    t = np.identity(4)
    t[:3, 3] = -np.array(eye)
    return m @ l @ t


def answer(name, n):
    if name == "product":
        return flat(mat(n[:16]) @ mat(n[16:32]))
    if name == "determinant":
        return [np.linalg.det(mat(n))]
    if name == "inverse":
        return flat(np.linalg.inv(mat(n)))
    if name == "inverse3x3":
        block = np.linalg.inv(mat(n)[:3, :3])
        out = [0.0] * 16
        out[:9] = list(block.reshape(9, order="F"))
        out[15] = 1.0
        return out
    if name == "transpose":
        return flat(mat(n).T)
    if name == "transform":
        return list(mat(n[:16]) @ np.array(n[16:20]))
    if name == "project":
        v = mat(n[:16]) @ np.array(n[16:20])
        w, h = n[20], n[21]
        return [(v[0] / v[3] + 1) * w / 2, (v[1] / v[3] + 1) * h / 2, (v[2] / v[3] + 1) / 2, v[3]]
    if name == "unproject":
        x, y, z, w = n[16:20]
        width, height = n[20], n[21]
        v = np.array([2 * x / width - 1, 2 * y / height - 1, 2 * z - 1, w])
        return list(mat(n[:16]) @ v)
    if name == "rotate":
        return flat(mat(n[:16]) @ rotation(*n[16:20]))
    if name == "lookAt":
        return flat(look_at(mat(n[:16]), n[16:19], n[19:22], n[22:25]))
    if name == "fromQuaternion":
        # A unit quaternion's rotation, scaled back by the squared norm.
        x, y, z, w = n
        q = np.array([x, y, z, w])
        s = 2 / q.dot(q)
        r = np.identity(4)
        r[0, 0] = 1 - s * (y * y + z * z)
        r[1, 0] = s * (x * y - z * w)
        r[2, 0] = s * (x * z + y * w)
        r[0, 1] = s * (x * y + z * w)
        r[1, 1] = 1 - s * (x * x + z * z)
        r[2, 1] = s * (y * z - x * w)
        r[0, 2] = s * (x * z - y * w)
        r[1, 2] = s * (y * z + x * w)
        r[2, 2] = 1 - s * (x * x + y * y)
        return flat(r)
    raise SystemExit("unknown case " + name)


for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    values = answer(parts[0], [float(p) for p in parts[1:]])
    print(" ".join(repr(float(v)) for v in values))
