#pragma once

#include "ZuShared/object/NMutex.h"
#include "ZuShared/system/NDateFormatter.h"

// NDateFormatter over ICU: the default locale and time zone (from the
// environment), short date and short time until a template is set. Its
// calls are serialised by its own lock.
class NDateFormatterLinux : public NDateFormatter {
    N_CLASS(NDateFormatterLinux, NDateFormatter)
public:
    NDateFormatterLinux();
    ~NDateFormatterLinux() override;

    // A template the locale has no pattern for leaves the format unchanged.
    void setFormatTemplate(NString* formatTemplate) override;
    void stringFromDate(NDate* date, NSmartPtr<NString>& out) override;

private:
    NMutexInlineRec m_mutex;
    void* m_format = nullptr; // UDateFormat*
};
