#include "ZuShared/media/QVPNVSQuantizer.h"

const uint8_t kNVSLuminanceTable[64] = {
    16, 11, 10, 16, 24, 40, 51, 61,
    12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56,
    14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77,
    24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101,
    72, 92, 95, 98, 112, 100, 103, 99,
};

const uint8_t kNVSChrominanceTable[64] = {
    17, 18, 24, 47, 99, 99, 99, 99,
    18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99,
    47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
};

void QVPNVSBuildDivisors(int32_t factor, QVPNVSComponent component, uint16_t out[64])
{
    const uint8_t* table = component == QVPNVSComponent::Luma ? kNVSLuminanceTable : kNVSChrominanceTable;
    for (int32_t i = 0; i < 64; ++i) {
        int32_t transposed = (i % 8) * 8 + i / 8;
        int64_t divisor = int64_t(factor) * (table[transposed] / 2);
        // Below 17 means 16: no divisor of the tables lies between.
        if (divisor < kNVSMinimumDivisor + 1)
            divisor = kNVSMinimumDivisor;
        if (divisor > kNVSMaximumDivisor)
            divisor = kNVSMaximumDivisor;
        out[i] = uint16_t(divisor);
    }
}

QVPNVSReciprocal QVPNVSReciprocalOf(uint32_t divisor)
{
    uint32_t bits = 0;
    while ((divisor >> (bits + 1)) != 0)
        ++bits;
    uint32_t shift = 16 + bits;
    uint64_t reciprocal = (uint64_t(1) << shift) / divisor;
    uint64_t remainder = (uint64_t(1) << shift) % divisor;
    uint32_t correction = divisor / 2;
    if (remainder == 0) {
        // A power of two: the exact reciprocal needs one bit less.
        reciprocal >>= 1;
        --shift;
    } else if (remainder <= divisor / 2) {
        ++correction;
    } else {
        ++reciprocal;
    }
    QVPNVSReciprocal result;
    result.reciprocal = uint16_t(reciprocal);
    result.correction = uint16_t(correction);
    result.scale = uint16_t(uint32_t(1) << (32 - shift));
    result.shift = uint16_t(shift - 16);
    return result;
}

void QVPNVSBuildReciprocalTable(const uint16_t divisors[64], QVPNVSReciprocalTable& out)
{
    for (int32_t i = 0; i < 64; ++i) {
        uint32_t divisor = divisors[i];
        if (divisor < uint32_t(kNVSMinimumDivisor))
            divisor = kNVSMinimumDivisor;
        if (divisor > uint32_t(kNVSMaximumDivisor))
            divisor = kNVSMaximumDivisor;
        QVPNVSReciprocal r = QVPNVSReciprocalOf(divisor);
        out.rows[QVPNVSReciprocalTable::kReciprocal][i] = int16_t(r.reciprocal);
        out.rows[QVPNVSReciprocalTable::kCorrection][i] = int16_t(r.correction);
        out.rows[QVPNVSReciprocalTable::kScale][i] = int16_t(r.scale);
        out.rows[QVPNVSReciprocalTable::kShift][i] = int16_t(r.shift);
    }
}
