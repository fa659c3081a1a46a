#include "transport/QVPRecordingHeader.h"

#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/system/NLog.h"

#define kModule "QVPRecordingHeader"

namespace {

// Three decimal digits at `text`; -1 when any is not a digit.
int32_t recordingHeaderNumber(const uint8_t* text)
{
    int32_t value = 0;
    for (int i = 0; i < 3; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

QVPRecordingHeader::QVPRecordingHeader(int32_t major, int32_t minor, int32_t patch)
    : m_major(major)
    , m_minor(minor)
    , m_patch(patch)
{
}

NResult QVPRecordingHeader::decode(NByteReader& reader)
{
    uint64_t available = reader.m_length - reader.m_position;
    if (available < kLength)
        return NResult { kNResultInsufficientData };
    if (available > kLength) {
        NLog(kModule, this, 3, "version string of %llu bytes refused", (unsigned long long)available);
        return NResult { kNResultFail };
    }
    const uint8_t* text = reader.m_data + reader.m_position;
    int32_t major = recordingHeaderNumber(text + 3);
    int32_t minor = recordingHeaderNumber(text + 7);
    int32_t patch = recordingHeaderNumber(text + 11);
    if (text[0] != 'Q' || text[1] != 'V' || text[2] != 'P' || text[6] != '.' || text[10] != '.' || text[14] != 0
        || major < 0 || minor < 0 || patch < 0) {
        NLog(kModule, this, 3, "not a version string");
        return NResult { kNResultFail };
    }
    m_major = major;
    m_minor = minor;
    m_patch = patch;
    reader.m_position += kLength;
    return NResult { kNResultOK };
}

NResult QVPRecordingHeader::encode(NWriteByteBuffer& writer) const
{
    const int32_t numbers[3] = { m_major, m_minor, m_patch };
    uint8_t text[kLength] = { 'Q', 'V', 'P' };
    for (int i = 0; i < 3; ++i) {
        int32_t value = numbers[i];
        if (value < 0 || value > 999)
            return NResult { kNResultInvalidArguments };
        uint8_t* digits = text + 3 + 4 * i;
        digits[0] = uint8_t('0' + value / 100);
        digits[1] = uint8_t('0' + value / 10 % 10);
        digits[2] = uint8_t('0' + value % 10);
        if (i < 2)
            digits[3] = '.';
    }
    text[kLength - 1] = 0;
    NResult result = writer.writeBytes(text, kLength);
    if (result.failed() || m_trailing.empty())
        return result;
    return writer.writeBytes(m_trailing.data(), m_trailing.size());
}

bool QVPRecordingHeader::isAbove(int32_t major, int32_t minor) const
{
    return m_major > major || (m_major == major && m_minor > minor);
}
