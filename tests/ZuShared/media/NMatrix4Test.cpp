#include "ZuShared/media/NMatrix4.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/text/NString.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

std::string describeMatrix(const NMatrix4& matrix, const char* prefix = nullptr)
{
    NSmartPtr<NString> text;
    if (prefix)
        matrix.descriptionWithPrefix(prefix, text);
    else
        matrix.description(text);
    return text->stdString();
}

NMatrix4 matrixOf(std::initializer_list<float> values)
{
    float m[16];
    int i = 0;
    for (float value : values)
        m[i++] = value;
    return NMatrix4::withValues(m);
}

// ---- Constructors, entry by entry ----

TEST(NMatrix4, ConstructorsPlaceTheirEntries)
{
    struct Case {
        const char* name;
        NMatrix4 matrix;
        std::vector<std::pair<int, float>> entries; // all others: identity
    };
    const float s = std::sin(0.5f), c = std::cos(0.5f);
    const Case cases[] = {
        { "translation", NMatrix4::translation(1, 2, 3), { { 12, 1 }, { 13, 2 }, { 14, 3 } } },
        { "scale", NMatrix4::scale(2, 3, 4), { { 0, 2 }, { 5, 3 }, { 10, 4 } } },
        { "scaleTranslation", NMatrix4::scaleTranslation(2, 3, 4, 5, 6, 7),
            { { 0, 2 }, { 5, 3 }, { 10, 4 }, { 12, 5 }, { 13, 6 }, { 14, 7 } } },
        { "rotationX", NMatrix4::rotationX(0.5f), { { 5, c }, { 6, -s }, { 9, s }, { 10, c } } },
        { "rotationY", NMatrix4::rotationY(0.5f), { { 0, c }, { 2, s }, { 8, -s }, { 10, c } } },
        { "rotationZ", NMatrix4::rotationZ(0.5f), { { 0, c }, { 1, -s }, { 4, s }, { 5, c } } },
        { "orthographic", NMatrix4::orthographic(-1, 3, -2, 2, 1, 5),
            { { 0, 0.5f }, { 5, 0.5f }, { 10, -0.5f }, { 12, -0.5f }, { 13, 0 }, { 14, -1.5f } } },
        { "frustum", NMatrix4::frustum(-1, 3, -2, 2, 1, 5),
            { { 0, 0.5f }, { 5, 0.5f }, { 8, 0.5f }, { 9, 0 }, { 10, -1.5f }, { 11, -1 }, { 14, -2.5f },
                { 15, 0 } } },
        { "perspective", NMatrix4::perspective(1.5707964f, 2, 1, 3),
            { { 0, 0.5f }, { 5, 1 }, { 10, -2 }, { 11, -1 }, { 14, -3 }, { 15, 0 } } },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        NMatrix4 expected;
        for (const auto& entry : test.entries)
            expected.m[entry.first] = entry.second;
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(test.matrix.m[i], expected.m[i], 1e-6) << "entry " << i;
    }
}

TEST(NMatrix4, RotationAnglesRoundTrip)
{
    NMatrix4 rotation = NMatrix4::rotationAngles(0.3f, -0.7f, 1.1f);
    NVec4 angles = rotation.angles();
    EXPECT_NEAR(angles.x, 0.3f, 1e-5);
    EXPECT_NEAR(angles.y, -0.7f, 1e-5);
    EXPECT_NEAR(angles.z, 1.1f, 1e-5);
    // Straight up or down the middle angle is pinned and the last is 0.
    NMatrix4 up = NMatrix4::rotationAngles(0, 1.5707964f, 0);
    up.m[8] = 1;
    EXPECT_FLOAT_EQ(up.angles().y, 1.5707964f);
    EXPECT_EQ(up.angles().z, 0);
    up.m[8] = -1.5f;
    EXPECT_FLOAT_EQ(up.angles().y, -1.5707964f);
}

TEST(NMatrix4, QuaternionOfTheRotationPartTakesEachBranch)
{
    struct Case {
        const char* name;
        NMatrix4 matrix;
        NQuaternion expected;
    };
    const Case cases[] = {
        { "identity", NMatrix4::identity(), { 0, 0, 0, 4 } },
        { "x largest", NMatrix4::scale(1, -1, -1), { 4, 0, 0, 0 } },
        { "y largest", NMatrix4::scale(-1, 1, -1), { 0, 4, 0, 0 } },
        { "z largest", NMatrix4::scale(-1, -1, 1), { 0, 0, 4, 0 } },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(test.matrix.quaternion(), test.expected);
    }
}

