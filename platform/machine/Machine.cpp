#include "platform/machine/Machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Desktop.h"
#include "platform/machine/DesktopSound.h"
#include "platform/machine/Scenario.h"

#define kModule "vmac"

namespace vmac {

namespace {

// A scenario is a few kilobytes; a larger file is a mistake, not a machine.
constexpr int64_t kLargestScenarioFile = 16 * 1024 * 1024;

constexpr char kScenarioVariable[] = "ZU_VMAC_SCENARIO";

// The desktop lives beside the machine rather than in it: services ask for
// it while the machine is still being made (their first activation).
std::mutex gDesktopMutex;
NSmartPtr<Desktop>& gDesktop()
{
    static auto* desktop = new NSmartPtr<Desktop>();
    return *desktop;
}
NSmartPtr<DesktopSound>& gDesktopSound()
{
    static auto* sound = new NSmartPtr<DesktopSound>();
    return *sound;
}
constexpr char kNameKey[] = "name";

// Who is told that the desktop went away, and what was lost when nobody
// was there to be told yet. The delivery mutex is held while the handler
// runs, so that taking a handler away waits for a call of it under way.
struct DesktopLoss {
    std::mutex mutex;
    std::mutex delivery;
    Machine::DesktopLostHandler handler;
    bool lost = false;
    bool told = false;
    std::string what;
};
DesktopLoss& gDesktopLoss()
{
    static auto* loss = new DesktopLoss();
    return *loss;
}

double systemMonotonicSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

NResult readScenarioFile(const char* path, std::string& out)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        NLog(kModule, nullptr, kNLogLevelWarn, "scenario file %s cannot be opened: %s", path, strerror(errno));
        return NResult { kNResultNotFound };
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        NLog(kModule, nullptr, kNLogLevelWarn, "scenario file %s is no regular file", path);
        return NResult { kNResultNotFound };
    }
    if (status.st_size > kLargestScenarioFile) {
        close(fd);
        NLog(kModule, nullptr, kNLogLevelWarn, "scenario file %s is larger than %lld bytes", path,
            (long long)kLargestScenarioFile);
        return NResult { kNResultOverflow };
    }
    out.clear();
    char buffer[16384];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            NLog(kModule, nullptr, kNLogLevelWarn, "scenario file %s cannot be read: %s", path, strerror(errno));
            close(fd);
            return NResult { kNResultNotFound };
        }
        if (n == 0)
            break;
        // The file may grow while it is read; the bound holds all the same.
        if (int64_t(out.size()) + n > kLargestScenarioFile) {
            close(fd);
            NLog(kModule, nullptr, kNLogLevelWarn, "scenario file %s is larger than %lld bytes", path,
                (long long)kLargestScenarioFile);
            return NResult { kNResultOverflow };
        }
        out.append(buffer, size_t(n));
    }
    close(fd);
    return NResult {};
}

} // namespace

Service::~Service() = default;

Desktop::~Desktop() = default;

DesktopSound::~DesktopSound() = default;

DesktopSoundCapture::~DesktopSoundCapture() = default;

NResult Desktop::copyClipboardData(uint64_t, const std::string&, double, NSmartPtr<NData>& out)
{
    out = nullptr;
    return NResult { kNResultNotImplemented };
}

Machine::Machine() = default;

Machine::~Machine() = default;

Machine* Machine::shared()
{
    // Made once, never destroyed: services may be asked for by threads that
    // outlive main(), and an exit-time destructor would pull them away.
    static Machine* machine = [] {
        Machine* made = new Machine;
        made->retain();
        NResult result = made->loadFromEnvironment();
        if (result.failed()) {
            NLog(kModule, made, kNLogLevelWarn, "the scenario was refused (%d); using the built-in default",
                result.m_code);
            result = made->load(nullptr);
            (void)result; // the default always loads
        }
        return made;
    }();
    return machine;
}

