#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NMutex.h"
#include "platform/display/DisplayMode.h"
#include "platform/machine/CallbackRegistry.h"
#include "platform/machine/Machine.h"

class NArray;
class NDictionary;

namespace vmac {

class Desktop;
class DesktopScene;
class Framebuffer;

// Errors of the display calls, numbered like the system's.
enum : int32_t {
    kDisplayErrorNone = 0,
    kDisplayErrorFailure = 1000,
    kDisplayErrorIllegalArgument = 1001,
    kDisplayErrorCannotComplete = 1004,
};

// Flags of a reconfiguration callback.
enum : uint32_t {
    kDisplayBeginConfigurationFlag = 1 << 0,
    kDisplayMovedFlag = 1 << 1,
    kDisplaySetMainFlag = 1 << 2,
    kDisplaySetModeFlag = 1 << 3,
    kDisplayAddFlag = 1 << 4,
    kDisplayRemoveFlag = 1 << 5,
};

// How a completed configuration lasts.
enum class DisplayConfigureOption : uint32_t {
    ForAppOnly = 0,
    ForSession = 1,
    Permanently = 2,
};

using DisplayReconfigurationCallback = void (*)(uint32_t display, uint32_t flags, void* userInfo);

// A configuration transaction: mode changes collected by configure and
// applied together by complete (or dropped by cancel).
class DisplayConfiguration : public NObject {
    N_CLASS_NAMED(DisplayConfiguration, "vmac::DisplayConfiguration", NObject)
public:
    struct Change {
        uint32_t display;
        NSmartPtr<DisplayMode> mode;
    };
    std::vector<Change> changes;
    bool finished = false;
};

// A window on screen, for the window list.
struct WindowInfo {
    int32_t number = 0;
    int32_t layer = 0;
    NRect bounds {};        // global points
    uint32_t ownerPID = 0;
    std::string ownerName;
    std::string name;       // empty: the window has no name
    uint64_t memoryUsage = 0;
};

// The window server: the displays (their layout in points, their modes and
// framebuffers), display reconfiguration with its callbacks, configuration
// transactions, and the window list.
//
// Section "displays":
//   { "main": id, "list": [ display, ... ], "scene": name or
//     { "name": name, "fps": 1..240, "animate": bool } }
// display: { "id": n (>0), "origin": [x, y] (points), "width", "height"
//   (points), "scale": 1 or 2, "refresh": Hz, "accelerated": bool,
//   "legacyModes": bool (the legacy calls answer dictionaries),
//   "captured": bool (an application holds the display for itself),
//   "modes": [ mode, ... ], "currentMode": mode id }
// mode: { "id", "width", "height", "pixelWidth", "pixelHeight", "refresh",
//   "ioFlags", "usable" }.
// Without "modes" a display offers a built-in list around its size; without
// "list" the machine has one 1920x1080 display at scale 1 (id 1) at the
// origin. The main display defaults to the first.
//
// With a real desktop installed (Machine::setDesktop) the displays, their
// origins, modes and the main display are the desktop's: the scenario's
// list and scene are left aside, a completed configuration is the desktop's
// to apply, and changes the desktop reports are announced like those made
// here. A display's framebuffer then shows the desktop's pixels, kept up to
// date by the desktop while anybody watches it.
//
// Reconfiguration callbacks run on the main thread (through its run loop),
// never on the thread that changed the configuration. Any thread may call
// the rest; one mutex guards the state.
//
// Fault points: "display.list" (the active-display list), "display.register"
// (registering a callback), "display.begin", "display.configure",
// "display.complete", "display.cancel" (the transaction steps); the last four
// fail with kDisplayErrorFailure.
class WindowServer : public Service {
    N_CLASS_NAMED(WindowServer, "vmac::WindowServer", Service)
public:
    static constexpr char kSectionName[] = "displays";
    static constexpr uint32_t kMostDisplays = 32;
    // The desktop's colour where nothing is drawn.
    static constexpr uint32_t kDesktopColor = 0xFF1E3A5F;

    WindowServer();
    ~WindowServer() override;

