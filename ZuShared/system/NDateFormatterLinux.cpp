#include "ZuShared/system/NDateFormatterLinux.h"

#include <vector>

#include "ZuShared/collections/NDate.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/LibICU.h"
#include "ZuShared/text/NString.h"

#define kModule "NDateFormatterLinux"

N_REGISTER_CLASS(NDateFormatterLinux, NDateFormatter, 1);

namespace {

// ICU's date calls, for a formatter that holds a format (so that they were
// loaded), and its error names.
const LibICUI18n& dateCalls()
{
    return vmac::LazyLibraryLoaded<LibICUI18n>();
}

const char* dateErrorName(UErrorCode status)
{
    const LibICUCommon* icu = LibICUCommon::used();
    return icu ? icu->u_errorName(status) : "ICU not loaded";
}

} // namespace

static_assert(sizeof(UChar) == sizeof(NChar), "ICU and the strings share UTF-16 units");

NDateFormatterLinux::NDateFormatterLinux()
{
    const LibICUI18n* icu = vmac::LazyLibrarySharedOrLog<LibICUI18n>(kModule, this, "cannot create a date format");
    if (!icu)
        return;
    UErrorCode status = U_ZERO_ERROR;
    UDateFormat* format = icu->udat_open(UDAT_SHORT, UDAT_SHORT, nullptr, nullptr, -1, nullptr, -1, &status);
    if (U_FAILURE(status)) {
        NLog(kModule, this, 1, "cannot create a date format: %s", dateErrorName(status));
        return;
    }
    m_format = format;
}

NDateFormatterLinux::~NDateFormatterLinux()
{
    if (m_format)
        dateCalls().udat_close(static_cast<UDateFormat*>(m_format));
}

void NDateFormatterLinux::setFormatTemplate(NString* formatTemplate)
{
    NMutexLocker locker(m_mutex);
    if (!m_format || !formatTemplate)
        return;
    UErrorCode status = U_ZERO_ERROR;
    UDateTimePatternGenerator* generator = dateCalls().udatpg_open(nullptr, &status);
    if (U_FAILURE(status)) {
        NLog(kModule, this, 1, "cannot create a date pattern generator: %s", dateErrorName(status));
        return;
    }
    const UChar* skeleton = reinterpret_cast<const UChar*>(formatTemplate->characters());
    int32_t skeletonLength = int32_t(formatTemplate->length());
    std::vector<UChar> pattern(64);
    int32_t length = dateCalls().udatpg_getBestPattern(generator, skeleton, skeletonLength, pattern.data(),
        int32_t(pattern.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        pattern.resize(size_t(length) + 1);
        length = dateCalls().udatpg_getBestPattern(generator, skeleton, skeletonLength, pattern.data(),
            int32_t(pattern.size()), &status);
    }
    dateCalls().udatpg_close(generator);
    if (U_FAILURE(status)) {
        NLog(kModule, this, 3, "no date pattern for the template %N: %s", formatTemplate, dateErrorName(status));
        return;
    }
    dateCalls().udat_applyPattern(static_cast<UDateFormat*>(m_format), false, pattern.data(), length);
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
    int32_t length = dateCalls().udat_format(format, milliseconds, text.data(), int32_t(text.size()), nullptr, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        text.resize(size_t(length) + 1);
        length = dateCalls().udat_format(format, milliseconds, text.data(), int32_t(text.size()), nullptr, &status);
    }
    if (U_FAILURE(status))
        return;
    NString::withCharacters(reinterpret_cast<const NChar*>(text.data()), uint64_t(length), out);
}
