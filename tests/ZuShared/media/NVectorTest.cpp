#include "ZuShared/media/NVector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ZuShared/text/NString.h"

namespace {

TEST(NInterpolationCurve, ValuesAlongEachType)
{
    struct Case {
        const char* name;
        NInterpolationCurve curve;
        float a;
        float b;
        float t;
        float expected;
    };
    NInterpolationCurve unknown;
    unknown.type = 9;
    const Case cases[] = {
        { "linear", NInterpolationCurve::linear(), 2, 6, 0.25f, 3 },
        { "power 2", NInterpolationCurve::power(2), 0, 8, 0.5f, 2 },
        { "power 0.5", NInterpolationCurve::power(0.5f), 0, 1, 0.25f, 0.5f },
        // (1 - t)^2 a + 2 t (1 - t) p + t^2 b
        { "quadratic", NInterpolationCurve::quadratic(10), 0, 4, 0.5f, 6 },
        // u = 0.125 + 0.02175 + 0.40875
        { "ease at 0.5", NInterpolationCurve::ease(), 0, 1, 0.5f, 0.5555f },
        { "ease at 1", NInterpolationCurve::ease(), 3, 7, 1, 7 },
        { "ease at 0", NInterpolationCurve::ease(), 3, 7, 0, 3 },
        // t1 = 0.5, t2 = 0.75: back from b to a, hold a, then on to b.
        { "hold, first phase start", NInterpolationCurve::hold(32768, 49151), 1, 5, 0, 5 },
        { "hold, first phase middle", NInterpolationCurve::hold(32768, 49151), 1, 5, 0.25f, 3.00003f },
        { "hold, holding", NInterpolationCurve::hold(32768, 49151), 1, 5, 0.6f, 1 },
        { "hold, last phase", NInterpolationCurve::hold(32768, 49151), 1, 5, 0.875f, 3.00002f },
        // k1 = 0 never takes the first phase; t2 = t1 leaves no hold.
        { "hold without first phase", NInterpolationCurve::hold(0, 32767), 1, 5, 0, 1 },
        { "hold empty", NInterpolationCurve::hold(32767, 32767), 1, 5, 0.5f, 1.00006f },
        { "unknown type", unknown, 1, 5, 0.5f, 0 },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_NEAR(test.curve.interpolate(test.a, test.b, test.t), test.expected, 1e-4);
    }
}

TEST(NVec4, PointOperationsSetWToOne)
{
    NVec4 a = NVec4::make(1, 2, 3, 7);
    NVec4 b = NVec4::make(4, 6, 8, 9);
    EXPECT_EQ(a.plus(b), NVec4::make(5, 8, 11, 1));
    EXPECT_EQ(b.minus(a), NVec4::make(3, 4, 5, 1));
    EXPECT_EQ(a.times(2), NVec4::make(2, 4, 6, 7));
    EXPECT_EQ(a.cross(b), NVec4::make(-2, 4, -2, 1));
    EXPECT_EQ(NVec4::interpolate(a, b, 0.5f), NVec4::make(2.5f, 4, 5.5f, 1));
    NVec4 c = a;
    c.add(b);
    EXPECT_EQ(c, NVec4::make(5, 8, 11, 7));
    c.subtract(b);
    c.scale(3);
    EXPECT_EQ(c, NVec4::make(3, 6, 9, 7));
    EXPECT_EQ(a.dot(b), 40);
    EXPECT_EQ(NVec4::make(3, 4, 12, 5).squaredLength(), 169);
    EXPECT_EQ(NVec4::make(3, 4, 12, 5).length(), 13);
    NVec4 unit = NVec4::make(0, 3, 4, 9);
    unit.normalize();
    EXPECT_EQ(unit, NVec4::make(0, 0.6f, 0.8f, 9));
    EXPECT_NEAR(NVec4::make(1, 0, 0, 1).angleTo(NVec4::make(0, 2, 0, 1)), 1.5707964f, 1e-6);
    EXPECT_EQ(NVec4::origin(), NVec4::make(0, 0, 0, 1));
    NVec4 curved = NVec4::interpolateCurves(NVec4::make(0, 0, 0, 5), NVec4::make(1, 8, 4, 5), 0.5f,
        NInterpolationCurve::linear(), NInterpolationCurve::power(2), NInterpolationCurve::ease());
    EXPECT_NEAR(curved.x, 0.5f, 1e-6);
    EXPECT_NEAR(curved.y, 2, 1e-6);
    EXPECT_NEAR(curved.z, 4 * 0.5555f, 1e-5);
    EXPECT_EQ(curved.w, 1);
}

TEST(NVec4, FourComponentOperations)
{
    NVec4 a = NVec4::make(1, 2, 2, 4);
    EXPECT_EQ(a.squaredLength4(), 25);
    EXPECT_EQ(a.length4(), 5);
    EXPECT_EQ(a.plus4(a), NVec4::make(2, 4, 4, 8));
    EXPECT_EQ(a.minus4(a), NVec4::make(0, 0, 0, 0));
    EXPECT_EQ(a.times4(2), NVec4::make(2, 4, 4, 8));
    EXPECT_EQ(a.dividedBy4(2), NVec4::make(0.5f, 1, 1, 2));
    EXPECT_EQ(a.dot4(a), 25);
    EXPECT_EQ(NVec4::interpolate4(a, a.times4(3), 0.5f), a.times4(2));
    NVec4 b = a;
    b.normalize4();
    EXPECT_EQ(b, NVec4::make(0.2f, 0.4f, 0.4f, 0.8f));
    EXPECT_TRUE(a != b);
    NSmartPtr<NString> text;
    a.description(text);
    EXPECT_EQ(text->stdString(), "{ 1.000000, 2.000000, 2.000000, 4.000000 }");
    a.descriptionWithPrefix("v = ", text);
    EXPECT_EQ(text->stdString(), "v = { 1.000000, 2.000000, 2.000000, 4.000000 }");
}

TEST(NQuaternion, ProductsInversesAndRotations)
{
    NQuaternion i = NQuaternion::make(1, 0, 0, 0);
    NQuaternion j = NQuaternion::make(0, 1, 0, 0);
    EXPECT_EQ(i.product(j), NQuaternion::make(0, 0, 1, 0));
    EXPECT_EQ(j.product(i), NQuaternion::make(0, 0, -1, 0));
    EXPECT_EQ(i.product(i), NQuaternion::make(0, 0, 0, -1));
    NQuaternion q = NQuaternion::make(1, 2, 3, 4);
    EXPECT_EQ(q.conjugate(), NQuaternion::make(-1, -2, -3, 4));
    NQuaternion one = q.product(q.inverse());
    EXPECT_NEAR(one.x, 0, 1e-6);
    EXPECT_NEAR(one.w, 1, 1e-6);
    NQuaternion m = q;
    m.multiply(NQuaternion::identity());
    EXPECT_EQ(m, q);
    EXPECT_EQ(NQuaternion::fromVector(NVec4::make(1, 2, 3, 9), 5), NQuaternion::make(1, 2, 3, 5));
    EXPECT_EQ(NQuaternion::interpolate(q, q.times(3), 0.5f), q.times(2));

    struct Case {
        const char* name;
        NVec4 from;
        NVec4 to;
        NQuaternion expected;
    };
    const Case cases[] = {
        { "opposite directions", NVec4::make(1, 0, 0, 1), NVec4::make(-1, 0, 0, 1), { 0, 0, 1, 0 } },
        { "quarter turn", NVec4::make(1, 0, 0, 1), NVec4::make(0, 1, 0, 1), { 0, 0, 1, 1 } },
        { "same direction, unnormalised", NVec4::make(2, 0, 0, 1), NVec4::make(3, 0, 0, 1), { 0, 0, 0, 12 } },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(NQuaternion::rotationBetween(test.from, test.to), test.expected);
    }
}

} // namespace
