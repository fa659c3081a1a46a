#include "platform/display/DisplayMode.h"

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"

#define kModule "vmac.Display"

namespace vmac {

namespace {

void setNumber(NMutableDictionary* dictionary, const char* key, NSmartPtr<NNumber> value)
{
    NSmartPtr<NString> name;
    NString::withUTF8String(key, name);
    dictionary->setObjectForKey(value, name);
}

NSmartPtr<NNumber> integerNumber(int64_t value)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt64(value, number);
    return number;
}

NSmartPtr<NNumber> realNumber(double value)
{
    NSmartPtr<NNumber> number;
    NNumber::withDouble(value, number);
    return number;
}

} // namespace

DisplayMode::DisplayMode(const DisplayModeSpec& spec)
    : m_spec(spec)
{
}

DisplayMode::~DisplayMode() = default;

void DisplayMode::create(const DisplayModeSpec& spec, NSmartPtr<DisplayMode>& out)
{
    out = NMakeObject<DisplayMode>(spec);
}

void DisplayMode::copyLegacyDictionary(NSmartPtr<NDictionary>& out) const
{
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    setNumber(dictionary, "Mode", integerNumber(uint32_t(m_spec.ioModeID)));
    setNumber(dictionary, "Width", integerNumber(m_spec.width));
    setNumber(dictionary, "Height", integerNumber(m_spec.height));
    setNumber(dictionary, "kCGDisplayPixelsWide", integerNumber(m_spec.pixelWidth));
    setNumber(dictionary, "kCGDisplayPixelsHigh", integerNumber(m_spec.pixelHeight));
    setNumber(dictionary, "kCGDisplayResolution", realNumber(scale()));
    setNumber(dictionary, "RefreshRate", realNumber(m_spec.refreshRate));
    setNumber(dictionary, "IOFlags", integerNumber(m_spec.ioFlags));
    NSmartPtr<NNumber> usable;
    NNumber::withBool(m_spec.usableForDesktop, usable);
    setNumber(dictionary, "UsableForDesktopGUI", usable);
    out = dictionary.get();
}

void DisplayMode::description(NSmartPtr<NString>& out)
{
    NString::withFormat(out, "<vmac::DisplayMode %d: %lldx%lld points, %lldx%lld pixels, %.2f Hz, flags 0x%x%s>",
        m_spec.ioModeID, (long long)m_spec.width, (long long)m_spec.height, (long long)m_spec.pixelWidth,
        (long long)m_spec.pixelHeight, m_spec.refreshRate, m_spec.ioFlags, m_spec.usableForDesktop ? "" : ", unusable");
}

} // namespace vmac