    static void current(NSmartPtr<WindowServer>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;
    void activated() override;
    void desktopChanged() override;

    // The desktop's displays changed: takes them over and announces what
    // changed (a display added, removed, moved, in another mode, or made
    // the main one) to the reconfiguration callbacks. Called by the desktop.
    void desktopDisplaysChanged();

    // Displays.
    uint32_t mainDisplayID();
    // Up to `capacity` ids in the system's order; *count the number given.
    // A negative code (fault) leaves *count 0.
    NResult activeDisplayList(uint32_t capacity, uint32_t* ids, uint32_t* count);
    bool isActive(uint32_t display);
    // The display's rectangle in global points; all zero when unknown.
    NRect displayBounds(uint32_t display);
    bool usesAcceleration(uint32_t display);
    // Whether an application holds the display for its exclusive use; false
    // for an unknown display.
    bool isCaptured(uint32_t display);
    void setCapturedForTesting(uint32_t display, bool captured);
    // The current mode (object form), null when the display is unknown.
    void copyDisplayMode(uint32_t display, NSmartPtr<DisplayMode>& out);
    // Every mode; without `showDuplicateLowResolution` the 1x modes that
    // repeat a 2x mode's point size are left out. Null for an unknown display.
    void copyAllDisplayModes(uint32_t display, bool showDuplicateLowResolution, NSmartPtr<NArray>& out);
    // The legacy forms: dictionaries, or null when the display does not
    // answer in legacy form (or is unknown).
    void copyLegacyCurrentMode(uint32_t display, NSmartPtr<NDictionary>& out);
    void copyLegacyAvailableModes(uint32_t display, NSmartPtr<NArray>& out);
    void copyFramebuffer(uint32_t display, NSmartPtr<Framebuffer>& out);

    // Reconfiguration callbacks. Registering the same pair twice is refused
    // (kDisplayErrorIllegalArgument). Removal waits for a call of that
    // callback under way on another thread, so after it returns the
    // callback's user data is no longer used.
    int32_t registerReconfigurationCallback(DisplayReconfigurationCallback callback, void* userInfo);
    int32_t removeReconfigurationCallback(DisplayReconfigurationCallback callback, void* userInfo);
    size_t reconfigurationCallbackCount();

    // Configuration transactions.
    int32_t beginConfiguration(NSmartPtr<DisplayConfiguration>& out);
    int32_t configureDisplayWithMode(DisplayConfiguration* configuration, uint32_t display, DisplayMode* mode);
    int32_t completeConfiguration(DisplayConfiguration* configuration, DisplayConfigureOption option);
    int32_t cancelConfiguration(DisplayConfiguration* configuration);
    // How many completed configurations changed a mode.
    uint64_t modeSwitchCount();

    // Windows on screen, front to back.
    void copyWindowList(std::vector<WindowInfo>& out);
    // The same as the system's window-list dictionaries: "kCGWindowNumber",
    // "kCGWindowStoreType" (1), "kCGWindowLayer", "kCGWindowBounds" ({ "X",
    // "Y", "Width", "Height" }), "kCGWindowOwnerPID", "kCGWindowOwnerName",
    // "kCGWindowMemoryUsage" and, for a window with a name, "kCGWindowName".
    void copyWindowListDictionaries(NSmartPtr<NArray>& out);

    // The scene drawn on the main display (null: none).
    void copyScene(NSmartPtr<DesktopScene>& out);
    // Replaces the scene by the named one (drawn at once); false for an
    // unknown name.
    bool setScene(const char* name);

    // Announces a reconfiguration of `display` to the callbacks, as the
    // system does when a display is plugged in or a mode changes elsewhere.
    void postReconfiguration(uint32_t display, uint32_t flags);
    // Plugs in a display described like one entry of the scenario's display
    // list (a JSON object) and announces it with the add flag: 0, or the
    // scenario reader's refusal (also for a known id or one display too
    // many).
    NResult plugDisplay(const char* json);

private:
    struct Display {
        uint32_t id = 0;
        NIntPoint origin {};
        std::vector<NSmartPtr<DisplayMode>> modes;
        int32_t currentModeID = 0;
        bool accelerated = true;
        bool legacyModes = false;
        bool captured = false;
        NSmartPtr<Framebuffer> framebuffer;
    };
    struct Registration {
        DisplayReconfigurationCallback callback;
        void* userInfo;
        bool operator==(const Registration&) const = default;
    };

    Display* find(uint32_t display);
    DisplayMode* currentMode(Display& display);
    // The display's framebuffer, made on first use (null without memory).
    Framebuffer* framebufferLocked(Display& display);
    NResult readDisplay(ScenarioSection& reader, Display& out);
    void deliverReconfiguration(uint32_t display, uint32_t flags);
    void animationStep(uint64_t generation);
    void syncWithDesktop(bool announce);
    int32_t completeOnDesktop(Desktop* desktop, DisplayConfiguration* configuration);

    NMutexInlineRec m_mutex;
    std::vector<Display> m_displays;
    uint32_t m_mainDisplay = 0;
    uint64_t m_modeSwitches = 0;
    CallbackRegistry<Registration> m_callbacks;
    NSmartPtr<DesktopScene> m_scene;
    std::string m_sceneName;
    double m_sceneFPS = 60;
    bool m_animate = false;
    uint64_t m_animationGeneration = 0;
    NSmartPtr<Desktop> m_desktop;
    // The desktop's generation of displays last taken over.
    uint64_t m_desktopGeneration = 0;
    bool m_desktopSynced = false;
};

} // namespace vmac
