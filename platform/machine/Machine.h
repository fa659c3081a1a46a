#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NString;

namespace vmac {

class Desktop;
class DesktopSound;
class ScenarioSection;

// One part of the virtual machine (its devices, its network, its power, ...)
// with the scenario section that configures it. Each service is a class
// registered with the class factory under this class's name
// (N_REGISTER_CLASS(Network, Service, 1)) and declares its section name as
// kSectionName; the machine makes one of each every time it loads a
// scenario, so a load (or a reset) always starts from fresh state.
class Service : public NObject {
    N_CLASS_NAMED(Service, "vmac::Service", NObject)
public:
    ~Service() override;

    // The key of the scenario's top-level object this service reads.
    virtual const char* sectionName() const = 0;
    // Takes the section's values (ScenarioSection::values() is null when the
    // scenario has no such section: built-in defaults). A failure refuses the
    // whole scenario; the machine then keeps its current services.
    virtual NResult configure(ScenarioSection& section) = 0;
    // Called once the service has become the machine's current one, without
    // the machine's lock (so it may reach other services).
    virtual void activated() { }
    // A real desktop or sound server was installed in the machine or taken
    // out (Machine::setDesktop, Machine::setDesktopSound); called without
    // the machine's lock.
    virtual void desktopChanged() { }
};

// The process-wide virtual Mac: the stand-in behind every platform call of
// the desktop services. It holds the current set of services, made from the
// scenario: a JSON object with one section per service, read from the file
// named by ZU_VMAC_SCENARIO when the process first asks for the machine, else
// the built-in default (an empty object: every service's defaults). See
// platform/README.md for the format.
//
// Any thread may ask for services; a load replaces them all at once.
class Machine : public NObject {
    N_CLASS_NAMED(Machine, "vmac::Machine", NObject)
public:
    // The machine; the first call loads the scenario. Lives as long as the
    // process (not retained).
    static Machine* shared();

    // Replaces the machine's services with fresh ones configured from the
    // JSON text, and the clock with the real one. On a failure (text that
    // is no JSON object, an unknown section, a section that refuses its
    // values) the failure is logged, -5 answered and nothing changes.
    NResult load(NString* text);
    // load() with the contents of a file: -9 when it cannot be read, -4
    // when it is larger than 16 MiB.
    NResult loadFile(const char* path);
    // The file named by ZU_VMAC_SCENARIO, else the built-in default.
    NResult loadFromEnvironment();

    // For tests: the built-in default (json null) or the given scenario,
    // with every change a test made (faults, overrides, the clock) dropped.
    // Fails like load(), keeping the current state.
    static NResult resetForTesting(const char* json = nullptr);

    // The scenario's "name", or null.
    void scenarioName(NSmartPtr<NString>& out);
    // The current service for a section, retained; null when none has it.
    void serviceForSection(const char* section, NSmartPtr<Service>& out);
    template<typename T>
    static void service(NSmartPtr<T>& out)
    {
        NSmartPtr<Service> found;
        shared()->serviceForSection(T::kSectionName, found);
        out = NCast<T>(found.get());
    }

    // The real desktop behind the services (platform/machine/Desktop.h), or
    // null: the virtual Mac draws its own. Setting it tells the current
    // services (Service::desktopChanged); services made later find it when
    // they are activated.
    static void setDesktop(Desktop* desktop);
    static void desktop(NSmartPtr<Desktop>& out);
    // The person's sound server behind the sound system
    // (platform/machine/DesktopSound.h), or null: the virtual Mac's devices.
    // Setting it tells the current services, as setDesktop does.
    static void setDesktopSound(DesktopSound* sound);
    static void desktopSound(NSmartPtr<DesktopSound>& out);

    // The one way a real desktop says that its server went away for good
    // (the person logged out, the server ended or was restarted): nothing
    // of it can be shared any more, and whoever runs the host ends it.
    // `what` names the desktop for people ("the X display :5"). The handler
    // is told on the caller's thread, once for the process; a loss told
    // before any handler is set is handed to the first one set. An empty
    // handler takes the current one away (a call under way finishes first).
    using DesktopLostHandler = std::function<void(const std::string& what)>;
    static void desktopLost(const std::string& what);
    static void setDesktopLostHandler(DesktopLostHandler handler);
    // Whether a loss was told (tests).
    static bool desktopWasLost();
    // Forgets a loss told, so that the next one is told again (tests).
    static void resetDesktopLostForTesting();

    // The machine's monotonic clock in seconds: the system's, unless a test
    // replaced it. Services take their times from it so that tests can step
    // through long waits.
    static double now();
    // An empty function restores the system's clock.
    static void setClockForTesting(std::function<double()> clock);

    Machine();
    ~Machine() override;

private:
    struct Installed {
        std::string section;
        NSmartPtr<Service> service;
    };

    NResult makeServices(NString* text, std::vector<Installed>& out, NSmartPtr<NString>& name);

    NMutexInlineRec m_mutex;
    std::vector<Installed> m_services;
    NSmartPtr<NString> m_name;
    std::function<double()> m_clock;
};

} // namespace vmac
