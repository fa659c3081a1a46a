#pragma once

#include "ZuShared/media/NVector.h"

// A 4 x 4 single-precision matrix in column-major order: m[12], m[13] and
// m[14] hold the translation, and a vector v is transformed as M x v with v
// as a column. The constructors leave every unnamed entry 0 and m[15] 1
// unless they say otherwise. Plain value, no locking.
struct NMatrix4 {
    float m[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };

    static NMatrix4 identity() { return NMatrix4 {}; }
    // The 16 values in column-major order.
    static NMatrix4 withValues(const float values[16]);
    static NMatrix4 translation(float x, float y, float z);
    static NMatrix4 scale(float x, float y, float z);
    static NMatrix4 scaleTranslation(float sx, float sy, float sz, float tx, float ty, float tz);
    // About the axis (x, y, z), which is taken as given (not normalised).
    static NMatrix4 rotation(float angle, float x, float y, float z);
    static NMatrix4 rotationX(float angle);
    static NMatrix4 rotationY(float angle);
    static NMatrix4 rotationZ(float angle);
    static NMatrix4 rotationAngles(float a, float b, float c);
    static NMatrix4 perspective(float fovy, float aspect, float front, float back);
    static NMatrix4 frustum(float left, float right, float bottom, float top, float front, float back);
    static NMatrix4 orthographic(float left, float right, float bottom, float top, float front, float back);
    static NMatrix4 fromQuaternion(const NQuaternion& q);

    // this x b.
    NMatrix4 product(const NMatrix4& b) const;
    // this := this x b.
    void multiply(const NMatrix4& b) { *this = product(b); }
    void translate(float x, float y, float z) { multiply(translation(x, y, z)); }
    void scaleBy(float x, float y, float z) { multiply(scale(x, y, z)); }
    void rotate(float angle, float x, float y, float z) { multiply(rotation(angle, x, y, z)); }
    void rotateX(float angle) { multiply(rotationX(angle)); }
    void rotateY(float angle) { multiply(rotationY(angle)); }
    void rotateZ(float angle) { multiply(rotationZ(angle)); }
    // Every entry except m[3], m[7], m[11] and m[15] times the factor.
    void scaleEntries(float factor);
    // this := this x L x translation(-eye), L the viewing rotation.
    void lookAt(const NVec4& eye, const NVec4& center, const NVec4& up);
    // Each column divided by its 4-component length.
    void normalizeColumns();

    // Full cofactor expansion.
    float determinant() const;
    // The adjugate over the determinant; a singular matrix gives infinities
    // or NaNs.
    NMatrix4 inverse() const;
    // The inverse of the upper-left 3 x 3 block as 9 values (column order)
    // at the start of the result, whose other entries are 0 but the last,
    // which is 1. A singular block leaves the 9 values 0.
    NMatrix4 inverse3x3() const;
    NMatrix4 transpose() const;

    // v := this x v, all four components.
    void transform(NVec4& v) const;
    // v := this x v, then each of x, y, z divided by w and mapped into a
    // viewport of the given size (z into 0..1).
    void project(NVec4& v, double width, double height) const;
    // The viewport coordinates back into -1..1, then v := this x v (no
    // division by w).
    void unproject(NVec4& v, double width, double height) const;

    static NMatrix4 interpolate(const NMatrix4& a, const NMatrix4& b, float t);
    // Every entry along the one curve.
    static NMatrix4 interpolateCurve(const NMatrix4& a, const NMatrix4& b, float t, const NInterpolationCurve& curve);

    // The rotation part as a quaternion (not normalised).
    NQuaternion quaternion() const;
    // The lengths of the first three columns' x, y, z.
    NVec4 scaleFactors() const;
    // m[12], m[13], m[14] (w = 1).
    NVec4 translationPart() const;
    // The three angles of rotationAngles back from the rotation part (x, y,
    // z of the result; w = 1).
    NVec4 angles() const;

    // All 16 entries compared in order.
    bool operator==(const NMatrix4& b) const;
    bool operator!=(const NMatrix4& b) const { return !(*this == b); }

    // Four rows of "{ %f, %f, %f, %f }" (m[0..15] in order) in braces, and
    // the same after a leading text.
    void description(NSmartPtr<NString>& out) const;
    void descriptionWithPrefix(const char* prefix, NSmartPtr<NString>& out) const;
};
