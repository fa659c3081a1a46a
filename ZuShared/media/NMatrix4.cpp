#include "ZuShared/media/NMatrix4.h"

#include <cmath>
#include <cstring>

#include "ZuShared/text/NString.h"

#define kModule "NMatrix4"

namespace {

NMatrix4 zeroMatrix()
{
    NMatrix4 r;
    std::memset(r.m, 0, sizeof r.m);
    return r;
}

} // namespace

NMatrix4 NMatrix4::withValues(const float values[16])
{
    NMatrix4 r;
    std::memcpy(r.m, values, sizeof r.m);
    return r;
}

NMatrix4 NMatrix4::translation(float x, float y, float z)
{
    NMatrix4 r;
    r.m[12] = x;
    r.m[13] = y;
    r.m[14] = z;
    return r;
}

NMatrix4 NMatrix4::scale(float x, float y, float z)
{
    NMatrix4 r;
    r.m[0] = x;
    r.m[5] = y;
    r.m[10] = z;
    return r;
}

NMatrix4 NMatrix4::scaleTranslation(float sx, float sy, float sz, float tx, float ty, float tz)
{
    NMatrix4 r = scale(sx, sy, sz);
    r.m[12] = tx;
    r.m[13] = ty;
    r.m[14] = tz;
    return r;
}

NMatrix4 NMatrix4::rotation(float angle, float x, float y, float z)
{
    float c = std::cos(angle);
    float s = std::sin(angle);
    float k = 1 - c;
    NMatrix4 r;
    r.m[0] = x * x * k + c;
    r.m[1] = x * y * k - z * s;
    r.m[2] = x * z * k + y * s;
    r.m[4] = x * y * k + z * s;
    r.m[5] = y * y * k + c;
    r.m[6] = y * z * k - x * s;
    r.m[8] = x * z * k - y * s;
    r.m[9] = y * z * k + x * s;
    r.m[10] = z * z * k + c;
    return r;
}

NMatrix4 NMatrix4::rotationX(float angle)
{
    float c = std::cos(angle);
    float s = std::sin(angle);
    NMatrix4 r;
    r.m[5] = c;
    r.m[6] = -s;
    r.m[9] = s;
    r.m[10] = c;
    return r;
}

NMatrix4 NMatrix4::rotationY(float angle)
{
    float c = std::cos(angle);
    float s = std::sin(angle);
    NMatrix4 r;
    r.m[0] = c;
    r.m[2] = s;
    r.m[8] = -s;
    r.m[10] = c;
    return r;
}

NMatrix4 NMatrix4::rotationZ(float angle)
{
    float c = std::cos(angle);
    float s = std::sin(angle);
    NMatrix4 r;
    r.m[0] = c;
    r.m[1] = -s;
    r.m[4] = s;
    r.m[5] = c;
    return r;
}

NMatrix4 NMatrix4::rotationAngles(float a, float b, float c)
{
    float sa = std::sin(a), ca = std::cos(a);
    float sb = std::sin(b), cb = std::cos(b);
    float sc = std::sin(c), cc = std::cos(c);
    NMatrix4 r;
    r.m[0] = cb * cc;
    r.m[1] = sa * sb * cc + ca * sc;
    r.m[2] = sa * sc - ca * sb * cc;
    r.m[4] = -cb * sc;
    r.m[5] = ca * cc - sa * sb * sc;
    r.m[6] = ca * sb * sc + sa * cc;
    r.m[8] = sb;
    r.m[9] = -sa * cb;
    r.m[10] = ca * cb;
    return r;
}

NMatrix4 NMatrix4::perspective(float fovy, float aspect, float front, float back)
{
    float g = std::cos(fovy / 2) / std::sin(fovy / 2);
    NMatrix4 r = zeroMatrix();
    r.m[0] = g / aspect;
    r.m[5] = g;
    r.m[10] = (front + back) / (front - back);
    r.m[11] = -1;
    r.m[14] = 2 * back * front / (front - back);
    return r;
}

NMatrix4 NMatrix4::frustum(float left, float right, float bottom, float top, float front, float back)
{
    NMatrix4 r = zeroMatrix();
    r.m[0] = 2 * front / (right - left);
    r.m[5] = 2 * front / (top - bottom);
    r.m[8] = (right + left) / (right - left);
    r.m[9] = (top + bottom) / (top - bottom);
    r.m[10] = -(back + front) / (back - front);
    r.m[11] = -1;
    r.m[14] = -2 * back * front / (back - front);
    return r;
}

