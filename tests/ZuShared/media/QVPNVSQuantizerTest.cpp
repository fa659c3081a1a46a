#include "ZuShared/media/QVPNVSQuantizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace {

// The rounding the quantiser must give: the closest integer, halves away
// from zero.
int32_t roundedQuotient(int32_t x, int32_t d)
{
    int32_t magnitude = (x < 0 ? -x : x) + d / 2;
    return x < 0 ? -(magnitude / d) : magnitude / d;
}

TEST(QVPNVSQuantizer, StandardTablesAreLibjpegs)
{
    // libjpeg at quality 50 uses the standard tables unscaled.
    jpeg_compress_struct c {};
    jpeg_error_mgr error {};
    c.err = jpeg_std_error(&error);
    jpeg_create_compress(&c);
    c.in_color_space = JCS_RGB;
    c.input_components = 3;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 50, FALSE);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(c.quant_tbl_ptrs[0]->quantval[i], kNVSLuminanceTable[i]) << i;
        EXPECT_EQ(c.quant_tbl_ptrs[1]->quantval[i], kNVSChrominanceTable[i]) << i;
    }
    jpeg_destroy_compress(&c);
}

TEST(QVPNVSQuantizer, DivisorsTakeTheTransposedEntryTimesTheFactor)
{
    struct Case {
        int32_t factor;
        QVPNVSComponent component;
        int index;
        uint16_t divisor;
    };
    const Case cases[] = {
        { 8, QVPNVSComponent::Luma, 0, 64 },        // 8 x floor(16 / 2)
        { 8, QVPNVSComponent::Luma, 1, 48 },        // transposed: T[8] = 12
        { 8, QVPNVSComponent::Luma, 8, 40 },        // T[1] = 11
        { 8, QVPNVSComponent::Luma, 63, 392 },      // 8 x floor(99 / 2)
        { 8, QVPNVSComponent::Chroma, 0, 64 },      // 8 x floor(17 / 2)
        { 8, QVPNVSComponent::Chroma, 3, 184 },     // T[24] = 47
        { 1, QVPNVSComponent::Luma, 0, 16 },        // 8 is raised to 16
        { 1, QVPNVSComponent::Luma, 1, 16 },        // 6
        { 1, QVPNVSComponent::Luma, 62, 50 },       // floor(101 / 2), from T[55]
        { 1, QVPNVSComponent::Luma, 46, 60 },       // floor(121 / 2), from T[53]
        { 1, QVPNVSComponent::Chroma, 63, 49 },
        { 2, QVPNVSComponent::Luma, 0, 16 },        // exactly 16 stays
        { 3, QVPNVSComponent::Luma, 0, 24 },
        { 63, QVPNVSComponent::Luma, 55, 3213 },    // 63 x floor(103 / 2)
        { 0, QVPNVSComponent::Chroma, 9, 16 },
        { 1000, QVPNVSComponent::Luma, 55, 16384 }, // lowered to 16384
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "F " << c.factor << " index " << c.index);
        uint16_t divisors[64];
        QVPNVSBuildDivisors(c.factor, c.component, divisors);
        EXPECT_EQ(divisors[c.index], c.divisor);
        for (uint16_t d : divisors) {
            EXPECT_GE(d, kNVSMinimumDivisor);
            EXPECT_LE(d, kNVSMaximumDivisor);
        }
    }
}

