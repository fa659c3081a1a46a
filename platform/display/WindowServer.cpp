#include "platform/display/WindowServer.h"

#include <algorithm>
#include <cmath>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/text/NString.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/Framebuffer.h"
#include "ZuShared/object/NWeakReference.h"
#include "platform/machine/Desktop.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Scenario.h"

#define kModule "vmac.WindowServer"

namespace vmac {

N_REGISTER_CLASS(WindowServer, Service, 1);

namespace {

constexpr int64_t kLargestPoints = 8192;
// A display's pixels a side, and all displays' pixels together (256 MiB of
// framebuffers): a scenario asks for memory, so it is bounded like input.
constexpr int64_t kLargestPixels = 8192;
constexpr int64_t kMostPixelsInAll = int64_t(64) << 20;

// Point sizes a display offers below its own, as the system lists them.
const NIntSize kStandardSizes[] = {
    { 2560, 1440 }, { 2048, 1152 }, { 1920, 1200 }, { 1920, 1080 }, { 1680, 1050 }, { 1600, 900 },
    { 1440, 900 }, { 1280, 800 }, { 1280, 720 }, { 1024, 768 }, { 800, 600 },
};

// The built-in mode list of a display of `width` x `height` points at
// `scale`: every standard size that fits, at the display's scale and (for a
// 2x display) at 1x, at `refresh`; and, at the display's own size, a 30 Hz
// variant, an interlaced variant and a mode unusable for the desktop, so
// that readers meet every kind the system has.
std::vector<NSmartPtr<DisplayMode>> standardModes(int64_t width, int64_t height, int64_t scale, double refresh)
{
    std::vector<NSmartPtr<DisplayMode>> modes;
    int32_t nextID = 1;
    auto add = [&](int64_t w, int64_t h, int64_t s, double hz, uint32_t flags, bool usable) {
        NSmartPtr<DisplayMode> mode;
        DisplayMode::create(DisplayModeFacts { nextID++, w, h, w * s, h * s, hz, flags, usable }, mode);
        modes.push_back(mode);
    };
    add(width, height, scale, refresh, 0, true);
    add(width, height, scale, 30, 0, true);
    add(width, height, scale, refresh, kDisplayModeInterlacedFlag, true);
    for (const NIntSize& size : kStandardSizes) {
        if (size.width * scale > width * scale || size.height > height)
            continue;
        if (size.width == width && size.height == height)
            continue;
        add(size.width, size.height, scale, refresh, 0, true);
    }
    if (scale == 2) {
        for (const NIntSize& size : kStandardSizes) {
            if (size.width > width * 2 || size.height > height * 2)
                continue;
            add(size.width, size.height, 1, refresh, 0, true);
        }
    }
    add(640, 480, 1, refresh, 0, false);
    return modes;
}

NSmartPtr<NArray> arrayOfModes(const std::vector<NSmartPtr<DisplayMode>>& modes)
{
    NSmartPtr<NMutableArray> array;
    NMutableArray::create(array);
    for (const NSmartPtr<DisplayMode>& mode : modes)
        array->addObject(mode);
    return NSmartPtr<NArray>(array.get());
}

NResult readModeFacts(ScenarioSection& reader, DisplayModeFacts& facts)
{
    Fact<int64_t> id, width, height, pixelWidth, pixelHeight, ioFlags;
    Fact<double> refresh;
    Fact<bool> usable;
    NResult result = reader.readInteger("id", 1, INT32_MAX, id);
    if (result.ok())
        result = reader.readInteger("width", 1, kLargestPoints, width);
    if (result.ok())
        result = reader.readInteger("height", 1, kLargestPoints, height);
    if (result.ok())
        result = reader.readInteger("pixelWidth", 1, kLargestPixels, pixelWidth);
    if (result.ok())
        result = reader.readInteger("pixelHeight", 1, kLargestPixels, pixelHeight);
    if (result.ok())
        result = reader.readNumber("refresh", 0, 1000, refresh);
    if (result.ok())
        result = reader.readInteger("ioFlags", 0, UINT32_MAX, ioFlags);
    if (result.ok())
        result = reader.readBool("usable", usable);
    if (result.failed())
        return result;
    if (id.source != FactSource::Given || width.source != FactSource::Given || height.source != FactSource::Given)
        return ScenarioSection::refuse(reader.name(), "a mode needs an id, a width and a height");
    facts.ioModeID = int32_t(id.value);
    facts.width = width.value;
    facts.height = height.value;
    facts.pixelWidth = pixelWidth.source == FactSource::Given ? pixelWidth.value : width.value;
    facts.pixelHeight = pixelHeight.source == FactSource::Given ? pixelHeight.value : height.value;
    facts.refreshRate = refresh.source == FactSource::Given ? refresh.value : 60;
    facts.ioFlags = uint32_t(ioFlags.value);
    facts.usableForDesktop = usable.source == FactSource::Given ? usable.value : true;
    return NResult {};
}

// Reads `key` as an array of objects, each through `read` as a section of
// its own ("<section>.<key>[i]").
NResult readObjectList(ScenarioSection& section, const char* key,
    const std::function<NResult(ScenarioSection&)>& read)
{
    NSmartPtr<NArray> list;
    NResult result = section.readArray(key, list);
    if (result.failed() || !list)
        return result;
    for (uint64_t i = 0; i < list->count(); ++i) {
        std::string where = section.name() + "." + key + "[" + std::to_string(i) + "]";
        auto* values = NCast<NDictionary>(list->objectAtIndexNoRetain(i));
        if (!values)
            return ScenarioSection::refuse(where, "expected an object");
        ScenarioSection reader(where, values);
        result = read(reader);
        if (result.ok())
            result = reader.finish();
        if (result.failed())
            return result;
    }
    return NResult {};
}

} // namespace

WindowServer::WindowServer() = default;

WindowServer::~WindowServer() = default;

void WindowServer::current(NSmartPtr<WindowServer>& out)
{
    Machine::service(out);
}

NResult WindowServer::readDisplay(ScenarioSection& reader, Display& out)
{
    Fact<int64_t> id, width, height, scale, current;
    Fact<double> refresh;
    Fact<bool> accelerated, legacy, captured;
    NSmartPtr<NArray> origin;
    NResult result = reader.readInteger("id", 1, UINT32_MAX, id);
    if (result.ok())
        result = reader.readArray("origin", origin);
    if (result.ok())
        result = reader.readInteger("width", 1, kLargestPoints, width);
    if (result.ok())
        result = reader.readInteger("height", 1, kLargestPoints, height);
    if (result.ok())
        result = reader.readInteger("scale", 1, 2, scale);
    if (result.ok())
        result = reader.readNumber("refresh", 1, 1000, refresh);
    if (result.ok())
        result = reader.readBool("accelerated", accelerated);
    if (result.ok())
        result = reader.readBool("legacyModes", legacy);
    if (result.ok())
        result = reader.readBool("captured", captured);
    if (result.ok())
        result = reader.readInteger("currentMode", 1, INT32_MAX, current);
    if (result.failed())
        return result;
    if (id.source != FactSource::Given)
        return ScenarioSection::refuse(reader.name() + ".id", "a display needs an id");
    out.id = uint32_t(id.value);
    if (origin) {
        auto* x = origin->count() == 2 ? NCast<NNumber>(origin->objectAtIndexNoRetain(0)) : nullptr;
        auto* y = origin->count() == 2 ? NCast<NNumber>(origin->objectAtIndexNoRetain(1)) : nullptr;
        if (!x || !y || !x->isInteger() || !y->isInteger() || std::llabs(x->int64Value()) > 65536
            || std::llabs(y->int64Value()) > 65536)
            return ScenarioSection::refuse(reader.name() + ".origin", "expected [x, y] in points");
        out.origin = NIntPoint { x->int64Value(), y->int64Value() };
    }
    out.accelerated = accelerated.source == FactSource::Given ? accelerated.value : true;
    out.legacyModes = legacy.source == FactSource::Given && legacy.value;
    out.captured = captured.source == FactSource::Given && captured.value;

    result = readObjectList(reader, "modes", [&](ScenarioSection& modeReader) {
        DisplayModeFacts facts;
        NResult read = readModeFacts(modeReader, facts);
        if (read.failed())
            return read;
        for (const NSmartPtr<DisplayMode>& known : out.modes) {
            if (known->ioDisplayModeID() == facts.ioModeID)
                return ScenarioSection::refuse(modeReader.name() + ".id", "two modes have this id");
        }
        NSmartPtr<DisplayMode> mode;
        DisplayMode::create(facts, mode);
        out.modes.push_back(mode);
        return NResult {};
    });
    if (result.failed())
        return result;
    if (out.modes.empty()) {
        out.modes = standardModes(width.source == FactSource::Given ? width.value : 1920,
            height.source == FactSource::Given ? height.value : 1080,
            scale.source == FactSource::Given ? scale.value : 1,
            refresh.source == FactSource::Given ? refresh.value : 60);
    }
    for (const NSmartPtr<DisplayMode>& mode : out.modes) {
        if (mode->pixelWidth() > kLargestPixels || mode->pixelHeight() > kLargestPixels)
            return ScenarioSection::refuse(reader.name(), "a mode is larger than 8192 pixels a side");
    }
    out.currentModeID
        = current.source == FactSource::Given ? int32_t(current.value) : out.modes.front()->ioDisplayModeID();
    if (!currentMode(out))
        return ScenarioSection::refuse(reader.name() + ".currentMode", "no mode of the display has this id");
    return NResult {};
}

NResult WindowServer::configure(ScenarioSection& section)
{
    std::vector<Display> displays;
    NResult result = readObjectList(section, "list", [&](ScenarioSection& reader) {
        if (displays.size() >= kMostDisplays)
            return ScenarioSection::refuse(reader.name(), "too many displays");
        Display display;
        NResult read = readDisplay(reader, display);
        if (read.failed())
            return read;
        for (const Display& known : displays) {
            if (known.id == display.id)
                return ScenarioSection::refuse(reader.name() + ".id", "two displays have this id");
        }
        displays.push_back(std::move(display));
        return NResult {};
    });
    if (result.failed())
        return result;
    if (displays.empty()) {
        Display display;
        display.id = 1;
        display.modes = standardModes(1920, 1080, 1, 60);
        display.currentModeID = display.modes.front()->ioDisplayModeID();
        displays.push_back(std::move(display));
    }

    Fact<int64_t> main;
    result = section.readInteger("main", 1, UINT32_MAX, main);
    if (result.failed())
        return result;
    m_mainDisplay = displays.front().id;
    if (main.source == FactSource::Given) {
        auto found = std::find_if(displays.begin(), displays.end(),
            [&](const Display& display) { return display.id == uint32_t(main.value); });
        if (found == displays.end())
            return ScenarioSection::refuse(section.name() + ".main", "no display has this id");
        m_mainDisplay = uint32_t(main.value);
    }

    // The scene: a name, or an object with its name and pace.
    NSmartPtr<NObject> sceneValue;
    NSmartPtr<NDictionary> sceneObject;
    Fact<NSmartPtr<NString>> sceneName;
    NSmartPtr<NString> key;
    NString::withUTF8String("scene", key);
    if (section.values())
        section.values()->objectForKey(key, sceneValue);
    if (NCast<NDictionary>(sceneValue)) {
        result = section.readSection("scene", [&](ScenarioSection& reader) {
            Fact<double> fps;
            Fact<bool> animate;
            NResult read = reader.readString("name", sceneName);
            if (read.ok())
                read = reader.readNumber("fps", 1, 240, fps);
            if (read.ok())
                read = reader.readBool("animate", animate);
            if (read.failed())
                return read;
            if (fps.source == FactSource::Given)
                m_sceneFPS = fps.value;
            m_animate = animate.source == FactSource::Given && animate.value;
            return NResult {};
        });
    } else {
        result = section.readString("scene", sceneName);
    }
    if (result.failed())
        return result;
    if (sceneName.source == FactSource::Given) {
        m_sceneName = sceneName.value->stdString();
        if (!DesktopScene::isKnownName(m_sceneName.c_str()))
            return ScenarioSection::refuse(section.name() + ".scene", "no scene has this name");
    }

    int64_t pixels = 0;
    for (Display& display : displays) {
        DisplayMode* mode = currentMode(display);
        pixels += mode->pixelWidth() * mode->pixelHeight();
        if (pixels > kMostPixelsInAll)
            return ScenarioSection::refuse(section.name() + ".list", "the displays have more than 64 Mi pixels");
    }
    m_displays = std::move(displays);
    return NResult {};
}

void WindowServer::activated()
{
    NSmartPtr<Desktop> desktop;
    Machine::desktop(desktop);
    if (desktop) {
        // The desktop's displays take the place of the scenario's, and
        // nothing draws a scene over them.
        {
            NMutexLocker locker(m_mutex);
            m_desktop = desktop;
        }
        syncWithDesktop(false);
        return;
    }
    if (!m_sceneName.empty())
        setScene(m_sceneName.c_str());
    if (!m_animate || !m_scene)
        return;
    uint64_t generation;
    {
        NMutexLocker locker(m_mutex);
        generation = ++m_animationGeneration;
    }
    NPerformAfterDelay(NSelectorWithTarget::create(this, &WindowServer::animationStep, generation), 1.0 / m_sceneFPS);
}

void WindowServer::animationStep(uint64_t generation)
{
    // A machine loaded since leaves this one's scene alone.
    NSmartPtr<WindowServer> current;
    WindowServer::current(current);
    NSmartPtr<DesktopScene> scene;
    {
        NMutexLocker locker(m_mutex);
        if (current.get() != this || generation != m_animationGeneration)
            return;
        scene = m_scene;
    }
    if (!scene)
        return;
    scene->step();
    NPerformAfterDelay(NSelectorWithTarget::create(this, &WindowServer::animationStep, generation), 1.0 / m_sceneFPS);
}

void WindowServer::desktopChanged()
{
    NSmartPtr<Desktop> desktop;
    Machine::desktop(desktop);
    NSmartPtr<DesktopScene> scene;
    {
        NMutexLocker locker(m_mutex);
        m_desktop = desktop;
        m_desktopSynced = false;
        if (desktop) {
            scene = std::move(m_scene);
            ++m_animationGeneration;
        }
    }
    // Without a desktop the displays stay as the desktop left them until a
    // scenario is loaded again.
    syncWithDesktop(true);
}

void WindowServer::desktopDisplaysChanged()
{
    syncWithDesktop(true);
}

void WindowServer::syncWithDesktop(bool announce)
{
    NSmartPtr<Desktop> desktop;
    {
        NMutexLocker locker(m_mutex);
        desktop = m_desktop;
    }
    if (!desktop)
        return;
    DesktopDisplays facts;
    desktop->copyDisplays(facts);

    std::vector<std::pair<uint32_t, uint32_t>> notices;
    std::vector<std::pair<NSmartPtr<Framebuffer>, NIntSize>> resized;
    {
        NMutexLocker locker(m_mutex);
        if (m_desktop != desktop || (m_desktopSynced && facts.generation == m_desktopGeneration))
            return;
        m_desktopSynced = true;
        m_desktopGeneration = facts.generation;
        std::vector<Display> displays;
        for (const DesktopDisplay& given : facts.displays) {
            if (displays.size() >= kMostDisplays)
                break;
            Display display;
            display.id = given.id;
            display.origin = given.origin;
            display.currentModeID = given.currentModeID;
            Display* old = find(given.id);
            for (const DisplayModeFacts& modeFacts : given.modes) {
                NSmartPtr<DisplayMode> mode;
                // The mode objects callers hold stay the display's own.
                for (const NSmartPtr<DisplayMode>& known : old ? old->modes : display.modes) {
                    const DisplayModeFacts& k = known->facts();
                    if (k.ioModeID == modeFacts.ioModeID && k.width == modeFacts.width && k.height == modeFacts.height
                        && k.pixelWidth == modeFacts.pixelWidth && k.pixelHeight == modeFacts.pixelHeight
                        && k.refreshRate == modeFacts.refreshRate && k.ioFlags == modeFacts.ioFlags)
                        mode = known;
                }
                if (!mode)
                    DisplayMode::create(modeFacts, mode);
                display.modes.push_back(mode);
            }
            DisplayMode* current = currentMode(display);
            if (!current) {
                NLog(kModule, this, kNLogLevelWarn, "display %u of the desktop has no current mode: left out",
                    given.id);
                continue;
            }
            if (!old) {
                notices.emplace_back(display.id, kDisplayAddFlag);
            } else {
                display.framebuffer = old->framebuffer;
                if (old->origin.x != display.origin.x || old->origin.y != display.origin.y)
                    notices.emplace_back(display.id, kDisplayMovedFlag);
                // A new mode list is a new configuration of the display too.
                bool sameModes = old->modes.size() == display.modes.size()
                    && std::equal(old->modes.begin(), old->modes.end(), display.modes.begin());
                if (old->currentModeID != display.currentModeID || !sameModes) {
                    notices.emplace_back(display.id, kDisplayBeginConfigurationFlag);
                    notices.emplace_back(display.id, kDisplaySetModeFlag);
                }
                if (display.framebuffer
                    && (display.framebuffer->width() != current->pixelWidth()
                        || display.framebuffer->height() != current->pixelHeight()))
                    resized.emplace_back(display.framebuffer, NIntSize { current->pixelWidth(), current->pixelHeight() });
            }
            displays.push_back(std::move(display));
        }
        for (Display& old : m_displays) {
            bool kept = std::any_of(displays.begin(), displays.end(),
                [&](const Display& display) { return display.id == old.id; });
            if (kept)
                continue;
            // Its framebuffer goes with the last capture of it; the
            // desktop no longer has anything to draw into it.
            notices.emplace_back(old.id, kDisplayRemoveFlag);
        }
        uint32_t main = displays.empty() ? 0 : displays.front().id;
        for (const Display& display : displays) {
            if (display.id == facts.mainDisplay)
                main = display.id;
        }
        if (main != 0 && main != m_mainDisplay && m_mainDisplay != 0)
            notices.emplace_back(main, kDisplaySetMainFlag);
        m_displays = std::move(displays);
        m_mainDisplay = main;
    }
    for (auto& [framebuffer, size] : resized)
        framebuffer->resize(size.width, size.height, kDesktopColor);
    if (!announce)
        return;
    for (const auto& [display, flags] : notices)
        postReconfiguration(display, flags);
}

WindowServer::Display* WindowServer::find(uint32_t display)
{
    for (Display& known : m_displays) {
        if (known.id == display)
            return &known;
    }
    return nullptr;
}

DisplayMode* WindowServer::currentMode(Display& display)
{
    for (const NSmartPtr<DisplayMode>& mode : display.modes) {
        if (mode->ioDisplayModeID() == display.currentModeID)
            return mode.get();
    }
    return nullptr;
}

uint32_t WindowServer::mainDisplayID()
{
    NMutexLocker locker(m_mutex);
    return m_mainDisplay;
}

NResult WindowServer::activeDisplayList(uint32_t capacity, uint32_t* ids, uint32_t* count)
{
    *count = 0;
    NResult fault = Faults::check("display.list");
    if (fault.failed())
        return fault;
    NMutexLocker locker(m_mutex);
    for (const Display& display : m_displays) {
        if (*count >= capacity)
            break;
        if (ids)
            ids[*count] = display.id;
        ++*count;
    }
    return NResult {};
}

bool WindowServer::isActive(uint32_t display)
{
    NMutexLocker locker(m_mutex);
    return find(display) != nullptr;
}

NRect WindowServer::displayBounds(uint32_t id)
{
    NMutexLocker locker(m_mutex);
    Display* display = find(id);
    if (!display)
        return NRect {};
    DisplayMode* mode = currentMode(*display);
    return NRect { double(display->origin.x), double(display->origin.y), double(mode->width()),
        double(mode->height()) };
}

bool WindowServer::usesAcceleration(uint32_t id)
{
    NMutexLocker locker(m_mutex);
    Display* display = find(id);
    return display && display->accelerated;
}

bool WindowServer::isCaptured(uint32_t id)
{
    NMutexLocker locker(m_mutex);
    Display* display = find(id);
    return display && display->captured;
}

void WindowServer::setCapturedForTesting(uint32_t id, bool captured)
{
    NMutexLocker locker(m_mutex);
    if (Display* display = find(id))
        display->captured = captured;
}

void WindowServer::copyDisplayMode(uint32_t id, NSmartPtr<DisplayMode>& out)
{
    NMutexLocker locker(m_mutex);
    Display* display = find(id);
    out = display ? currentMode(*display) : nullptr;
}

void WindowServer::copyAllDisplayModes(uint32_t id, bool showDuplicateLowResolution, NSmartPtr<NArray>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    Display* display = find(id);
    if (!display)
        return;
    std::vector<NSmartPtr<DisplayMode>> modes;
    for (const NSmartPtr<DisplayMode>& mode : display->modes) {
        bool duplicate = false;
        if (!showDuplicateLowResolution && mode->pixelWidth() == mode->width()) {
            for (const NSmartPtr<DisplayMode>& other : display->modes) {
                duplicate = duplicate
                    || (other->pixelWidth() > other->width() && other->width() == mode->width()
                        && other->height() == mode->height());
            }
        }
        if (!duplicate)
            modes.push_back(mode);
    }
    out = arrayOfModes(modes);
}

void WindowServer::copyLegacyCurrentMode(uint32_t id, NSmartPtr<NDictionary>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    Display* display = find(id);
    if (display && display->legacyModes)
        currentMode(*display)->copyLegacyDictionary(out);
}

void WindowServer::copyLegacyAvailableModes(uint32_t id, NSmartPtr<NArray>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    Display* display = find(id);
    if (!display || !display->legacyModes)
        return;
    NSmartPtr<NMutableArray> array;
    NMutableArray::create(array);
    for (const NSmartPtr<DisplayMode>& mode : display->modes) {
        NSmartPtr<NDictionary> dictionary;
        mode->copyLegacyDictionary(dictionary);
        array->addObject(dictionary);
    }
    out = array.get();
}

Framebuffer* WindowServer::framebufferLocked(Display& display)
{
    // Made when first asked for: most processes never look at the screen.
    if (!display.framebuffer) {
        DisplayMode* mode = currentMode(display);
        Framebuffer::create(mode->pixelWidth(), mode->pixelHeight(), kDesktopColor, display.framebuffer);
        if (!display.framebuffer)
            NLog(kModule, this, kNLogLevelWarn, "no memory for the framebuffer of display %u", display.id);
        if (display.framebuffer && m_desktop) {
            // The desktop keeps it up to date while it is watched.
            NSmartPtr<NWeakReference> weak;
            m_desktop->weakReference(weak);
            uint32_t id = display.id;
            display.framebuffer->setWatchHandler([weak, id](Framebuffer* framebuffer, bool watched) {
                NSmartPtr<NObject> held;
                weak->get(held);
                if (auto* desktop = NCast<Desktop>(held.get()))
                    desktop->watchFramebuffer(id, framebuffer, watched);
            });
        }
    }
    return display.framebuffer.get();
}

void WindowServer::copyFramebuffer(uint32_t id, NSmartPtr<Framebuffer>& out)
{
    NMutexLocker locker(m_mutex);
    Display* display = find(id);
    out = display ? framebufferLocked(*display) : nullptr;
}

int32_t WindowServer::registerReconfigurationCallback(DisplayReconfigurationCallback callback, void* userInfo)
{
    if (!callback)
        return kDisplayErrorIllegalArgument;
    if (Faults::check("display.register").failed())
        return kDisplayErrorFailure;
    return m_callbacks.add({ callback, userInfo }) ? kDisplayErrorNone : kDisplayErrorIllegalArgument;
}

int32_t WindowServer::removeReconfigurationCallback(DisplayReconfigurationCallback callback, void* userInfo)
{
    Registration wanted { callback, userInfo };
    size_t removed = m_callbacks.removeIf([&](const Registration& known) { return known == wanted; });
    return removed ? kDisplayErrorNone : kDisplayErrorIllegalArgument;
}

size_t WindowServer::reconfigurationCallbackCount()
{
    return m_callbacks.countIf([](const Registration&) { return true; });
}

NResult WindowServer::plugDisplay(const char* json)
{
    NSmartPtr<NString> text;
    NString::withUTF8String(json ? json : "", text);
    NSmartPtr<NObject> parsed;
    if (!text || NJSON::parse(text, parsed).failed() || !NCast<NDictionary>(parsed))
        return ScenarioSection::refuse("displays.plugged", "not a JSON object");
    ScenarioSection section("displays.plugged", NCast<NDictionary>(parsed));
    Display display;
    NResult read = readDisplay(section, display);
    if (read.failed())
        return read;
    uint32_t id = display.id;
    {
        NMutexLocker locker(m_mutex);
        if (m_displays.size() >= kMostDisplays)
            return ScenarioSection::refuse("displays.plugged", "too many displays");
        if (find(id))
            return ScenarioSection::refuse("displays.plugged.id", "a display has this id");
        m_displays.push_back(std::move(display));
    }
    NLog(kModule, this, kNLogLevelInfo, "display %u plugged in", id);
    postReconfiguration(id, kDisplayAddFlag);
    return NResult {};
}

void WindowServer::postReconfiguration(uint32_t display, uint32_t flags)
{
    NPerformOnMainThread(NSelectorWithTarget::create(this, &WindowServer::deliverReconfiguration, display, flags),
        false);
}

void WindowServer::deliverReconfiguration(uint32_t display, uint32_t flags)
{
    m_callbacks.deliver([](const Registration&) { return true; },
        [&](const Registration& registration) { registration.callback(display, flags, registration.userInfo); });
}

int32_t WindowServer::beginConfiguration(NSmartPtr<DisplayConfiguration>& out)
{
    out = nullptr;
    if (Faults::check("display.begin").failed())
        return kDisplayErrorFailure;
    out = NMakeObject<DisplayConfiguration>();
    return kDisplayErrorNone;
}

int32_t WindowServer::configureDisplayWithMode(DisplayConfiguration* configuration, uint32_t id, DisplayMode* mode)
{
    if (!configuration || configuration->finished || !mode)
        return kDisplayErrorIllegalArgument;
    if (Faults::check("display.configure").failed())
        return kDisplayErrorFailure;
    NMutexLocker locker(m_mutex);
    Display* display = find(id);
    if (!display)
        return kDisplayErrorIllegalArgument;
    // Only the display's own mode objects are accepted, as the system does.
    bool offered = std::any_of(display->modes.begin(), display->modes.end(),
        [&](const NSmartPtr<DisplayMode>& known) { return known.get() == mode; });
    if (!offered)
        return kDisplayErrorIllegalArgument;
    configuration->changes.push_back({ id, NSmartPtr<DisplayMode>(mode) });
    return kDisplayErrorNone;
}

int32_t WindowServer::completeConfiguration(DisplayConfiguration* configuration, DisplayConfigureOption option)
{
    if (!configuration || configuration->finished)
        return kDisplayErrorIllegalArgument;
    if (Faults::check("display.complete").failed())
        return kDisplayErrorFailure;
    configuration->finished = true;
    NSmartPtr<Desktop> desktop;
    {
        NMutexLocker locker(m_mutex);
        desktop = m_desktop;
    }
    if (desktop) {
        int32_t error = completeOnDesktop(desktop, configuration);
        NLog(kModule, this, kNLogLevelDebug, "configuration completed on the desktop (option %u): %d",
            uint32_t(option), error);
        return error;
    }
    std::vector<uint32_t> changed;
    std::vector<std::pair<NSmartPtr<Framebuffer>, NSmartPtr<DisplayMode>>> resized;
    {
        NMutexLocker locker(m_mutex);
        for (const DisplayConfiguration::Change& change : configuration->changes) {
            Display* display = find(change.display);
            if (!display || display->currentModeID == change.mode->ioDisplayModeID())
                continue;
            DisplayMode* old = currentMode(*display);
            display->currentModeID = change.mode->ioDisplayModeID();
            // A framebuffer not made yet is made at the new size when asked for.
            bool sizeChanged
                = old->pixelWidth() != change.mode->pixelWidth() || old->pixelHeight() != change.mode->pixelHeight();
            if (sizeChanged && display->framebuffer)
                resized.emplace_back(display->framebuffer, change.mode);
            if (std::find(changed.begin(), changed.end(), change.display) == changed.end())
                changed.push_back(change.display);
        }
        if (!changed.empty())
            ++m_modeSwitches;
    }
    NLog(kModule, this, kNLogLevelDebug, "configuration completed (option %u): %zu displays changed", uint32_t(option),
        changed.size());
    for (auto& [framebuffer, mode] : resized)
        framebuffer->resize(mode->pixelWidth(), mode->pixelHeight(), kDesktopColor);
    NSmartPtr<DesktopScene> scene;
    copyScene(scene);
    if (scene && std::find(changed.begin(), changed.end(), mainDisplayID()) != changed.end()) {
        NSmartPtr<DisplayMode> mode;
        copyDisplayMode(mainDisplayID(), mode);
        scene->setScale(mode->scale());
        scene->redraw();
    }
    for (uint32_t display : changed) {
        postReconfiguration(display, kDisplayBeginConfigurationFlag);
        postReconfiguration(display, kDisplaySetModeFlag);
    }
    return kDisplayErrorNone;
}

int32_t WindowServer::completeOnDesktop(Desktop* desktop, DisplayConfiguration* configuration)
{
    std::vector<DesktopModeChange> changes;
    {
        NMutexLocker locker(m_mutex);
        for (const DisplayConfiguration::Change& change : configuration->changes) {
            Display* display = find(change.display);
            if (!display || display->currentModeID == change.mode->ioDisplayModeID())
                continue;
            changes.push_back({ change.display, change.mode->ioDisplayModeID() });
        }
    }
    if (changes.empty())
        return kDisplayErrorNone;
    // Outside the lock: the desktop reports the new modes back through
    // desktopDisplaysChanged() before it answers.
    int32_t error = desktop->applyModes(changes);
    if (error != kDisplayErrorNone)
        return error;
    {
        NMutexLocker locker(m_mutex);
        ++m_modeSwitches;
    }
    syncWithDesktop(true);
    return kDisplayErrorNone;
}

int32_t WindowServer::cancelConfiguration(DisplayConfiguration* configuration)
{
    if (!configuration || configuration->finished)
        return kDisplayErrorIllegalArgument;
    if (Faults::check("display.cancel").failed())
        return kDisplayErrorFailure;
    configuration->finished = true;
    configuration->changes.clear();
    return kDisplayErrorNone;
}

uint64_t WindowServer::modeSwitchCount()
{
    NMutexLocker locker(m_mutex);
    return m_modeSwitches;
}

void WindowServer::copyWindowList(std::vector<WindowInfo>& out)
{
    out.clear();
    NSmartPtr<DesktopScene> scene;
    copyScene(scene);
    if (scene)
        scene->windowList(out);
}

void WindowServer::copyWindowListDictionaries(NSmartPtr<NArray>& out)
{
    std::vector<WindowInfo> windows;
    copyWindowList(windows);
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    auto set = [](NMutableDictionary* dictionary, const char* key, NObject* value) {
        NSmartPtr<NString> name;
        NString::withUTF8String(key, name);
        dictionary->setObjectForKey(value, name);
    };
    auto number = [](double value) {
        NSmartPtr<NNumber> made;
        if (value == double(int64_t(value)))
            NNumber::withInt64(int64_t(value), made);
        else
            NNumber::withDouble(value, made);
        return made;
    };
    for (const WindowInfo& window : windows) {
        NSmartPtr<NMutableDictionary> bounds;
        NMutableDictionary::create(bounds);
        set(bounds, "X", number(window.bounds.x));
        set(bounds, "Y", number(window.bounds.y));
        set(bounds, "Width", number(window.bounds.width));
        set(bounds, "Height", number(window.bounds.height));
        NSmartPtr<NMutableDictionary> entry;
        NMutableDictionary::create(entry);
        set(entry, "kCGWindowNumber", number(window.number));
        set(entry, "kCGWindowStoreType", number(1));
        set(entry, "kCGWindowLayer", number(window.layer));
        set(entry, "kCGWindowBounds", bounds);
        set(entry, "kCGWindowOwnerPID", number(window.ownerPID));
        set(entry, "kCGWindowMemoryUsage", number(double(window.memoryUsage)));
        NSmartPtr<NString> text;
        NString::withUTF8String(window.ownerName.c_str(), text);
        set(entry, "kCGWindowOwnerName", text);
        if (!window.name.empty()) {
            NString::withUTF8String(window.name.c_str(), text);
            set(entry, "kCGWindowName", text);
        }
        list->addObject(entry);
    }
    out = list.get();
}

void WindowServer::copyScene(NSmartPtr<DesktopScene>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_scene;
}

bool WindowServer::setScene(const char* name)
{
    NSmartPtr<Framebuffer> framebuffer;
    NIntPoint origin {};
    double scale = 1;
    {
        NMutexLocker locker(m_mutex);
        // A real desktop's displays show what its people draw.
        if (m_desktop)
            return false;
        Display* display = find(m_mainDisplay);
        if (!display)
            return false;
        framebuffer = framebufferLocked(*display);
        origin = display->origin;
        scale = currentMode(*display)->scale();
    }
    if (!framebuffer)
        return false;
    NSmartPtr<DesktopScene> scene;
    DesktopScene::create(name, framebuffer, origin, scale, m_sceneFPS, scene);
    if (!scene)
        return false;
    NMutexLocker locker(m_mutex);
    m_scene = scene;
    m_sceneName = name;
    return true;
}

} // namespace vmac
