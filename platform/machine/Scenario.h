#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NArray;
class NDictionary;
class NString;

namespace vmac {

// Where a fact of the virtual machine comes from. A scenario key that is
// absent leaves the fact to the real system (or to the built-in default where
// Linux has no such fact); a key set to null says the machine has none; any
// other value is the fact itself.
enum class FactSource : uint8_t {
    Real,
    Missing,
    Given,
};

template<typename T>
struct Fact {
    FactSource source = FactSource::Real;
    T value {};
};

// Reads one section of a scenario (a JSON object) with type checks: each
// reader takes a key, leaves the fact alone when the key is absent, and
// answers -5 with a log line naming "section.key" when the value has the
// wrong type or range. finish() refuses keys that no reader asked for, so a
// misspelt key is an error instead of a silently ignored wish.
//
// Used on the thread that loads the scenario only.
class ScenarioSection {
public:
    // `values` may be null (an absent section): every key reads as absent.
    ScenarioSection(std::string name, NDictionary* values);
    ~ScenarioSection();
    ScenarioSection(const ScenarioSection&) = delete;
    ScenarioSection& operator=(const ScenarioSection&) = delete;

    const std::string& name() const { return m_name; }
    NDictionary* values() const { return m_values.get(); }

    NResult readString(const char* key, Fact<NSmartPtr<NString>>& out);
    // An integer number within [lowest, highest]; null gives Missing.
    NResult readInteger(const char* key, int64_t lowest, int64_t highest, Fact<int64_t>& out);
    // A finite number (integer or not) within [lowest, highest]; null gives
    // Missing.
    NResult readNumber(const char* key, double lowest, double highest, Fact<double>& out);
    // true or false; null gives Missing.
    NResult readBool(const char* key, Fact<bool>& out);
    // An object (absent and null both give null).
    NResult readDictionary(const char* key, NSmartPtr<NDictionary>& out);
    // An array (absent and null both give null).
    NResult readArray(const char* key, NSmartPtr<NArray>& out);
    // An object read as a section of its own ("<section>.<key>"): `read`
    // runs only when the object is there, and unknown keys in it are
    // refused after it.
    NResult readSection(const char* key, const std::function<NResult(ScenarioSection&)>& read);
    // An array of objects, each read as a section of its own
    // ("<section>.<key>[i]") with unknown keys refused after `read`; an
    // element that is no object is refused. Nothing runs when absent.
    NResult readObjectList(const char* key, const std::function<NResult(ScenarioSection&)>& read);
    // Marks a key as read without reading it (a caller that walks it itself).
    void accept(const char* key);

    // -5 when the section holds a key no reader asked for.
    NResult finish();

    // Logs "scenario: <section>.<key>: <why>" and answers -5.
    static NResult refuse(const std::string& where, const char* why);

private:
    // The value under `key` (null when absent), and whether it is JSON null.
    void lookUp(const char* key, NSmartPtr<NObject>& out, bool& isNull);
    // False when `key` is absent or null (a null sets `out` to Missing).
    template<typename T>
    bool factValue(const char* key, Fact<T>& out, NSmartPtr<NObject>& value);
    // An object of class T, else `why`.
    template<typename T>
    NResult readObject(const char* key, NSmartPtr<T>& out, const char* why);

    std::string m_name;
    NSmartPtr<NDictionary> m_values;
    std::vector<std::string> m_readKeys;
};

} // namespace vmac
