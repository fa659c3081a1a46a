#include "ZuShared/media/NVector.h"

#include <cmath>

#include "ZuShared/text/NString.h"

#define kModule "NVector"

namespace {

void describeFour(const char* prefix, float x, float y, float z, float w, NSmartPtr<NString>& out)
{
    NString::withCStringFormat(out, "%s{ %f, %f, %f, %f }", prefix, double(x), double(y), double(z), double(w));
}

} // namespace

NInterpolationCurve NInterpolationCurve::power(float exponent)
{
    NInterpolationCurve curve;
    curve.type = kPower;
    curve.parameter.p = exponent;
    return curve;
}

NInterpolationCurve NInterpolationCurve::quadratic(float control)
{
    NInterpolationCurve curve;
    curve.type = kQuadratic;
    curve.parameter.p = control;
    return curve;
}

NInterpolationCurve NInterpolationCurve::ease()
{
    NInterpolationCurve curve;
    curve.type = kEase;
    return curve;
}

NInterpolationCurve NInterpolationCurve::hold(uint16_t k1, uint16_t k2)
{
    NInterpolationCurve curve;
    curve.type = kHold;
    curve.parameter.hold.k1 = k1;
    curve.parameter.hold.k2 = k2;
    return curve;
}

float NInterpolationCurve::interpolate(float a, float b, float t) const
{
    switch (type) {
    case kLinear:
        return a + t * (b - a);
    case kPower:
        return a + float(std::pow(double(t), double(parameter.p))) * (b - a);
    case kQuadratic: {
        float s = 1 - t;
        return s * s * a + 2 * t * s * parameter.p + t * t * b;
    }
    case kEase: {
        float s = 1 - t;
        float u = t * t * t + 3 * t * s * s * 0.058f + 3 * t * t * s * 1.09f;
        return (1 - u) * a + u * b;
    }
    case kHold: {
        float t1 = float(parameter.hold.k1) / 65535.0f;
        float t2 = float(parameter.hold.k2) / 65535.0f;
        if (t < t1)
            return b + (a - b) * (t / t1);
        if (t < t2)
            return a;
        return a + (b - a) * (t - t2) / (1 - t2);
    }
    default:
        return 0;
    }
}

void NVec4::add(const NVec4& b)
{
    x += b.x;
    y += b.y;
    z += b.z;
}

void NVec4::subtract(const NVec4& b)
{
    x -= b.x;
    y -= b.y;
    z -= b.z;
}

void NVec4::scale(float s)
{
    x *= s;
    y *= s;
    z *= s;
}

NVec4 NVec4::cross(const NVec4& b) const
{
    return NVec4 { y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x, 1 };
}

float NVec4::length() const
{
    return std::sqrt(squaredLength());
}

void NVec4::normalize()
{
    float l = length();
    x /= l;
    y /= l;
    z /= l;
}

float NVec4::angleTo(const NVec4& b) const
{
    double lengths = double(length()) * double(b.length());
    return float(std::acos(double(dot(b)) / lengths));
}

NVec4 NVec4::interpolate(const NVec4& a, const NVec4& b, float t)
{
    float s = 1 - t;
    return NVec4 { s * a.x + t * b.x, s * a.y + t * b.y, s * a.z + t * b.z, 1 };
}

NVec4 NVec4::interpolateCurves(const NVec4& a, const NVec4& b, float t, const NInterpolationCurve& cx,
    const NInterpolationCurve& cy, const NInterpolationCurve& cz)
{
    return NVec4 { cx.interpolate(a.x, b.x, t), cy.interpolate(a.y, b.y, t), cz.interpolate(a.z, b.z, t), 1 };
}

float NVec4::length4() const
{
    return std::sqrt(squaredLength4());
}

void NVec4::normalize4()
{
    divide4(length4());
}

NVec4 NVec4::interpolate4(const NVec4& a, const NVec4& b, float t)
{
    float s = 1 - t;
    return NVec4 { s * a.x + t * b.x, s * a.y + t * b.y, s * a.z + t * b.z, s * a.w + t * b.w };
}

void NVec4::description(NSmartPtr<NString>& out) const
{
    describeFour("", x, y, z, w, out);
}

void NVec4::descriptionWithPrefix(const char* prefix, NSmartPtr<NString>& out) const
{
    describeFour(prefix ? prefix : "", x, y, z, w, out);
}

NQuaternion NQuaternion::rotationBetween(const NVec4& a, const NVec4& b)
{
    float d = a.dot(b);
    float r = std::sqrt(a.squaredLength() * b.squaredLength());
    if (double(d) / double(r) + 1.0 < 0.00001)
        return NQuaternion { 0, 0, 1, 0 };
    NVec4 axis = a.cross(b);
    return NQuaternion { axis.x, axis.y, axis.z, d + r };
}

float NQuaternion::length() const
{
    return std::sqrt(squaredLength());
}

void NQuaternion::normalize()
{
    divide(length());
}

NQuaternion NQuaternion::inverse() const
{
    return conjugate().dividedBy(squaredLength());
}

NQuaternion NQuaternion::product(const NQuaternion& b) const
{
    return NQuaternion {
        w * b.x + b.w * x + (y * b.z - z * b.y),
        w * b.y + b.w * y + (z * b.x - x * b.z),
        w * b.z + b.w * z + (x * b.y - y * b.x),
        w * b.w - (x * b.x + y * b.y + z * b.z),
    };
}

NQuaternion NQuaternion::interpolate(const NQuaternion& a, const NQuaternion& b, float t)
{
    float s = 1 - t;
    return NQuaternion { s * a.x + t * b.x, s * a.y + t * b.y, s * a.z + t * b.z, s * a.w + t * b.w };
}

void NQuaternion::description(NSmartPtr<NString>& out) const
{
    describeFour("", x, y, z, w, out);
}

void NQuaternion::descriptionWithPrefix(const char* prefix, NSmartPtr<NString>& out) const
{
    describeFour(prefix ? prefix : "", x, y, z, w, out);
}
