#include "platform/events/Event.h"

#include <cmath>
#include <cstdio>

#define kModule "vmac.Event"

namespace vmac {

namespace {

const char* routeName(EventRoute route)
{
    switch (route) {
    case EventRoute::SessionTap:
        return "session";
    case EventRoute::LegacyMouse:
        return "legacyMouse";
    case EventRoute::LegacyKeyboard:
        return "legacyKeyboard";
    case EventRoute::Local:
        return "local";
    }
    return "session";
}

void appendNumber(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[40];
    snprintf(text, sizeof text, "%.17g", value);
    out += text;
}

void appendInteger(std::string& out, int64_t value)
{
    char text[24];
    snprintf(text, sizeof text, "%lld", (long long)value);
    out += text;
}

// A JSON string of UTF-16 units: printable ASCII as is, everything else
// as \u escapes (a lone surrogate stays one escape, so nothing is lost).
void appendUnits(std::string& out, const std::u16string& units)
{
    out += '"';
    for (char16_t unit : units) {
        if (unit == u'"' || unit == u'\\') {
            out += '\\';
            out += char(unit);
        } else if (unit >= 0x20 && unit < 0x7F) {
            out += char(unit);
        } else {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", unsigned(unit));
            out += escape;
        }
    }
    out += '"';
}

void appendValue(std::string& out, int64_t value)
{
    appendInteger(out, value);
}

void appendValue(std::string& out, double value)
{
    appendNumber(out, value);
}

// A JSON object of numbered fields: { "42": value, ... }.
template<typename Value>
void appendFields(std::string& out, const std::map<int32_t, Value>& fields)
{
    out += '{';
    bool first = true;
    for (const auto& [field, value] : fields) {
        out += first ? "\"" : ",\"";
        first = false;
        appendInteger(out, field);
        out += "\":";
        appendValue(out, value);
    }
    out += '}';
}

} // namespace

void Event::create(NSmartPtr<Event>& out)
{
    out = NSmartPtr<Event>(new Event());
}

void Event::createMouse(int32_t type, NPoint location, int32_t button, NSmartPtr<Event>& out)
{
    create(out);
    out->type = type;
    out->location = location;
    out->setIntegerField(kEventFieldButtonNumber, button);
}

void Event::createKeyboard(uint16_t keyCode, bool down, NSmartPtr<Event>& out)
{
    create(out);
    out->type = down ? kEventKeyDown : kEventKeyUp;
    out->keyCode = keyCode;
    out->keyDown = down;
}

void Event::createScrollWheel(ScrollUnit unit, uint32_t wheelCount, int32_t wheel1, int32_t wheel2,
    NSmartPtr<Event>& out)
{
    create(out);
    out->type = kEventScrollWheel;
    out->scrollUnit = unit;
    out->wheelCount = wheelCount;
    out->setIntegerField(kEventFieldScrollWheel1, wheel1);
    if (wheelCount > 1)
        out->setIntegerField(kEventFieldScrollWheel2, wheel2);
}

Event::~Event() = default;

int64_t Event::integerField(int32_t field) const
{
    auto found = m_integerFields.find(field);
    return found == m_integerFields.end() ? 0 : found->second;
}

double Event::doubleField(int32_t field) const
{
    auto found = m_doubleFields.find(field);
    return found == m_doubleFields.end() ? 0 : found->second;
}

std::string Event::jsonLine() const
{
    std::string out = "{\"seq\":";
    appendInteger(out, int64_t(sequence));
    out += ",\"route\":\"";
    out += routeName(route);
    out += "\",\"type\":";
    appendInteger(out, type);
    out += ",\"x\":";
    appendNumber(out, location.x);
    out += ",\"y\":";
    appendNumber(out, location.y);
    out += ",\"flags\":";
    appendInteger(out, int64_t(flags));
    if (type == kEventKeyDown || type == kEventKeyUp || route == EventRoute::LegacyKeyboard) {
        out += ",\"keyCode\":";
        appendInteger(out, keyCode);
        out += keyDown ? ",\"down\":true" : ",\"down\":false";
    }
    if (!unicode.empty()) {
        out += ",\"text\":";
        appendUnits(out, unicode);
    }
    if (type == kEventScrollWheel) {
        out += scrollUnit == ScrollUnit::Pixel ? ",\"unit\":\"pixel\"" : ",\"unit\":\"line\"";
        out += ",\"wheels\":";
        appendInteger(out, wheelCount);
    }
    if (route == EventRoute::LegacyKeyboard) {
        out += ",\"character\":";
        appendInteger(out, legacyCharacter);
    }
    if (route == EventRoute::LegacyMouse) {
        out += ",\"buttons\":";
        appendInteger(out, legacyButtons);
        out += ",\"buttonCount\":";
        appendInteger(out, legacyButtonCount);
    }
    if (source) {
        out += ",\"source\":";
        appendInteger(out, int64_t(source));
    }
    out += ",\"fields\":";
    appendFields(out, m_integerFields);
    out += ",\"doubleFields\":";
    appendFields(out, m_doubleFields);
    out += "}";
    return out;
}

} // namespace vmac
