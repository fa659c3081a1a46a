#include "app/NUpdaterWindowSupport.h"

#include <algorithm>
#include <cstdio>

#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/text/NLocalizedString.h"
#include "ZuShared/text/NString.h"
#include "app/NUpdater.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiWindow.h"

namespace NUpdaterWindowSupport {

NSmartPtr<NString> localized(const char* text, const char* comment)
{
    NSmartPtr<NString> out;
    NLocalizedString(text, comment, out);
    if (!out)
        NString::withUTF8String(text, out);
    return out;
}

std::string text(NString* string)
{
    return string ? string->stdString() : std::string();
}

NSmartPtr<NString> fill(NString* format, std::initializer_list<std::string> values)
{
    std::string filled = text(format);
    size_t at = 0;
    for (const std::string& value : values) {
        size_t place = std::min({ filled.find("%@", at), filled.find("%N", at), filled.find("%d", at) });
        if (place == std::string::npos)
            break;
        filled.replace(place, 2, value);
        at = place + value.size();
    }
    NSmartPtr<NString> out;
    NString::withUTF8String(filled.c_str(), out);
    return out;
}

std::string applicationName()
{
    NSmartPtr<NString> name;
    NUiApplication::shared()->localizedName(name);
    return text(name);
}

std::string sizeText(uint64_t bytes)
{
    constexpr uint64_t kMebibyte = 1048576;
    constexpr uint64_t kGibibyte = 1073741824;
    char buffer[64];
    if (bytes < kMebibyte)
        std::snprintf(buffer, sizeof buffer, "%.1f %s", double(bytes) / 1024.0, "KB");
    else if (bytes < kGibibyte)
        std::snprintf(buffer, sizeof buffer, "%.1f %s", double(bytes) / double(kMebibyte), "MB");
    else
        std::snprintf(buffer, sizeof buffer, "%.2f %s", double(bytes) / double(kGibibyte), "GB");
    return buffer;
}

double fittedWidth(NString* title)
{
    // The model draws no text: 7 points a character between the bezel's
    // two 14-point ends.
    return 28.0 + 7.0 * double(title ? title->length() : 0);
}

void addLabel(NUiWindow* window, const char* identifier, const NUiRect& frame, NSmartPtr<NUiLabel>& out)
{
    NSmartPtr<NString> name;
    NString::withUTF8String(identifier, name);
    NUiLabel::create(name, out);
    out->setFrame(frame);
    window->addControl(out);
}

void addButton(NUiWindow* window, const char* identifier, const NUiRect& frame, NSmartPtr<NUiButton>& out)
{
    NSmartPtr<NString> name;
    NString::withUTF8String(identifier, name);
    NUiButton::create(name, NUiButton::Type::Push, out);
    out->setFrame(frame);
    window->addControl(out);
}

void updater(NWeakReference* chosen, NSmartPtr<NUpdater>& out)
{
    out = nullptr;
    if (chosen) {
        NSmartPtr<NObject> object;
        chosen->get(object);
        out = NCast<NUpdater>(object.get());
        return;
    }
    NUpdater::sharedInstance(out);
}

} // namespace NUpdaterWindowSupport
