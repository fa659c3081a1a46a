#include "ZuShared/text/MTextOutput.h"

#include <cstring>

#include "ZuShared/text/NString.h"
#include "ZuShared/text/NStringFormatEngine.h"
#include "ZuShared/text/NUTF8.h"

namespace {

// Hands the formatter's pieces to a text output. Results are not carried
// back: a format call answers 0 whatever the output did.
class TextOutputFormatSink final : public NFormatSink {
public:
    explicit TextOutputFormatSink(MTextOutput* output)
        : m_output(output)
    {
    }

    void writeUnits(const NChar* units, size_t count) override
    {
        if (count)
            (void)m_output->writeCharacters(units, count);
    }
    void writeUTF8(const uint8_t* bytes, size_t count) override
    {
        // Only the well-formed sequences up to the first bad byte go out.
        size_t valid = 0;
        while (valid < count) {
            uint32_t codePoint;
            int length = NUTF8DecodeSequence(bytes + valid, int64_t(count - valid), &codePoint);
            if (length < 0)
                break;
            valid += size_t(length);
        }
        if (valid)
            (void)m_output->writeUTF8Bytes(bytes, valid);
    }
    void writeASCII(const char* text, size_t count) override
    {
        if (count)
            (void)m_output->writeUTF8Bytes(text, count);
    }
    void writeRepeated(NChar unit, size_t count) override { (void)m_output->putCharacters(unit, count); }
    void writeString(NString* string) override
    {
        if (string)
            (void)m_output->writeString(string);
    }

private:
    MTextOutput* m_output;
};

} // namespace

NResult MTextOutput::writeUTF8String(const char* text)
{
    return writeCString(text, kNStringEncodingUTF8);
}

NResult MTextOutput::printf(NString* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    NResult result = vprintf(format, arguments);
    va_end(arguments);
    return result;
}

NResult MTextOutput::printfC(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    NResult result = vprintfC(format, arguments);
    va_end(arguments);
    return result;
}

NResult MTextOutput::vprintf(NString* format, va_list arguments)
{
    if (!format)
        return NResult { kNResultOK };
    TextOutputFormatSink sink(this);
    NStringFormatEngine::formatUnits(sink, format->characters(), size_t(format->length()), arguments);
    return NResult { kNResultOK };
}

NResult MTextOutput::vprintfC(const char* format, va_list arguments)
{
    if (!format)
        return NResult { kNResultOK };
    TextOutputFormatSink sink(this);
    NStringFormatEngine::formatUTF8(sink, format, strlen(format), arguments);
    return NResult { kNResultOK };
}

NResult MTextOutput::putCharacter(NChar unit)
{
    return writeCharacters(&unit, 1);
}

NResult MTextOutput::putCharacters(NChar unit, uint64_t count)
{
    NResult result { kNResultOK };
    for (uint64_t i = 0; i < count; ++i) {
        result = putCharacter(unit);
        if (result.m_code < 0)
            return result;
    }
    return result;
}
