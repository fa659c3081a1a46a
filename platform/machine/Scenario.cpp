#include "platform/machine/Scenario.h"

#include <algorithm>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "vmac"

namespace vmac {

ScenarioSection::ScenarioSection(std::string name, NDictionary* values)
    : m_name(std::move(name))
    , m_values(values)
{
}

ScenarioSection::~ScenarioSection() = default;

NResult ScenarioSection::refuse(const std::string& where, const char* why)
{
    NLog(kModule, nullptr, kNLogLevelWarn, "scenario: %s: %s", where.c_str(), why);
    return NResult { kNResultInvalidArguments };
}

void ScenarioSection::accept(const char* key)
{
    m_readKeys.emplace_back(key);
}

void ScenarioSection::lookUp(const char* key, NSmartPtr<NObject>& out, bool& isNull)
{
    accept(key);
    out = nullptr;
    isNull = false;
    if (!m_values)
        return;
    NSmartPtr<NString> name;
    NString::withUTF8String(key, name);
    m_values->objectForKey(name, out);
    isNull = NCast<NNull>(out) != nullptr;
}

template<typename T>
bool ScenarioSection::factValue(const char* key, Fact<T>& out, NSmartPtr<NObject>& value)
{
    bool isNull;
    lookUp(key, value, isNull);
    if (value && isNull)
        out = { FactSource::Missing, T {} };
    return value && !isNull;
}

NResult ScenarioSection::readString(const char* key, Fact<NSmartPtr<NString>>& out)
{
    NSmartPtr<NObject> value;
    if (!factValue(key, out, value))
        return NResult {};
    NString* text = NCast<NString>(value);
    if (!text)
        return refuse(m_name + "." + key, "expected a string or null");
    NSmartPtr<NObject> copy;
    text->copy(copy);
    out = { FactSource::Given, NSmartPtr<NString>(NCast<NString>(copy)) };
    return NResult {};
}

NResult ScenarioSection::readInteger(const char* key, int64_t lowest, int64_t highest, Fact<int64_t>& out)
{
    NSmartPtr<NObject> value;
    if (!factValue(key, out, value))
        return NResult {};
    NNumber* number = NCast<NNumber>(value);
    if (!number || !number->isInteger())
        return refuse(m_name + "." + key, "expected an integer or null");
    // An unsigned value above the signed range is out of every range asked for.
    if (number->type() == NNumber::kUInt64 && number->uint64Value() > uint64_t(INT64_MAX))
        return refuse(m_name + "." + key, "integer out of range");
    int64_t integer = number->int64Value();
    if (integer < lowest || integer > highest)
        return refuse(m_name + "." + key, "integer out of range");
    out = { FactSource::Given, integer };
    return NResult {};
}

NResult ScenarioSection::readNumber(const char* key, double lowest, double highest, Fact<double>& out)
{
    NSmartPtr<NObject> value;
    if (!factValue(key, out, value))
        return NResult {};
    NNumber* number = NCast<NNumber>(value);
    if (!number || number->type() == NNumber::kBool)
        return refuse(m_name + "." + key, "expected a number or null");
    double real = number->doubleValue();
    // The negated test also refuses NaN.
    if (!(real >= lowest && real <= highest))
        return refuse(m_name + "." + key, "number out of range");
    out = { FactSource::Given, real };
    return NResult {};
}

NResult ScenarioSection::readBool(const char* key, Fact<bool>& out)
{
    NSmartPtr<NObject> value;
    if (!factValue(key, out, value))
        return NResult {};
    NNumber* number = NCast<NNumber>(value);
    if (!number || number->type() != NNumber::kBool)
        return refuse(m_name + "." + key, "expected true, false or null");
    out = { FactSource::Given, number->boolValue() };
    return NResult {};
}

template<typename T>
NResult ScenarioSection::readObject(const char* key, NSmartPtr<T>& out, const char* why)
{
    NSmartPtr<NObject> value;
    bool isNull;
    lookUp(key, value, isNull);
    out = nullptr;
    if (!value || isNull)
        return NResult {};
    out = NCast<T>(value);
    if (!out)
        return refuse(m_name + "." + key, why);
    return NResult {};
}

NResult ScenarioSection::readDictionary(const char* key, NSmartPtr<NDictionary>& out)
{
    return readObject(key, out, "expected an object or null");
}

NResult ScenarioSection::readArray(const char* key, NSmartPtr<NArray>& out)
{
    return readObject(key, out, "expected an array or null");
}

NResult ScenarioSection::readSection(const char* key, const std::function<NResult(ScenarioSection&)>& read)
{
    NSmartPtr<NDictionary> values;
    NResult result = readDictionary(key, values);
    if (result.failed() || !values)
        return result;
    ScenarioSection inner(m_name + "." + key, values);
    result = read(inner);
    if (result.failed())
        return result;
    return inner.finish();
}

NResult ScenarioSection::readObjectList(const char* key, const std::function<NResult(ScenarioSection&)>& read)
{
    NSmartPtr<NArray> list;
    NResult result = readArray(key, list);
    if (result.failed() || !list)
        return result;
    for (uint64_t i = 0; i < list->count(); ++i) {
        std::string where = m_name + "." + key + "[" + std::to_string(i) + "]";
        auto* values = NCast<NDictionary>(list->objectAtIndexNoRetain(i));
        if (!values)
            return refuse(where, "expected an object");
        ScenarioSection element(where, values);
        result = read(element);
        if (result.ok())
            result = element.finish();
        if (result.failed())
            return result;
    }
    return NResult {};
}

NResult ScenarioSection::finish()
{
    if (!m_values)
        return NResult {};
    NSmartPtr<NMutableArray> keys;
    m_values->allKeys(keys);
    for (uint64_t i = 0; keys && i < keys->count(); ++i) {
        NString* key = NCast<NString>(keys->objectAtIndexNoRetain(i));
        if (!key)
            return refuse(m_name, "a key is not a string");
        std::string text = key->stdString();
        if (std::find(m_readKeys.begin(), m_readKeys.end(), text) == m_readKeys.end())
            return refuse(m_name + "." + text, "unknown key");
    }
    return NResult {};
}

} // namespace vmac
