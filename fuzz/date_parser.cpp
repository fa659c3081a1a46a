// Reads arbitrary UTF-8 text as an HTTP date and as an ISO 8601 date, the
// way response headers, cookies and gateway fields are read. A date that
// reads is a finite number of seconds; written again in its own form it
// reads back to the same second.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ZuShared/collections/NDate.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size > 256)
        return 0;
    NSmartPtr<NString> text = fuzzUTF8Text(data, size);
    if (!text)
        return 0;

    double since1970 = 0;
    if (NDate::parseRFC1123(text, &since1970).ok()) {
        fuzzCheck(std::isfinite(since1970) && since1970 == std::floor(since1970));
        NSmartPtr<NDate> date;
        NDate::withTimeIntervalSince1970(since1970, date);
        NSmartPtr<NString> written;
        date->rfc1123String(written);
        double again = -1;
        fuzzCheck(written && NDate::parseRFC1123(written, &again).ok() && again == since1970);
        NSmartPtr<NDate> fromText;
        NDate::withRFC1123String(text, fromText);
        fuzzCheck(fromText && fromText->timeIntervalSince1970() == since1970);
    }

    double since2001 = 0;
    if (NDate::parseISO8601(text, &since2001).ok()) {
        fuzzCheck(std::isfinite(since2001));
        double whole = std::floor(since2001);
        int day, month, year, hour, minute, second;
        NDate::componentsFromSeconds(true, &day, &month, &year, &hour, &minute, whole, &second, nullptr);
        char written[64];
        std::snprintf(written, sizeof written, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day, hour, minute, second);
        NSmartPtr<NString> writtenText;
        NString::withCString(written, writtenText);
        double again = -1;
        // Offsets and carried hours may move a date past the years the form
        // reads (0 to 2199); inside them it reads back.
        if (year >= 0 && year <= 2199)
            fuzzCheck(NDate::parseISO8601(writtenText, &again).ok() && again == whole);
    }
    return 0;
}
