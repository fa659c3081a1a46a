#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "platform/machine/Machine.h"

class NArray;

namespace vmac {

class Desktop;

// Answers of the power calls, numbered like the system's.
enum : int32_t {
    kPowerSuccess = 0,
    kPowerErrorBadArgument = int32_t(0xE00002C2),
    kPowerErrorNotFound = int32_t(0xE00002F0),
};

// Assertion levels and user-activity kinds.
enum : uint32_t {
    kPowerAssertionLevelOff = 0,
    kPowerAssertionLevelOn = 255,
};
enum : int32_t {
    kPowerUserActiveLocal = 0,
    kPowerUserActiveRemote = 1,
};

// One assertion held by a process: what it keeps from happening.
struct PowerAssertion {
    uint32_t id = 0;
    std::string type;
    std::string name;
    uint32_t level = 0;
};

// One declaration that a user is active.
struct PowerUserActivity {
    uint32_t id = 0;
    std::string name;
    int32_t type = kPowerUserActiveLocal;
};

// The machine's power: its power sources (batteries, UPS), the power
// assertions processes hold (created and released by name, type and level;
// ids are never 0 and never reused within a load) and the declarations of
// user activity.
//
// Section "power": { "sources": [ description, ... ] }, each description an
// object with the system's keys ("Current Capacity", "Max Capacity",
// "Time to Empty" in minutes, "Is Charging", "Power Source State" such as
// "AC Power" or "Battery Power"), or null for a source the system describes
// not at all. The default is no source (a desktop).
//
// With a real desktop installed (Machine::setDesktop) the power of its
// display follows: while an assertion of kNoDisplaySleepAssertion is held at
// level on, the desktop keeps its display awake (Desktop::keepDisplayAwake),
// until the last such assertion goes; a declaration of user activity wakes
// it (Desktop::wakeDisplay).
//
// Fault points: "power.sources" (no power-source information),
// "power.userActivity", "power.assertionCreate", "power.assertionRelease"
// (the call answers the armed code and changes nothing).
//
// Any thread may ask; one mutex guards the assertions.
class Power : public Service {
    N_CLASS_NAMED(Power, "vmac::Power", Service)
public:
    static constexpr char kSectionName[] = "power";
    // The assertion type that keeps the display from sleeping.
    static constexpr char kNoDisplaySleepAssertion[] = "NoDisplaySleepAssertion";

    Power();
    ~Power() override;

    static void current(NSmartPtr<Power>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;
    void activated() override;
    void desktopChanged() override;

    // 0 with a new array of the sources in order (each an NDictionary, or
    // NNull); a negative code when the system gives no power-source
    // information. Fault point "power.sources".
    NResult copyPowerSources(NSmartPtr<NArray>& out);

    // Declares that a user is active (the display wakes); *id names the
    // declaration. kPowerErrorBadArgument for an empty name or unknown type.
    int32_t declareUserActivity(const std::string& name, int32_t type, uint32_t* id);
    // A new assertion; kPowerErrorBadArgument for an empty type or name, a
    // level other than off and on, or no id slot.
    int32_t createAssertion(const std::string& type, uint32_t level, const std::string& name, uint32_t* id);
    // kPowerErrorNotFound for an id that names no assertion (0, or released).
    int32_t releaseAssertion(uint32_t id);

    // The assertions held, oldest first; and the declarations made, oldest
    // first: the last kUserActivityKept of them. A declaration lapses on its
    // own a few seconds after it is made, and a host declares one at every
    // video start, so keeping them all would grow without end.
    static constexpr size_t kUserActivityKept = 16;
    std::vector<PowerAssertion> assertions();
    std::vector<PowerUserActivity> userActivity();
    // Whether an assertion of the type is held at level on.
    bool isAsserted(const std::string& type);

private:
    // Tells the desktop whether its display is kept awake: the one installed
    // now what the assertions ask, one that was told so before and is no
    // longer installed that it is not. `always`: even when nothing changed
    // (a new service does not know what its predecessor told).
    void tellDesktop(bool always);

    NMutexInlineRec m_mutex;
    // Held while the desktop is told, so that tellings of different
    // threads arrive in the order of the state they tell.
    NMutexInlineRec m_tellMutex;
    NSmartPtr<Desktop> m_toldDesktop; // under m_tellMutex
    bool m_toldAwake = false;         // under m_tellMutex
    std::vector<PowerAssertion> m_assertions;
    // A ring once it holds kUserActivityKept: m_activityNext is the oldest,
    // and the next declaration takes its slot (and its name's storage).
    std::vector<PowerUserActivity> m_activity;
    size_t m_activityNext = 0;
    uint32_t m_lastID = 0;
    NSmartPtr<NArray> m_sources;
};

} // namespace vmac