NResult Machine::makeServices(NString* text, std::vector<Installed>& out, NSmartPtr<NString>& name)
{
    NSmartPtr<NDictionary> top;
    if (text) {
        NSmartPtr<NObject> parsed;
        if (NJSON::parse(text, parsed).failed())
            return ScenarioSection::refuse("scenario", "not JSON");
        top = NCast<NDictionary>(parsed);
        if (!top)
            return ScenarioSection::refuse("scenario", "the top level is no object");
    }

    ScenarioSection topLevel("scenario", top);
    Fact<NSmartPtr<NString>> label;
    NResult result = topLevel.readString(kNameKey, label);
    if (result.failed())
        return result;
    name = label.value;

    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t count = factory->implementationCount(NNameMatch::ByPointer, Service::kClassName);
    for (int32_t i = 0; i < count; ++i) {
        NSmartPtr<NObject> object;
        factory->createInstance(NNameMatch::ByPointer, Service::kClassName, i, object);
        NSmartPtr<Service> service = NCast<Service>(object.get());
        if (!service)
            continue;
        const char* section = service->sectionName();
        NSmartPtr<NDictionary> values;
        result = topLevel.readDictionary(section, values);
        if (result.failed())
            return result;
        ScenarioSection reader(section, values);
        result = service->configure(reader);
        if (result.failed())
            return result;
        result = reader.finish();
        if (result.failed())
            return result;
        out.push_back({ section, service });
    }
    // Sections no service reads are refused like unknown keys.
    return topLevel.finish();
}

NResult Machine::load(NString* text)
{
    std::vector<Installed> services;
    NSmartPtr<NString> name;
    NResult result = makeServices(text, services, name);
    if (result.failed())
        return result;

    std::vector<Installed> old;
    {
        NMutexLocker locker(m_mutex);
        old.swap(m_services);
        m_services = services;
        m_name = name;
        m_clock = nullptr;
    }
    NSmartPtr<Desktop> desktop;
    Machine::desktop(desktop);
    NLog(kModule, this, kNLogLevelInfo, "scenario %s loaded", name ? name->utf8String() : "(unnamed)");
    for (Installed& installed : services)
        installed.service->activated();
    if (desktop)
        desktop->servicesReplaced();
    // The old services go here, outside the lock: their destructors may stop
    // threads that ask the machine for something on their way out.
    old.clear();
    return NResult {};
}

NResult Machine::loadFile(const char* path)
{
    std::string bytes;
    NResult result = readScenarioFile(path, bytes);
    if (result.failed())
        return result;
    NSmartPtr<NString> text;
    NString::withBytes(bytes.data(), bytes.size(), kNStringEncodingUTF8, text);
    if (!text)
        return ScenarioSection::refuse(path, "not UTF-8 text");
    result = load(text);
    if (result.ok())
        NLog(kModule, this, kNLogLevelInfo, "scenario read from %s", path);
    return result;
}

NResult Machine::loadFromEnvironment()
{
    const char* path = std::getenv(kScenarioVariable);
    if (!path || !path[0])
        return load(nullptr);
    return loadFile(path);
}

NResult Machine::resetForTesting(const char* json)
{
    if (!json)
        return shared()->load(nullptr);
    NSmartPtr<NString> text;
    NString::withUTF8String(json, text);
    if (!text)
        return ScenarioSection::refuse("scenario", "not UTF-8 text");
    return shared()->load(text);
}

void Machine::scenarioName(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_name;
}

void Machine::serviceForSection(const char* section, NSmartPtr<Service>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    for (const Installed& installed : m_services) {
        if (installed.section == section) {
            out = installed.service;
            return;
        }
    }
}

