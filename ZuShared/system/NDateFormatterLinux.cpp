#include "ZuShared/system/NDateFormatterLinux.h"

#include <unicode/udat.h>
#include <unicode/udatpg.h>

#include <vector>

#include "ZuShared/collections/NDate.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NDateFormatterLinux"

N_REGISTER_CLASS(NDateFormatterLinux, NDateFormatter, 1);

static_assert(sizeof(UChar) == sizeof(NChar), "ICU and the strings share UTF-16 units");

NDateFormatterLinux::NDateFormatterLinux()
{
    UErrorCode status = U_ZERO_ERROR;
    UDateFormat* format = udat_open(UDAT_SHORT, UDAT_SHORT, nullptr, nullptr, -1, nullptr, -1, &status);
    if (U_FAILURE(status)) {
        NLog(kModule, this, 1, "cannot create a date format: %s", u_errorName(status));
        return;
    }
    m_format = format;
}

NDateFormatterLinux::~NDateFormatterLinux()
{
    if (m_format)
        udat_close(static_cast<UDateFormat*>(m_format));
}

void NDateFormatterLinux::setFormatTemplate(NString* formatTemplate)
{
    NMutexLocker locker(m_mutex);
    if (!m_format || !formatTemplate)
        return;
    UErrorCode status = U_ZERO_ERROR;
    UDateTimePatternGenerator* generator = udatpg_open(nullptr, &status);
    if (U_FAILURE(status)) {
        NLog(kModule, this, 1, "cannot create a date pattern generator: %s", u_errorName(status));
        return;
    }
    const UChar* skeleton = reinterpret_cast<const UChar*>(formatTemplate->characters());
    int32_t skeletonLength = int32_t(formatTemplate->length());
    std::vector<UChar> pattern(64);
    int32_t length = udatpg_getBestPattern(generator, skeleton, skeletonLength, pattern.data(),
        int32_t(pattern.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        pattern.resize(size_t(length) + 1);
        length = udatpg_getBestPattern(generator, skeleton, skeletonLength, pattern.data(),
            int32_t(pattern.size()), &status);
    }
    udatpg_close(generator);
    if (U_FAILURE(status)) {
        NLog(kModule, this, 3, "no date pattern for the template %N: %s", formatTemplate, u_errorName(status));
        return;
    }
    udat_applyPattern(static_cast<UDateFormat*>(m_format), false, pattern.data(), length);
}

void NDateFormatterLinux::stringFromDate(NDate* date, NSmartPtr<NString>& out)
{
    out = nullptr;
    NMutexLocker locker(m_mutex);
    if (!m_format || !date)
        return;
    UDate milliseconds = date->timeIntervalSince1970() * 1000.0;
    UErrorCode status = U_ZERO_ERROR;
    std::vector<UChar> text(64);
    UDateFormat* format = static_cast<UDateFormat*>(m_format);
    int32_t length = udat_format(format, milliseconds, text.data(), int32_t(text.size()), nullptr, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        text.resize(size_t(length) + 1);
        length = udat_format(format, milliseconds, text.data(), int32_t(text.size()), nullptr, &status);
    }
    if (U_FAILURE(status))
        return;
    NString::withCharacters(reinterpret_cast<const NChar*>(text.data()), uint64_t(length), out);
}