TEST(QVPNVSQuantizer, ReciprocalFormOfSampleDivisors)
{
    struct Case {
        uint32_t divisor;
        QVPNVSReciprocal form;
    };
    const Case cases[] = {
        // A power of two: the reciprocal halves and the shift drops by one.
        { 16, { 32768, 8, 8192, 3 } },
        { 64, { 32768, 32, 2048, 5 } },
        // 2^20 / 17 = 61680 rest 16: above half, so the reciprocal rounds up.
        { 17, { 61681, 8, 4096, 4 } },
        // 2^21 / 40 = 52428 rest 32: above half.
        { 40, { 52429, 20, 2048, 5 } },
        // 2^20 / 18 = 58254 rest 4: not above half, so the correction grows.
        { 18, { 58254, 10, 4096, 4 } },
        { 16384, { 32768, 8192, 8, 13 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.divisor);
        QVPNVSReciprocal form = QVPNVSReciprocalOf(c.divisor);
        EXPECT_EQ(form.reciprocal, c.form.reciprocal);
        EXPECT_EQ(form.correction, c.form.correction);
        EXPECT_EQ(form.scale, c.form.scale);
        EXPECT_EQ(form.shift, c.form.shift);
    }
}

TEST(QVPNVSQuantizer, RoundsHalvesAwayFromZero)
{
    struct Case {
        int32_t x;
        uint32_t divisor;
        int16_t q;
    };
    const Case cases[] = {
        { 24, 16, 2 }, { -24, 16, -2 }, { 23, 16, 1 }, { -23, 16, -1 }, { 8, 16, 1 }, { 7, 16, 0 },
        { -8, 16, -1 }, { 0, 16, 0 }, { 640, 16, 40 }, { 8192, 16, 512 }, { -8192, 16384, -1 },
        { 8191, 16384, 0 }, { 60, 40, 2 }, { 59, 40, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " / " << c.divisor);
        QVPNVSReciprocal form = QVPNVSReciprocalOf(c.divisor);
        EXPECT_EQ(QVPNVSQuantizeOne(c.x, form.reciprocal, form.correction, form.scale), c.q);
    }
}

// Every divisor from 16 to 16384 and every |x| up to 8192: the reciprocal
// form equals the rounding formula. The expected quotient is stepped along
// instead of divided for, which keeps the 270 million cases within a few
// seconds under the sanitizers.
TEST(QVPNVSQuantizer, ReciprocalFormEqualsRoundingForEveryDivisorAndValue)
{
    uint64_t mismatches = 0;
    uint32_t firstDivisor = 0;
    int32_t firstValue = 0;
    for (uint32_t d = kNVSMinimumDivisor; d <= uint32_t(kNVSMaximumDivisor); ++d) {
        QVPNVSReciprocal form = QVPNVSReciprocalOf(d);
        const uint32_t f = form.reciprocal, c = form.correction, s = form.scale;
        // q(x) = floor((x + floor(d / 2)) / d) for x >= 0 steps up by one each
        // time x + floor(d / 2) reaches the next multiple of d.
        uint32_t expected = 0;
        uint32_t nextStep = d - d / 2;
        uint32_t bad = 0;
        for (uint32_t x = 0; x <= 8192; ++x) {
            if (x == nextStep) {
                ++expected;
                nextStep += d;
            }
            uint32_t t = (((x + c) & 0xFFFF) * f) >> 16;
            t = (t * s) >> 16;
            bad += t != expected;
        }
        if (bad && !mismatches) {
            firstDivisor = d;
            for (int32_t x = 0; x <= 8192; ++x) {
                if (QVPNVSQuantizeOne(x, f, c, s) != roundedQuotient(x, int32_t(d))) {
                    firstValue = x;
                    break;
                }
            }
        }
        mismatches += bad;
    }
    EXPECT_EQ(mismatches, 0u) << "first at divisor " << firstDivisor << ", x " << firstValue;

    // Negative values take the same magnitude; spot-check the shared routine
    // on both signs across the range.
    for (uint32_t d = kNVSMinimumDivisor; d <= uint32_t(kNVSMaximumDivisor); d += 97) {
        QVPNVSReciprocal form = QVPNVSReciprocalOf(d);
        for (int32_t x = -8192; x <= 8192; x += 13)
            ASSERT_EQ(QVPNVSQuantizeOne(x, form.reciprocal, form.correction, form.scale), roundedQuotient(x, int32_t(d)))
                << x << " / " << d;
    }
}

TEST(QVPNVSQuantizer, ReciprocalTableRowsFollowTheDivisors)
{
    uint16_t divisors[64];
    QVPNVSBuildDivisors(8, QVPNVSComponent::Chroma, divisors);
    QVPNVSReciprocalTable table;
    QVPNVSBuildReciprocalTable(divisors, table);
    for (int i = 0; i < 64; ++i) {
        QVPNVSReciprocal form = QVPNVSReciprocalOf(divisors[i]);
        EXPECT_EQ(uint16_t(table.rows[QVPNVSReciprocalTable::kReciprocal][i]), form.reciprocal);
        EXPECT_EQ(uint16_t(table.rows[QVPNVSReciprocalTable::kCorrection][i]), form.correction);
        EXPECT_EQ(uint16_t(table.rows[QVPNVSReciprocalTable::kScale][i]), form.scale);
        EXPECT_EQ(uint16_t(table.rows[QVPNVSReciprocalTable::kShift][i]), form.shift);
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&table) % 16, 0u);
}

} // namespace
