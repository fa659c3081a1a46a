// vmac-type: types a text on the virtual machine through the keyboard
// injection, as a viewer's key messages would (each character as the
// keysyms of its US keys: Shift_L around a shifted one), or with --text as
// one text message; then prints every event the machine received as a JSON
// line and what the machine's keyboard typed.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/mac/NSystemEventInjection.h"
#include "ZuShared/mac/QVKeyMap.h"
#include "platform/events/EventSystem.h"
#include "platform/machine/Machine.h"
#include "tools/ntool/NToolCommand.h"

namespace {

int vmacTypeUsage()
{
    std::fprintf(stderr, "usage: ntool vmac-type [--scenario FILE] [--text] TEXT\n");
    return 2;
}

// Presses the keys of one character (released in reverse order).
bool typeKeys(NSystemEventInjection* injection, uint16_t character)
{
    uint16_t keys[2];
    int32_t count = QVKeyMap::keysForCharacter(character, keys);
    uint32_t keySyms[2] = { 0, 0 };
    for (int32_t i = 0; i < count; ++i) {
        if (QVKeyMap::keySymForKeyCode(keys[i], &keySyms[i]).failed())
            return false;
    }
    for (int32_t i = 0; i < count; ++i)
        (void)injection->injectKey(0, keySyms[i], true);
    for (int32_t i = count; i-- > 0;)
        (void)injection->injectKey(0, keySyms[i], false);
    return count > 0;
}

int vmacType(int argc, char** argv)
{
    const char* scenario = nullptr;
    bool asText = false;
    int i = 1;
    for (; i < argc - 1; ++i) {
        if (std::strcmp(argv[i], "--scenario") == 0 && i + 1 < argc - 1)
            scenario = argv[++i];
        else if (std::strcmp(argv[i], "--text") == 0)
            asText = true;
        else
            return vmacTypeUsage();
    }
    if (i != argc - 1)
        return vmacTypeUsage();
    if (scenario) {
        NResult result = vmac::Machine::shared()->loadFile(scenario);
        if (result.failed()) {
            std::fprintf(stderr, "ntool vmac-type: the scenario %s was refused (%d)\n", scenario, result.m_code);
            return 1;
        }
    }
    NSmartPtr<NString> text;
    NString::withCString(argv[argc - 1], text);
    NSmartPtr<NSystemEventInjection> injection;
    NClassFactory::newInstanceOf(injection);
    NSmartPtr<vmac::EventSystem> events;
    vmac::EventSystem::current(events);
    if (!text || !injection || !events) {
        std::fprintf(stderr, "ntool vmac-type: no text, injection or event system\n");
        return 1;
    }
    if (asText) {
        (void)injection->injectText(text.get());
    } else {
        for (uint64_t u = 0; u < text->length(); ++u) {
            if (!typeKeys(injection.get(), text->characterAtIndex(u)))
                std::fprintf(stderr, "ntool vmac-type: no US key types U+%04X\n", unsigned(text->characterAtIndex(u)));
        }
    }
    // Key and text events of a normal session are posted on the main loop.
    NMainRunLoop::shared()->runUntil([] { return NMainRunLoop::shared()->pendingCount() == 0; }, 5);
    std::vector<NSmartPtr<vmac::Event>> log;
    events->copyEventLog(log);
    for (const auto& event : log)
        std::printf("%s\n", event->jsonLine().c_str());
    std::printf("typed: %s\n", events->typedTextUTF8().c_str());
    return 0;
}

NToolCommandRegistration gVMacType { "vmac-type",
    "[--scenario FILE] [--text] TEXT: type TEXT on the virtual machine and print its events", vmacType };

} // namespace