TEST(NMatrix4, ScaleFactorsTranslationAndEntryScaling)
{
    // Translated, rotated, then scaled: the columns keep the scale factors.
    NMatrix4 m = NMatrix4::translation(7, 8, 9);
    m.rotateZ(0.25f);
    m.scaleBy(3, 4, 5);
    NVec4 factors = m.scaleFactors();
    EXPECT_NEAR(factors.x, 3, 1e-5);
    EXPECT_NEAR(factors.y, 4, 1e-5);
    EXPECT_NEAR(factors.z, 5, 1e-5);
    EXPECT_EQ(m.translationPart(), NVec4::make(7, 8, 9, 1));

    NMatrix4 all = matrixOf({ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 });
    all.scaleEntries(2);
    EXPECT_EQ(all, matrixOf({ 2, 4, 6, 4, 10, 12, 14, 8, 18, 20, 22, 12, 26, 28, 30, 16 }));

    NMatrix4 columns = matrixOf({ 3, 4, 0, 0, 0, 0, 2, 0, 1, 1, 1, 1, 0, 0, 0, 5 });
    columns.normalizeColumns();
    EXPECT_EQ(columns, matrixOf({ 0.6f, 0.8f, 0, 0, 0, 0, 1, 0, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 0, 1 }));
}

TEST(NMatrix4, SingularBlocksAndProjectingToInfinity)
{
    NMatrix4 flat = NMatrix4::scale(1, 0, 1);
    NMatrix4 block = flat.inverse3x3();
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(block.m[i], 0) << i;
    EXPECT_EQ(block.m[15], 1);
    NMatrix4 inverse = flat.inverse();
    EXPECT_FALSE(std::isfinite(inverse.m[0]) && std::isfinite(inverse.m[5]));
    // A point whose w becomes 0 projects to infinities.
    NMatrix4 dropW = NMatrix4::identity();
    dropW.m[15] = 0;
    NVec4 point = NVec4::make(1, 1, 1, 1);
    dropW.project(point, 100, 100);
    EXPECT_TRUE(std::isinf(point.x));
}

TEST(NMatrix4, EqualityAndInterpolation)
{
    NMatrix4 a = NMatrix4::identity();
    NMatrix4 b = NMatrix4::translation(2, 4, 6);
    EXPECT_TRUE(a == NMatrix4::identity());
    EXPECT_TRUE(a != b);
    NMatrix4 half = NMatrix4::interpolate(a, b, 0.5f);
    EXPECT_EQ(half, NMatrix4::translation(1, 2, 3));
    NMatrix4 eased = NMatrix4::interpolateCurve(a, b, 0.5f, NInterpolationCurve::ease());
    EXPECT_NEAR(eased.m[12], 2 * 0.5555f, 1e-5);
    EXPECT_EQ(eased.m[0], 1);
}

TEST(NMatrix4, Descriptions)
{
    NMatrix4 m = NMatrix4::translation(1, 2, 3);
    EXPECT_EQ(describeMatrix(m),
        "{\n    { 1.000000, 0.000000, 0.000000, 0.000000 }\n    { 0.000000, 1.000000, 0.000000, 0.000000 }\n"
        "    { 0.000000, 0.000000, 1.000000, 0.000000 }\n    { 1.000000, 2.000000, 3.000000, 1.000000 }\n}");
    EXPECT_EQ(describeMatrix(m, "T = ").substr(0, 6), "T = {\n");
}

// ---- Against numpy ----

std::string oracleScript()
{
    const char* kRelative = "tests/ZuShared/media/matrix_oracle.py";
    if (const char* source = std::getenv("ZU_SOURCE_DIR"))
        return std::string(source) + "/" + kRelative;
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/matrix_oracle.py";
}

bool numpyAvailable()
{
    std::string output;
    return NOracle::available(NOracle::kPython)
        && NOracle::run(std::string(NOracle::kPython) + " -c 'import numpy'", {}, output);
}

struct OracleCase {
    std::string name;
    std::vector<float> input;
    std::vector<double> actual;
    double tolerance;
};

void appendMatrix(std::vector<float>& out, const NMatrix4& m)
{
    out.insert(out.end(), m.m, m.m + 16);
}

std::vector<double> valuesOf(const NMatrix4& m)
{
    return std::vector<double>(m.m, m.m + 16);
}

std::vector<double> valuesOf(const NVec4& v)
{
    return { v.x, v.y, v.z, v.w };
}