NMatrix4 NMatrix4::orthographic(float left, float right, float bottom, float top, float front, float back)
{
    NMatrix4 r;
    r.m[0] = 2 / (right - left);
    r.m[5] = 2 / (top - bottom);
    r.m[10] = -2 / (back - front);
    r.m[12] = -(right + left) / (right - left);
    r.m[13] = -(top + bottom) / (top - bottom);
    r.m[14] = -(back + front) / (back - front);
    return r;
}

NMatrix4 NMatrix4::fromQuaternion(const NQuaternion& q)
{
    float x = q.x, y = q.y, z = q.z, w = q.w;
    float s = 2 / (x * x + y * y + z * z + w * w);
    NMatrix4 r;
    r.m[0] = 1 - s * (y * y + z * z);
    r.m[1] = s * (x * y - z * w);
    r.m[2] = s * (x * z + y * w);
    r.m[4] = s * (x * y + z * w);
    r.m[5] = 1 - s * (x * x + z * z);
    r.m[6] = s * (y * z - x * w);
    r.m[8] = s * (x * z - y * w);
    r.m[9] = s * (y * z + x * w);
    r.m[10] = 1 - s * (x * x + y * y);
    return r;
}

NMatrix4 NMatrix4::product(const NMatrix4& b) const
{
    NMatrix4 r;
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row) {
            float sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += m[k * 4 + row] * b.m[column * 4 + k];
            r.m[column * 4 + row] = sum;
        }
    }
    return r;
}

void NMatrix4::scaleEntries(float factor)
{
    for (int i = 0; i < 16; ++i) {
        if (i % 4 != 3)
            m[i] *= factor;
    }
}

void NMatrix4::lookAt(const NVec4& eye, const NVec4& center, const NVec4& up)
{
    NVec4 f = center.minus(eye);
    f.normalize();
    NVec4 u = up;
    u.normalize();
    NVec4 s = f.cross(u);
    NVec4 v = s.cross(f);
    NMatrix4 l;
    l.m[0] = s.x;
    l.m[4] = s.y;
    l.m[8] = s.z;
    l.m[1] = v.x;
    l.m[5] = v.y;
    l.m[9] = v.z;
    l.m[2] = -f.x;
    l.m[6] = -f.y;
    l.m[10] = -f.z;
    multiply(l);
    translate(-eye.x, -eye.y, -eye.z);
}

void NMatrix4::normalizeColumns()
{
    for (int column = 0; column < 4; ++column) {
        float* c = m + column * 4;
        float length = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2] + c[3] * c[3]);
        for (int row = 0; row < 4; ++row)
            c[row] /= length;
    }
}

namespace {

// The adjugate (transposed cofactors) of a column-major 4 x 4 matrix.
void matrixAdjugate(const float* m, float* inv)
{
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14]
        + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14]
        - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13]
        + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13]
        - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14]
        - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14]
        + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13]
        - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13]
        + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14]
        + m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14]
        - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13]
        + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13]
        - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10]
        - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10]
        + m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9]
        - m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9]
        + m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
}

} // namespace

float NMatrix4::determinant() const
{
    float adjugate[16];
    matrixAdjugate(m, adjugate);
    // Expansion along the first column: the cofactors are the adjugate's
    // first row.
    return m[0] * adjugate[0] + m[1] * adjugate[4] + m[2] * adjugate[8] + m[3] * adjugate[12];
}

NMatrix4 NMatrix4::inverse() const
{
    NMatrix4 r;
    matrixAdjugate(m, r.m);
    float det = m[0] * r.m[0] + m[1] * r.m[4] + m[2] * r.m[8] + m[3] * r.m[12];
    for (float& value : r.m)
        value /= det;
    return r;
}

NMatrix4 NMatrix4::inverse3x3() const
{
    // The block a[row][column] = m[column * 4 + row].
    float a00 = m[0], a10 = m[1], a20 = m[2];
    float a01 = m[4], a11 = m[5], a21 = m[6];
    float a02 = m[8], a12 = m[9], a22 = m[10];
    float c00 = a11 * a22 - a12 * a21;
    float c01 = a12 * a20 - a10 * a22;
    float c02 = a10 * a21 - a11 * a20;
    float det = a00 * c00 + a01 * c01 + a02 * c02;
    NMatrix4 r = zeroMatrix();
    r.m[15] = 1;
    if (det == 0)
        return r;
    // Column-major inverse: entry (row i, column j) at r.m[j * 3 + i].
    float inv[9] = {
        c00, c01, c02,
        a02 * a21 - a01 * a22, a00 * a22 - a02 * a20, a01 * a20 - a00 * a21,
        a01 * a12 - a02 * a11, a02 * a10 - a00 * a12, a00 * a11 - a01 * a10,
    };
    for (int i = 0; i < 9; ++i)
        r.m[i] = inv[i] / det;
    return r;
}

