#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"
#include "platform/ui/NUiApplication.h"

namespace uitest {

inline NSmartPtr<NString> str(const char* text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text, string);
    return string;
}

inline std::string text(NString* string)
{
    return string ? string->stdString() : std::string("<null>");
}

inline std::string stringAt(NDictionary* dictionary, const char* key)
{
    NSmartPtr<NString> value;
    dictionary->getString(str(key), value);
    return text(value);
}

inline int64_t numberAt(NDictionary* dictionary, const char* key)
{
    NSmartPtr<NNumber> value;
    dictionary->getNumber(str(key), value);
    return value ? value->int64Value() : -999;
}

// Everything a non-blocking descriptor holds now (a renderer's output).
inline std::string readAvailable(int fd)
{
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, size_t(n));
    return all;
}

// Every test starts and ends with a fresh application that launches nothing.
class UiTest : public testing::Test {
protected:
    void SetUp() override { NUiApplication::shared()->resetForTesting(); }
    void TearDown() override { NUiApplication::shared()->resetForTesting(); }
};

} // namespace uitest