TEST(NMatrix4, AgreesWithNumpy)
{
    if (!numpyAvailable())
        ZU_REAL_SERVER_MISSING("Debian's python3 with numpy is not installed");
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> value(-3, 3);
    auto randomMatrix = [&] {
        NMatrix4 m;
        for (float& entry : m.m)
            entry = value(random);
        return m;
    };
    std::vector<OracleCase> cases;
    for (int round = 0; round < 12; ++round) {
        NMatrix4 a = randomMatrix();
        NMatrix4 b = randomMatrix();
        NVec4 v = NVec4::make(value(random), value(random), value(random), 1 + std::fabs(value(random)));
        OracleCase product { "product", {}, valuesOf(a.product(b)), 1e-4 };
        appendMatrix(product.input, a);
        appendMatrix(product.input, b);
        cases.push_back(product);
        OracleCase determinant { "determinant", {}, { a.determinant() }, 1e-3 };
        appendMatrix(determinant.input, a);
        cases.push_back(determinant);
        if (std::fabs(a.determinant()) > 0.5f) {
            OracleCase inverse { "inverse", {}, valuesOf(a.inverse()), 1e-3 };
            appendMatrix(inverse.input, a);
            cases.push_back(inverse);
        }
        OracleCase block { "inverse3x3", {}, valuesOf(a.inverse3x3()), 1e-2 };
        appendMatrix(block.input, a);
        float blockDeterminant = a.m[0] * (a.m[5] * a.m[10] - a.m[9] * a.m[6])
            - a.m[4] * (a.m[1] * a.m[10] - a.m[9] * a.m[2]) + a.m[8] * (a.m[1] * a.m[6] - a.m[5] * a.m[2]);
        if (std::fabs(blockDeterminant) > 0.5f)
            cases.push_back(block);
        OracleCase transpose { "transpose", {}, valuesOf(a.transpose()), 1e-7 };
        appendMatrix(transpose.input, a);
        cases.push_back(transpose);
        NVec4 moved = v;
        a.transform(moved);
        OracleCase transform { "transform", {}, valuesOf(moved), 1e-4 };
        appendMatrix(transform.input, a);
        transform.input.insert(transform.input.end(), { v.x, v.y, v.z, v.w });
        cases.push_back(transform);
        NMatrix4 viewing = NMatrix4::perspective(1.0f, 1.5f, 1, 50).product(NMatrix4::translation(0, 0, -10));
        NVec4 projected = v;
        viewing.project(projected, 640, 480);
        OracleCase project { "project", {}, valuesOf(projected), 1e-4 };
        appendMatrix(project.input, viewing);
        project.input.insert(project.input.end(), { v.x, v.y, v.z, v.w, 640, 480 });
        cases.push_back(project);
        NVec4 screen = NVec4::make(100 + value(random) * 10, 200, 0.5f, 1);
        NVec4 unprojected = screen;
        a.unproject(unprojected, 640, 480);
        OracleCase unproject { "unproject", {}, valuesOf(unprojected), 1e-4 };
        appendMatrix(unproject.input, a);
        unproject.input.insert(unproject.input.end(), { screen.x, screen.y, screen.z, screen.w, 640, 480 });
        cases.push_back(unproject);
        float angle = value(random);
        NVec4 axis = NVec4::make(value(random), value(random), value(random), 1);
        NMatrix4 rotated = a;
        rotated.rotate(angle, axis.x, axis.y, axis.z);
        OracleCase rotate { "rotate", {}, valuesOf(rotated), 1e-3 };
        appendMatrix(rotate.input, a);
        rotate.input.insert(rotate.input.end(), { angle, axis.x, axis.y, axis.z });
        cases.push_back(rotate);
        NVec4 eye = NVec4::make(value(random), value(random), value(random), 1);
        NVec4 center = NVec4::make(value(random) + 5, value(random), value(random), 1);
        NVec4 up = NVec4::make(0, 1, 0.1f, 1);
        NMatrix4 viewed = a;
        viewed.lookAt(eye, center, up);
        OracleCase lookAt { "lookAt", {}, valuesOf(viewed), 1e-3 };
        appendMatrix(lookAt.input, a);
        lookAt.input.insert(lookAt.input.end(),
            { eye.x, eye.y, eye.z, center.x, center.y, center.z, up.x, up.y, up.z });
        cases.push_back(lookAt);
        NQuaternion q = NQuaternion::make(value(random), value(random), value(random), value(random));
        OracleCase quaternion { "fromQuaternion", { q.x, q.y, q.z, q.w }, valuesOf(NMatrix4::fromQuaternion(q)), 1e-4 };
        cases.push_back(quaternion);
    }
    std::string request;
    for (const OracleCase& test : cases) {
        std::ostringstream line;
        line.precision(9);
        line << test.name;
        for (float input : test.input)
            line << ' ' << input;
        request += line.str() + "\n";
    }
    std::string output;
    ASSERT_TRUE(NOracle::run(std::string(NOracle::kPython) + " " + oracleScript(),
        std::vector<uint8_t>(request.begin(), request.end()), output));
    std::istringstream lines(output);
    for (const OracleCase& test : cases) {
        SCOPED_TRACE(test.name);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream numbers(line);
        std::vector<double> expected;
        double number;
        while (numbers >> number)
            expected.push_back(number);
        ASSERT_EQ(expected.size(), test.actual.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_NEAR(test.actual[i], expected[i], test.tolerance * std::max(1.0, std::fabs(expected[i])))
                << "value " << i;
    }
}

} // namespace