void Machine::setDesktop(Desktop* desktop)
{
    Machine* machine = shared();
    {
        std::lock_guard<std::mutex> lock(gDesktopMutex);
        gDesktop() = desktop;
    }
    std::vector<Installed> services;
    {
        NMutexLocker locker(machine->m_mutex);
        services = machine->m_services;
    }
    if (desktop)
        NLog(kModule, machine, kNLogLevelInfo, "sharing the %s desktop %s", desktop->kind(), desktop->name().c_str());
    else
        NLog(kModule, machine, kNLogLevelInfo, "sharing the virtual desktop");
    for (Installed& installed : services)
        installed.service->desktopChanged();
    if (desktop)
        desktop->servicesReplaced();
}

void Machine::desktop(NSmartPtr<Desktop>& out)
{
    std::lock_guard<std::mutex> lock(gDesktopMutex);
    out = gDesktop();
}

void Machine::setDesktopSound(DesktopSound* sound)
{
    Machine* machine = shared();
    {
        std::lock_guard<std::mutex> lock(gDesktopMutex);
        gDesktopSound() = sound;
    }
    std::vector<Installed> services;
    {
        NMutexLocker locker(machine->m_mutex);
        services = machine->m_services;
    }
    if (sound)
        NLog(kModule, machine, kNLogLevelInfo, "sharing the sound of %s", sound->name().c_str());
    else
        NLog(kModule, machine, kNLogLevelInfo, "sharing the virtual sound devices");
    for (Installed& installed : services)
        installed.service->desktopChanged();
}

void Machine::desktopSound(NSmartPtr<DesktopSound>& out)
{
    std::lock_guard<std::mutex> lock(gDesktopMutex);
    out = gDesktopSound();
}

void Machine::desktopLost(const std::string& what)
{
    DesktopLoss& loss = gDesktopLoss();
    std::lock_guard<std::mutex> delivering(loss.delivery);
    Machine::DesktopLostHandler handler;
    {
        std::lock_guard<std::mutex> lock(loss.mutex);
        if (loss.lost) {
            NLog(kModule, nullptr, kNLogLevelDebug, "%s is lost as well", what.c_str());
            return;
        }
        loss.lost = true;
        loss.what = what;
        if (!loss.handler) {
            NLog(kModule, nullptr, kNLogLevelWarn, "lost %s; nobody is told yet", what.c_str());
            return;
        }
        loss.told = true;
        handler = loss.handler;
    }
    NLog(kModule, nullptr, kNLogLevelWarn, "lost %s", what.c_str());
    handler(what);
}

void Machine::setDesktopLostHandler(DesktopLostHandler handler)
{
    DesktopLoss& loss = gDesktopLoss();
    std::lock_guard<std::mutex> delivering(loss.delivery);
    std::string what;
    {
        std::lock_guard<std::mutex> lock(loss.mutex);
        loss.handler = std::move(handler);
        if (!loss.lost || loss.told || !loss.handler)
            return;
        loss.told = true;
        what = loss.what;
        handler = loss.handler;
    }
    NLog(kModule, nullptr, kNLogLevelWarn, "lost %s", what.c_str());
    handler(what);
}

bool Machine::desktopWasLost()
{
    DesktopLoss& loss = gDesktopLoss();
    std::lock_guard<std::mutex> lock(loss.mutex);
    return loss.lost;
}

void Machine::resetDesktopLostForTesting()
{
    DesktopLoss& loss = gDesktopLoss();
    std::lock_guard<std::mutex> delivering(loss.delivery);
    std::lock_guard<std::mutex> lock(loss.mutex);
    loss.lost = false;
    loss.told = false;
    loss.what.clear();
}

double Machine::now()
{
    Machine* machine = shared();
    std::function<double()> clock;
    {
        NMutexLocker locker(machine->m_mutex);
        clock = machine->m_clock;
    }
    return clock ? clock() : systemMonotonicSeconds();
}

void Machine::setClockForTesting(std::function<double()> clock)
{
    Machine* machine = shared();
    NMutexLocker locker(machine->m_mutex);
    machine->m_clock = std::move(clock);
}

} // namespace vmac
