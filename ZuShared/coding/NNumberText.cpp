#include "ZuShared/coding/NNumberText.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NStringFormatEngine.h"

namespace {

// Collects the formatter's ASCII output.
class NumberTextSink : public NFormatSink {
public:
    explicit NumberTextSink(std::string& text)
        : m_text(text)
    {
    }
    void writeUnits(const NChar* units, size_t count) override
    {
        for (size_t i = 0; i < count; ++i)
            m_text += char(units[i]);
    }
    void writeUTF8(const uint8_t* bytes, size_t count) override { m_text.append(reinterpret_cast<const char*>(bytes), count); }
    void writeASCII(const char* text, size_t count) override { m_text.append(text, count); }
    void writeRepeated(NChar unit, size_t count) override { m_text.append(count, char(unit)); }
    void writeString(NString*) override { }

private:
    std::string& m_text;
};

locale_t numberTextCLocale()
{
    static locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

void appendReal(double value, bool single, std::string& text)
{
    if (std::fabs(value) < 1e15) {
        std::string fixed;
        NumberTextSink sink(fixed);
        NFormatArgument argument = NFormatArgument::withReal(value);
        NStringFormatEngine::formatUTF8WithArguments(sink, "%f", 2, &argument, 1);
        double back = strtod_l(fixed.c_str(), nullptr, numberTextCLocale());
        if (single ? float(back) == float(value) : back == value) {
            text += fixed;
            return;
        }
    }
    char buffer[40];
    int length = std::snprintf(buffer, sizeof buffer, "%.17g", value);
    text.append(buffer, size_t(length));
    if (!std::strpbrk(buffer, ".e"))
        text += ".0";
}

} // namespace

bool NNumberText(NNumber* number, std::string& text)
{
    text.clear();
    char buffer[32];
    switch (number->type()) {
    case NNumber::kBool:
        text = number->boolValue() ? "true" : "false";
        return true;
    case NNumber::kUInt32:
    case NNumber::kUInt64:
        std::snprintf(buffer, sizeof buffer, "%llu", (unsigned long long)number->uint64Value());
        text = buffer;
        return true;
    case NNumber::kFloat:
    case NNumber::kDouble: {
        double value = number->doubleValue();
        if (!std::isfinite(value))
            return false;
        appendReal(value, number->type() == NNumber::kFloat, text);
        return true;
    }
    default:
        std::snprintf(buffer, sizeof buffer, "%lld", (long long)number->int64Value());
        text = buffer;
        return true;
    }
}
