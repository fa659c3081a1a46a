#include "platform/x11/X11Keyboard.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <X11/XF86keysym.h>
#include <X11/Xutil.h>
#include <xkbcommon/xkbcommon.h>

#include <bit>
#include <limits>

#include "ZuShared/system/NLog.h"
#include "platform/x11/X11Clock.h"
#include "platform/x11/X11Errors.h"

#define kModule "vmac.X11Keyboard"

namespace vmac {

namespace {

// The keysyms a remote keyboard's keys carry, by Mac virtual key code
// (0: the code carries none). Values below 0x20 are not X keysyms: such a
// key has no X key.
constexpr uint16_t kMacKeySyms[128] = {
    0x0061, 0x0073, 0x0064, 0x0066, 0x0068, 0x0067, 0x007A, 0x0078, // 0
    0x0063, 0x0076, 0x00A4, 0x0062, 0x0071, 0x0077, 0x0065, 0x0072, // 8
    0x0079, 0x0074, 0x0031, 0x0032, 0x0033, 0x0034, 0x0036, 0x0035, // 16
    0x003D, 0x0039, 0x0037, 0x002D, 0x0038, 0x0030, 0x005D, 0x006F, // 24
    0x0075, 0x005B, 0x0069, 0x0070, 0xFF0D, 0x006C, 0x006A, 0x0027, // 32
    0x006B, 0x003B, 0x005C, 0x002C, 0x002F, 0x006E, 0x006D, 0x002E, // 40
    0xFF09, 0x0020, 0x0060, 0xFF08, 0x0003, 0xFF1B, 0x0000, 0xFFE9, // 48
    0xFFE1, 0xFFE5, 0xFFE7, 0xFFE3, 0x0000, 0x0000, 0x0000, 0xFFED, // 56
    0xFFCE, 0xFFAE, 0x001D, 0xFFAA, 0x0000, 0xFFAB, 0x001C, 0xFF0B, // 64
    0x001F, 0xFF50, 0x0000, 0xFFAF, 0xFF8D, 0x001E, 0xFFAD, 0xFFCF, // 72
    0xFFD0, 0xFFBD, 0xFFB0, 0xFFB1, 0xFFB2, 0xFFB3, 0xFFB4, 0xFFB5, // 80
    0xFFB6, 0xFFB7, 0x0000, 0xFFB8, 0xFFB9, 0x0000, 0x0000, 0x0000, // 88
    0xFFC2, 0xFFC3, 0xFFC4, 0xFFC0, 0xFFC5, 0xFFC6, 0xFF24, 0xFFC8, // 96
    0xFF25, 0xFFCA, 0xFFCD, 0xFFCB, 0x0010, 0xFFC7, 0xFF67, 0xFFC9, // 104
    0x0010, 0xFFCC, 0xFF6A, 0xFF50, 0xFF55, 0xFFFF, 0xFFC1, 0xFF57, // 112
    0xFFBF, 0xFF56, 0xFFBE, 0xFF51, 0xFF53, 0xFF54, 0xFF52, 0x0000, // 120
};

// Keys whose own modifier state matters, not the level they are found at.
bool isModifierKeysym(KeySym keysym)
{
    return IsModifierKey(keysym) || keysym == XK_ISO_Level3_Shift || keysym == XK_ISO_Level5_Shift
        || keysym == XK_ISO_Level3_Lock || keysym == XK_ISO_Level5_Lock;
}

} // namespace

KeySym keysymForMacKey(uint16_t keyCode)
{
    switch (keyCode) {
    case 144:
        return XF86XK_MonBrightnessUp;
    case 145:
        return XF86XK_MonBrightnessDown;
    default:
        break;
    }
    if (keyCode >= 128)
        return NoSymbol;
    uint16_t keysym = kMacKeySyms[keyCode];
    return keysym < 0x20 ? NoSymbol : KeySym(keysym);
}

KeySym keysymForCharacter(uint32_t character)
{
    switch (character) {
    case '\n':
    case '\r':
        return XK_Return;
    case '\t':
        return XK_Tab;
    case '\b':
        return XK_BackSpace;
    case 0x1B:
        return XK_Escape;
    case 0x7F:
        return XK_Delete;
    default:
        break;
    }
    if (character < 0x20 || (character >= 0x80 && character < 0xA0) || (character >= 0xD800 && character < 0xE000)
        || character > 0x10FFFF)
        return NoSymbol;
    return KeySym(xkb_utf32_to_keysym(character));
}

X11Keyboard::X11Keyboard(Display* display)
    : m_display(display)
{
}

X11Keyboard::~X11Keyboard()
{
    if (m_map)
        XkbFreeKeyboard(m_map, 0, True);
}

void X11Keyboard::start()
{
    int opcode = 0;
    int errorBase = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    m_xkb = XkbQueryExtension(m_display, &opcode, &m_xkbEventBase, &errorBase, &major, &minor);
    if (!m_xkb) {
        NLog(kModule, nullptr, kNLogLevelWarn, "the server has no XKB: keys cannot be typed");
        return;
    }
    XkbSelectEvents(m_display, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
        XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
    loadMap();
    if (!m_map)
        return;
    // The keys the map leaves without a keysym and without a modifier.
    for (int code = m_minCode; code <= m_maxCode; ++code) {
        bool empty = m_map->map->modmap[code] == 0;
        int count = XkbKeyNumSyms(m_map, code);
        KeySym* syms = XkbKeySymsPtr(m_map, code);
        for (int i = 0; empty && i < count; ++i)
            empty = syms[i] == NoSymbol;
        if (empty)
            m_spares.push_back(Spare { KeyCode(code) });
    }
    NLog(kModule, nullptr, kNLogLevelDebug, "%zu spare keys for keysyms the keyboard lacks", m_spares.size());
}

void X11Keyboard::loadMap()
{
    m_stale = false;
    if (!m_xkb)
        return;
    if (m_map)
        XkbFreeKeyboard(m_map, 0, True);
    m_map = XkbGetMap(m_display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
    if (!m_map) {
        NLog(kModule, nullptr, kNLogLevelWarn, "the keyboard map cannot be read");
        return;
    }
    m_minCode = m_map->min_key_code;
    m_maxCode = m_map->max_key_code;
}

bool X11Keyboard::takeEvent(XEvent& event)
{
    if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        m_stale = true;
        return true;
    }
    if (!m_xkb || event.type != m_xkbEventBase)
        return false;
    auto* xkb = reinterpret_cast<XkbEvent*>(&event);
    if (xkb->any.xkb_type == XkbMapNotify || xkb->any.xkb_type == XkbNewKeyboardNotify)
        m_stale = true;
    return true;
}

int X11Keyboard::currentGroup()
{
    XkbStateRec state {};
    if (XkbGetState(m_display, XkbUseCoreKbd, &state) != Success)
        return 0;
    return state.group;
}

bool X11Keyboard::find(KeySym keysym, int group, Place& out)
{
    if (!m_map || keysym == NoSymbol)
        return false;
    int bestScore = std::numeric_limits<int>::max();
    for (int code = m_minCode; code <= m_maxCode; ++code) {
        int groups = XkbKeyNumGroups(m_map, code);
        if (groups == 0)
            continue;
        int g = group < groups ? group : 0;
        int width = XkbKeyGroupWidth(m_map, code, g);
        XkbKeyTypePtr type = XkbKeyKeyType(m_map, code, g);
        for (int level = 0; level < width; ++level) {
            if (XkbKeySymEntry(m_map, code, level, g) != keysym)
                continue;
            // Level 0 needs nothing; another the fewest modifiers that give it.
            int score = level == 0 ? 0 : std::numeric_limits<int>::max();
            for (int i = 0; level != 0 && i < type->map_count; ++i) {
                const XkbKTMapEntryRec& entry = type->map[i];
                if (entry.active && entry.level == level)
                    score = std::min(score, 1 + std::popcount(unsigned(entry.mods.mask)));
            }
            if (score < bestScore) {
                bestScore = score;
                out = Place { KeyCode(code), g, level };
            }
        }
    }
    return bestScore != std::numeric_limits<int>::max();
}

int X11Keyboard::levelFor(KeyCode code, int group, unsigned mods) const
{
    XkbKeyTypePtr type = XkbKeyKeyType(m_map, code, group);
    unsigned wanted = mods & type->mods.mask;
    for (int i = 0; i < type->map_count; ++i) {
        const XkbKTMapEntryRec& entry = type->map[i];
        if (entry.active && entry.mods.mask == wanted)
            return entry.level;
    }
    return 0;
}

unsigned X11Keyboard::typeMask(KeyCode code, int group) const
{
    return XkbKeyKeyType(m_map, code, group)->mods.mask;
}

KeyCode X11Keyboard::modifierKey(unsigned bit) const
{
    KeyCode fallback = 0;
    for (int code = m_minCode; code <= m_maxCode; ++code) {
        if (!(m_map->map->modmap[code] & bit))
            continue;
        KeySym keysym = XkbKeyNumGroups(m_map, code) ? XkbKeySymEntry(m_map, code, 0, 0) : NoSymbol;
        // A plain shift key rather than a lock.
        if (keysym == XK_Shift_L || keysym == XK_Shift_R || keysym == XK_ISO_Level3_Shift || keysym == XK_Mode_switch
            || keysym == XK_ISO_Level5_Shift || keysym == XK_Control_L || keysym == XK_Alt_L || keysym == XK_Super_L)
            return KeyCode(code);
        if (!fallback && keysym != XK_Caps_Lock && keysym != XK_Num_Lock)
            fallback = KeyCode(code);
    }
    return fallback;
}

bool X11Keyboard::modifiersFor(const Place& place, unsigned& press, unsigned& letGo)
{
    press = 0;
    letGo = 0;
    XkbStateRec state {};
    if (XkbGetState(m_display, XkbUseCoreKbd, &state) != Success)
        return false;
    if (levelFor(place.code, place.group, state.mods) == place.level)
        return true;
    unsigned mask = typeMask(place.code, place.group);
    unsigned current = state.mods & mask;
    // Locked and latched modifiers cannot be let go of by releasing a key.
    unsigned fixed = (state.locked_mods | state.latched_mods) & mask;
    int bestCost = std::numeric_limits<int>::max();
    for (unsigned subset = mask;; subset = (subset - 1) & mask) {
        if ((subset & fixed) == fixed && levelFor(place.code, place.group, subset) == place.level) {
            unsigned toPress = subset & ~current;
            unsigned toLetGo = current & ~subset;
            bool pressable = true;
            for (unsigned bit = 1; bit < 0x100; bit <<= 1) {
                if ((toPress & bit) && !modifierKey(bit))
                    pressable = false;
            }
            int cost = std::popcount(toPress | toLetGo);
            if (pressable && cost < bestCost) {
                bestCost = cost;
                press = toPress;
                letGo = toLetGo;
            }
        }
        if (subset == 0)
            break;
    }
    return bestCost != std::numeric_limits<int>::max();
}

void X11Keyboard::key(KeyCode code, bool down)
{
    XTestFakeKeyEvent(m_display, code, down ? True : False, CurrentTime);
}

void X11Keyboard::pressWithModifiers(const Place& place, unsigned press, unsigned letGo, bool andRelease)
{
    std::vector<KeyCode> letGoKeys;
    if (letGo) {
        char keys[32] = {};
        XQueryKeymap(m_display, keys);
        for (int code = m_minCode; code <= m_maxCode; ++code) {
            if ((keys[code / 8] & (1 << (code % 8))) && (m_map->map->modmap[code] & letGo)) {
                key(KeyCode(code), false);
                letGoKeys.push_back(KeyCode(code));
            }
        }
    }
    std::vector<KeyCode> pressed;
    for (unsigned bit = 1; bit < 0x100; bit <<= 1) {
        if (!(press & bit))
            continue;
        KeyCode code = modifierKey(bit);
        key(code, true);
        pressed.push_back(code);
    }
    key(place.code, true);
    if (andRelease)
        key(place.code, false);
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it)
        key(*it, false);
    for (KeyCode code : letGoKeys)
        key(code, true);
}

X11Keyboard::Spare* X11Keyboard::spareOf(KeyCode code)
{
    for (Spare& spare : m_spares) {
        if (spare.code == code)
            return &spare;
    }
    return nullptr;
}

bool X11Keyboard::mapSpare(KeySym keysym, Place& out)
{
    if (keysym == NoSymbol)
        return false;
    Spare* chosen = nullptr;
    for (Spare& spare : m_spares) {
        if (spare.keysym == keysym) {
            chosen = &spare;
            break;
        }
        if (spare.held > 0)
            continue;
        // An empty one first, else the one idle the longest.
        if (!chosen || (chosen->keysym != NoSymbol && (spare.keysym == NoSymbol || spare.lastUse < chosen->lastUse)))
            chosen = &spare;
    }
    if (!chosen)
        return false;
    if (chosen->keysym != keysym) {
        X11ErrorTrap trap(m_display);
        KeySym symbol = keysym;
        XChangeKeyboardMapping(m_display, chosen->code, 1, &symbol, 1);
        if (trap.check() != 0) {
            NLog(kModule, nullptr, kNLogLevelInfo, "key %d cannot take keysym 0x%lx: %s", chosen->code, keysym,
                trap.describe().c_str());
            return false;
        }
        chosen->keysym = keysym;
        NLog(kModule, nullptr, kNLogLevelDebug, "key %d carries keysym 0x%lx for now", chosen->code, keysym);
        loadMap();
    }
    chosen->lastUse = x11Now();
    out = Place { chosen->code, 0, 0 };
    return true;
}

bool X11Keyboard::press(uint32_t remoteKey, KeySym keysym)
{
    if (m_stale)
        loadMap();
    if (!m_map)
        return false;
    auto held = m_held.find(remoteKey);
    if (held != m_held.end()) {
        // The remote key repeats.
        key(held->second, true);
        return true;
    }
    Place place;
    bool found = find(keysym, currentGroup(), place);
    if (!found && !mapSpare(keysym, place))
        return false;
    if (isModifierKeysym(keysym) || place.level == 0) {
        key(place.code, true);
    } else {
        unsigned toPress = 0;
        unsigned toLetGo = 0;
        if (modifiersFor(place, toPress, toLetGo)) {
            pressWithModifiers(place, toPress, toLetGo, false);
        } else {
            if (!mapSpare(keysym, place))
                return false;
            key(place.code, true);
        }
    }
    m_held[remoteKey] = place.code;
    if (Spare* spare = spareOf(place.code))
        ++spare->held;
    return true;
}

void X11Keyboard::release(uint32_t remoteKey)
{
    auto held = m_held.find(remoteKey);
    if (held == m_held.end())
        return;
    key(held->second, false);
    if (Spare* spare = spareOf(held->second)) {
        --spare->held;
        spare->lastUse = x11Now();
    }
    m_held.erase(held);
}

bool X11Keyboard::type(KeySym keysym)
{
    if (m_stale)
        loadMap();
    if (!m_map)
        return false;
    Place place;
    unsigned toPress = 0;
    unsigned toLetGo = 0;
    bool found = find(keysym, currentGroup(), place);
    if (!found || !modifiersFor(place, toPress, toLetGo)) {
        if (!mapSpare(keysym, place) || !modifiersFor(place, toPress, toLetGo))
            return false;
    }
    pressWithModifiers(place, toPress, toLetGo, true);
    if (Spare* spare = spareOf(place.code))
        spare->lastUse = x11Now();
    return true;
}

void X11Keyboard::releaseAll()
{
    while (!m_held.empty())
        release(m_held.begin()->first);
}

double X11Keyboard::deadline() const
{
    double due = std::numeric_limits<double>::infinity();
    for (const Spare& spare : m_spares) {
        if (spare.keysym != NoSymbol && spare.held == 0)
            due = std::min(due, spare.lastUse + m_spareHold);
    }
    return due;
}

void X11Keyboard::runDue(double now)
{
    bool emptied = false;
    for (Spare& spare : m_spares) {
        if (spare.keysym == NoSymbol || spare.held > 0 || spare.lastUse + m_spareHold > now)
            continue;
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(m_display, spare.code, 1, &none, 1);
        spare.keysym = NoSymbol;
        emptied = true;
    }
    if (emptied) {
        // Sent now: nothing else may be written to the display for a while.
        XFlush(m_display);
        m_stale = true;
    }
}

void X11Keyboard::emptySpares()
{
    for (Spare& spare : m_spares) {
        spare.held = 0;
        spare.lastUse = -m_spareHold;
    }
    runDue(x11Now());
}

KeyCode X11Keyboard::keycodeFor(KeySym keysym)
{
    if (m_stale)
        loadMap();
    Place place;
    return find(keysym, currentGroup(), place) ? place.code : 0;
}

size_t X11Keyboard::spareKeysInUse() const
{
    size_t count = 0;
    for (const Spare& spare : m_spares)
        count += spare.keysym != NoSymbol ? 1 : 0;
    return count;
}

} // namespace vmac