NMatrix4 NMatrix4::transpose() const
{
    NMatrix4 r;
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column)
            r.m[row * 4 + column] = m[column * 4 + row];
    }
    return r;
}

void NMatrix4::transform(NVec4& v) const
{
    NVec4 in = v;
    v.x = m[0] * in.x + m[4] * in.y + m[8] * in.z + m[12] * in.w;
    v.y = m[1] * in.x + m[5] * in.y + m[9] * in.z + m[13] * in.w;
    v.z = m[2] * in.x + m[6] * in.y + m[10] * in.z + m[14] * in.w;
    v.w = m[3] * in.x + m[7] * in.y + m[11] * in.z + m[15] * in.w;
}

void NMatrix4::project(NVec4& v, double width, double height) const
{
    transform(v);
    v.x = float((double(v.x) / double(v.w) + 1) * width / 2);
    v.y = float((double(v.y) / double(v.w) + 1) * height / 2);
    v.z = float((double(v.z) / double(v.w) + 1) / 2);
}

void NMatrix4::unproject(NVec4& v, double width, double height) const
{
    v.x = float(2 * double(v.x) / width - 1);
    v.y = float(2 * double(v.y) / height - 1);
    v.z = 2 * v.z - 1;
    transform(v);
}

NMatrix4 NMatrix4::interpolate(const NMatrix4& a, const NMatrix4& b, float t)
{
    NMatrix4 r;
    for (int i = 0; i < 16; ++i)
        r.m[i] = (1 - t) * a.m[i] + t * b.m[i];
    return r;
}

NMatrix4 NMatrix4::interpolateCurve(const NMatrix4& a, const NMatrix4& b, float t, const NInterpolationCurve& curve)
{
    NMatrix4 r;
    for (int i = 0; i < 16; ++i)
        r.m[i] = curve.interpolate(a.m[i], b.m[i], t);
    return r;
}

NQuaternion NMatrix4::quaternion() const
{
    if (m[0] + m[5] + m[10] > 0)
        return NQuaternion { m[9] - m[6], m[2] - m[8], m[4] - m[1], 1 + m[0] + m[5] + m[10] };
    if (m[0] > m[5] && m[0] > m[10])
        return NQuaternion { 1 + m[0] - m[5] - m[10], m[1] + m[4], m[2] + m[8], m[9] - m[6] };
    if (m[5] > m[10])
        return NQuaternion { m[1] + m[4], 1 + m[5] - m[0] - m[10], m[6] + m[9], m[2] - m[8] };
    return NQuaternion { m[2] + m[8], m[6] + m[9], 1 + m[10] - m[0] - m[5], m[4] - m[1] };
}

NVec4 NMatrix4::scaleFactors() const
{
    return NVec4 {
        std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]),
        std::sqrt(m[4] * m[4] + m[5] * m[5] + m[6] * m[6]),
        std::sqrt(m[8] * m[8] + m[9] * m[9] + m[10] * m[10]),
        1,
    };
}

NVec4 NMatrix4::translationPart() const
{
    return NVec4 { m[12], m[13], m[14], 1 };
}

NVec4 NMatrix4::angles() const
{
    if (m[8] > -1 && m[8] < 1)
        return NVec4 { std::atan2(-m[9], m[10]), std::asin(m[8]), std::atan2(-m[4], m[0]), 1 };
    if (m[8] >= 1)
        return NVec4 { std::atan2(m[1], m[5]), 1.5707964f, 0, 1 };
    return NVec4 { -std::atan2(m[1], m[5]), -1.5707964f, 0, 1 };
}

bool NMatrix4::operator==(const NMatrix4& b) const
{
    for (int i = 0; i < 16; ++i) {
        if (m[i] != b.m[i])
            return false;
    }
    return true;
}

void NMatrix4::description(NSmartPtr<NString>& out) const
{
    descriptionWithPrefix("", out);
}

void NMatrix4::descriptionWithPrefix(const char* prefix, NSmartPtr<NString>& out) const
{
    double d[16];
    for (int i = 0; i < 16; ++i)
        d[i] = m[i];
    NString::withCStringFormat(out,
        "%s{\n    { %f, %f, %f, %f }\n    { %f, %f, %f, %f }\n    { %f, %f, %f, %f }\n    { %f, %f, %f, %f }\n}",
        prefix ? prefix : "", d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13],
        d[14], d[15]);
}
