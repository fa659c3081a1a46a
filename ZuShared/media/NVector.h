#pragma once

#include <cstdint>

#include "ZuShared/object/NSmartPtr.h"

class NString;

// Single-precision 3-D math for the graphics code: vectors, quaternions and
// scalar interpolation curves (matrices are in NMatrix4.h). Angles are in
// radians. Plain values, no locking.

// A scalar easing curve between two values. The parameter is a float for
// types 1 and 2 and two 16-bit fractions (of 65535) for type 4.
struct NInterpolationCurve {
    enum : int32_t {
        kLinear = 0,    // a + t (b - a)
        kPower = 1,     // a + t^p (b - a)
        kQuadratic = 2, // quadratic Bezier with control value p
        kEase = 3,      // cubic ease with a slight overshoot
        kHold = 4,      // back towards b until t1, hold a until t2, then on to b
    };

    int32_t type = kLinear;
    union {
        float p;
        struct {
            uint16_t k1;
            uint16_t k2;
        } hold;
    } parameter = { 0 };

    static NInterpolationCurve linear() { return NInterpolationCurve {}; }
    static NInterpolationCurve power(float exponent);
    static NInterpolationCurve quadratic(float control);
    static NInterpolationCurve ease();
    static NInterpolationCurve hold(uint16_t k1, uint16_t k2);

    // The value from a to b at t (0..1); 0 for an unknown type.
    float interpolate(float a, float b, float t) const;
};

// Four floats used both as a 3-D point or direction (x, y, z; results made
// from points have w = 1) and as a 4-vector.
struct NVec4 {
    float x = 0;
    float y = 0;
    float z = 0;
    float w = 0;

    static NVec4 make(float x, float y, float z, float w) { return NVec4 { x, y, z, w }; }
    // (0, 0, 0, 1).
    static NVec4 origin() { return NVec4 { 0, 0, 0, 1 }; }

    // As a 3-D point or direction: results have w = 1; the in-place forms
    // change x, y and z only.
    NVec4 plus(const NVec4& b) const { return NVec4 { x + b.x, y + b.y, z + b.z, 1 }; }
    NVec4 minus(const NVec4& b) const { return NVec4 { x - b.x, y - b.y, z - b.z, 1 }; }
    void add(const NVec4& b);
    void subtract(const NVec4& b);
    // The scalar product keeps w.
    NVec4 times(float s) const { return NVec4 { x * s, y * s, z * s, w }; }
    void scale(float s);
    float dot(const NVec4& b) const { return x * b.x + y * b.y + z * b.z; }
    NVec4 cross(const NVec4& b) const;
    float squaredLength() const { return dot(*this); }
    float length() const;
    // Divides x, y and z by the length (a zero vector becomes NaNs).
    void normalize();
    // acos(dot / (|a| |b|)), in double precision.
    float angleTo(const NVec4& b) const;
    // (1 - t) a + t b on x, y, z; w = 1.
    static NVec4 interpolate(const NVec4& a, const NVec4& b, float t);
    // Each of x, y and z along its own curve; w = 1.
    static NVec4 interpolateCurves(const NVec4& a, const NVec4& b, float t, const NInterpolationCurve& cx,
        const NInterpolationCurve& cy, const NInterpolationCurve& cz);

    // As a 4-vector: every component.
    float squaredLength4() const { return dot4(*this); }
    float length4() const;
    void normalize4();
    float dot4(const NVec4& b) const { return x * b.x + y * b.y + z * b.z + w * b.w; }
    NVec4 plus4(const NVec4& b) const { return NVec4 { x + b.x, y + b.y, z + b.z, w + b.w }; }
    NVec4 minus4(const NVec4& b) const { return NVec4 { x - b.x, y - b.y, z - b.z, w - b.w }; }
    NVec4 times4(float s) const { return NVec4 { x * s, y * s, z * s, w * s }; }
    NVec4 dividedBy4(float s) const { return NVec4 { x / s, y / s, z / s, w / s }; }
    void add4(const NVec4& b) { *this = plus4(b); }
    void subtract4(const NVec4& b) { *this = minus4(b); }
    void scale4(float s) { *this = times4(s); }
    void divide4(float s) { *this = dividedBy4(s); }
    // (1 - t) a + t b on all four components.
    static NVec4 interpolate4(const NVec4& a, const NVec4& b, float t);

    // All four components, float comparison.
    bool operator==(const NVec4& b) const { return x == b.x && y == b.y && z == b.z && w == b.w; }
    bool operator!=(const NVec4& b) const { return !(*this == b); }

    // "{ x, y, z, w }" with %f, and the same after a leading text.
    void description(NSmartPtr<NString>& out) const;
    void descriptionWithPrefix(const char* prefix, NSmartPtr<NString>& out) const;
};

// A rotation as a quaternion (x, y, z, w); the identity is (0, 0, 0, 1).
struct NQuaternion {
    float x = 0;
    float y = 0;
    float z = 0;
    float w = 1;

    static NQuaternion make(float x, float y, float z, float w) { return NQuaternion { x, y, z, w }; }
    static NQuaternion identity() { return NQuaternion { 0, 0, 0, 1 }; }
    // The vector's x, y, z and the given w.
    static NQuaternion fromVector(const NVec4& v, float w) { return NQuaternion { v.x, v.y, v.z, w }; }
    // The rotation taking direction a onto direction b, not normalised:
    // (a x b, d + r) with d = a . b and r = sqrt(|a|^2 |b|^2); opposite
    // directions give the half turn (0, 0, 1, 0).
    static NQuaternion rotationBetween(const NVec4& a, const NVec4& b);

    float squaredLength() const { return dot(*this); }
    float length() const;
    void normalize();
    NQuaternion conjugate() const { return NQuaternion { -x, -y, -z, w }; }
    // The conjugate divided by the squared length.
    NQuaternion inverse() const;
    float dot(const NQuaternion& b) const { return x * b.x + y * b.y + z * b.z + w * b.w; }
    NQuaternion plus(const NQuaternion& b) const { return NQuaternion { x + b.x, y + b.y, z + b.z, w + b.w }; }
    NQuaternion minus(const NQuaternion& b) const { return NQuaternion { x - b.x, y - b.y, z - b.z, w - b.w }; }
    NQuaternion times(float s) const { return NQuaternion { x * s, y * s, z * s, w * s }; }
    NQuaternion dividedBy(float s) const { return NQuaternion { x / s, y / s, z / s, w / s }; }
    void add(const NQuaternion& b) { *this = plus(b); }
    void subtract(const NQuaternion& b) { *this = minus(b); }
    void scale(float s) { *this = times(s); }
    void divide(float s) { *this = dividedBy(s); }
    // The Hamilton product this x b, new and in place.
    NQuaternion product(const NQuaternion& b) const;
    void multiply(const NQuaternion& b) { *this = product(b); }
    static NQuaternion interpolate(const NQuaternion& a, const NQuaternion& b, float t);

    bool operator==(const NQuaternion& b) const { return x == b.x && y == b.y && z == b.z && w == b.w; }
    bool operator!=(const NQuaternion& b) const { return !(*this == b); }

    void description(NSmartPtr<NString>& out) const;
    void descriptionWithPrefix(const char* prefix, NSmartPtr<NString>& out) const;
};
