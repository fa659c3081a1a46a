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

DisplayMode::DisplayMode(const DisplayModeFacts& facts)
    : m_facts(facts)
{
}

DisplayMode::~DisplayMode() = default;

void DisplayMode::create(const DisplayModeFacts& facts, NSmartPtr<DisplayMode>& out)
{
    out = NMakeObject<DisplayMode>(facts);
}

void DisplayMode::copyLegacyDictionary(NSmartPtr<NDictionary>& out) const
{
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    setNumber(dictionary, "Mode", integerNumber(uint32_t(m_facts.ioModeID)));
    setNumber(dictionary, "Width", integerNumber(m_facts.width));
    setNumber(dictionary, "Height", integerNumber(m_facts.height));
    setNumber(dictionary, "kCGDisplayPixelsWide", integerNumber(m_facts.pixelWidth));
    setNumber(dictionary, "kCGDisplayPixelsHigh", integerNumber(m_facts.pixelHeight));
    setNumber(dictionary, "kCGDisplayResolution", realNumber(scale()));
    setNumber(dictionary, "RefreshRate", realNumber(m_facts.refreshRate));
    setNumber(dictionary, "IOFlags", integerNumber(m_facts.ioFlags));
    NSmartPtr<NNumber> usable;
    NNumber::withBool(m_facts.usableForDesktop, usable);
    setNumber(dictionary, "UsableForDesktopGUI", usable);
    out = dictionary.get();
}

void DisplayMode::description(NSmartPtr<NString>& out)
{
    NString::withFormat(out, "<vmac::DisplayMode %d: %lldx%lld points, %lldx%lld pixels, %.2f Hz, flags 0x%x%s>",
        m_facts.ioModeID, (long long)m_facts.width, (long long)m_facts.height, (long long)m_facts.pixelWidth,
        (long long)m_facts.pixelHeight, m_facts.refreshRate, m_facts.ioFlags, m_facts.usableForDesktop ? "" : ", unusable");
}

} // namespace vmac
