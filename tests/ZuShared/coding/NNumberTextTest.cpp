#include "ZuShared/coding/NNumberText.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ZuShared/collections/NNumber.h"

namespace {

// The rule as the C library states it: printf's "%f" when it reads back
// with strtod as the same value and the magnitude is below 1e15, else
// "%.17g" (with ".0" when that looks like an integer).
std::string numberTextReference(double value, bool single)
{
    static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char buffer[512];
    if (std::fabs(value) < 1e15) {
        std::snprintf(buffer, sizeof buffer, "%f", value);
        double back = strtod_l(buffer, nullptr, c);
        if (single ? float(back) == float(value) : back == value)
            return buffer;
    }
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    std::string text = buffer;
    if (!std::strpbrk(buffer, ".e"))
        text += ".0";
    return text;
}

// Random doubles of every magnitude, values with few decimals, values that
// lie exactly halfway at the sixth decimal (odd multiples of 1/128: printf
// rounds them half to even), and the signed zeros: the same text as the C
// library gives, for doubles and floats.
TEST(NNumberText, RealsAgreeWithTheCLibrary)
{
    std::vector<double> values = { 0.0, -0.0, 0.1, 1.5, -2.25, 1e-7, 123456.789, 1e15, 999999999999999.9, 1e300,
        -1e-300, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max() };
    for (int m = -2000; m <= 2000; m += 2)
        values.push_back((m + 1) / 128.0);
    std::mt19937_64 random(1987);
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value))
            values.push_back(value);
        values.push_back(double(int64_t(random() % 2000000001) - 1000000000) / 1000.0);
        values.push_back(std::ldexp(double(random() % 1000000), int(random() % 80) - 40));
    }
    for (double value : values) {
        for (bool single : { false, true }) {
            NSmartPtr<NNumber> number;
            if (single)
                NNumber::withFloat(float(value), number);
            else
                NNumber::withDouble(value, number);
            double shown = single ? double(float(value)) : value;
            if (!std::isfinite(shown))
                continue;
            std::string text;
            ASSERT_TRUE(NNumberText(number, text));
            ASSERT_EQ(text, numberTextReference(shown, single)) << (single ? "float " : "double ") << shown;
        }
    }
}

} // namespace
