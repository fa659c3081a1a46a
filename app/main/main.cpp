// zu-host [--ui=tty|plain|none] [--desktop=gnome|x11|virtual] [--dc NAME]
// [--appcast=URL] (zu-host --help says what each does; ZuHostOptions reads
// them): the quick-connect host. It shows the computer id and the
// access code in its main window and waits for viewers; people see the
// windows through the terminal renderer (full screen on a terminal, one line
// per change otherwise, nothing with --ui=none) and answer its questions
// there.
//
// In a Wayland session (XDG_SESSION_TYPE=wayland, no ZU_VMAC_SCENARIO) it
// shares GNOME's screen through mutter's remote desktop (--desktop=gnome),
// with the sound of PipeWire's PulseAudio server; another compositor ends
// it at once, naming what is missing. Otherwise
// it shares the X display it runs on (--desktop=x11, the default when
// DISPLAY is set and ZU_VMAC_SCENARIO is not), with its clipboard and the
// sound its session plays (the PulseAudio server's default output, through
// its monitor; no server: no sound), or the virtual Mac's drawn
// desktop (--desktop=virtual); an X display that cannot be opened ends it
// at once. The virtual Mac under it reads the scenario named by
// ZU_VMAC_SCENARIO (with a real desktop, for what that desktop does not
// tell).
// Ctrl-C (SIGINT) quits as the menu's Quit does, asking first when viewers
// are connected; SIGTERM and SIGHUP end it without asking. Either way every
// viewer is sent an error that says why before its connection closes, and
// an approval request still waiting is refused. The shared X display going
// away (the person logged out, the server ended) ends it the same way, with
// status 1, after saying so. SIGUSR2 makes it write the
// bytes its allocator has handed out and not had back to standard error
// ("heap in use: N bytes"), the figure a leak raises byte for byte, for the
// soak's leak check. The exit status is 0 after a normal quit, 1 when it
// refused to start (another instance or the full agent runs, or the X
// display cannot be opened) or lost its X display, 2 for a bad option (an unknown one included)
// or scenario.

#include <malloc.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZU_HOST_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZU_HOST_SANITIZED_HEAP 1
#endif
#endif
#if defined(ZU_HOST_SANITIZED_HEAP)
// The sanitizers' allocators count what they handed out; gcc installs no
// header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NAppSettingsFile.h"
#include "ZuShared/system/NConsoleLog.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "app/QVQAppDelegate.h"
#include "app/QVQHostEnding.h"
#include "app/QVQSignalWatcher.h"
#include "app/ZuHostOptions.h"
#include "app/ZuImmediateCrashHandler.h"
#include "platform/machine/Machine.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiRenderer.h"
#include "platform/pulse/PulseSound.h"
#include "platform/gnome/GnomeModule.h"
#include "platform/x11/X11Desktop.h"

namespace {

// The X display behind the machine's services; false (and why on standard
// error) when it cannot be opened: the host then does not start, rather
// than share a desktop the person did not choose.
bool hostOpenX11Desktop(NSmartPtr<vmac::X11Desktop>& out)
{
    std::string reason;
    if (vmac::X11Desktop::open(nullptr, out, reason).failed()) {
        const char* display = std::getenv("DISPLAY");
        if (display && display[0])
            std::fprintf(stderr, "zu-host: cannot open X display %s: %s\n", display, reason.c_str());
        else
            std::fprintf(stderr, "zu-host: cannot open X display: %s\n", reason.c_str());
        return false;
    }
    vmac::Machine::setDesktop(out);
    return true;
}

// The GNOME session on Wayland the host runs in, through the GNOME
// module beside the host; false (and why on standard error) when the module
// or a library it needs is missing, or the compositor is not mutter or
// mutter refuses: the host then does not start, rather than share a black
// XWayland root.
bool hostOpenGnomeDesktop(const vmac::GnomeModule*& module, NSmartPtr<vmac::Desktop>& out)
{
    // Asked for outside a Wayland session (on an X display, say), there is
    // no Wayland session to speak of.
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const bool wayland = session && std::strcmp(session, "wayland") == 0;
    const char* what = wayland ? "this Wayland session's screen" : "a GNOME session's screen";
    std::string reason;
    module = vmac::GnomeModule::shared(reason);
    if (!module) {
        std::fprintf(stderr, "zu-host: cannot share %s: the GNOME back end cannot be loaded: %s\n", what,
            reason.c_str());
        return false;
    }
    if (module->zu_gnome_desktop_open(nullptr, out, reason) != 0) {
        std::fprintf(stderr, "zu-host: cannot share %s: %s\n", what, reason.c_str());
        // In a Wayland session DISPLAY is XWayland's; chosen on a real X
        // display, x11 shares that display whole.
        const char* display = std::getenv("DISPLAY");
        if (wayland)
            std::fprintf(stderr,
                "zu-host: --desktop=x11 shares only the programs that run under XWayland (DISPLAY), not the screen\n");
        else if (display && display[0])
            std::fprintf(stderr, "zu-host: --desktop=x11 shares the X display %s\n", display);
        return false;
    }
    vmac::Machine::setDesktop(out);
    return true;
}

// The sound of the person's session beside their X display: what the
// sound server's default output plays. A session without a sound server
// still starts: its viewers are told there is no sound. What is shared is
// said in `lines`, for the log once it is open.
void hostOpenDesktopSound(NSmartPtr<vmac::PulseSound>& out, std::vector<vmac::DesktopNote>& lines)
{
    std::string reason;
    if (vmac::PulseSound::open(nullptr, out, reason).failed()) {
        lines.push_back({ kNLogLevelWarn, "no sound is shared: " + reason });
        out = nullptr;
        return;
    }
    lines.push_back({ kNLogLevelInfo, "sound: " + out->sessionSoundDescription() + " of " + out->name() });
    vmac::Machine::setDesktopSound(out);
}

bool hostLoadScenario()
{
    vmac::Machine* machine = vmac::Machine::shared();
    const char* scenario = std::getenv("ZU_VMAC_SCENARIO");
    if (!scenario)
        return true;
    // The first use loaded it already; loading again tells whether it could
    // be used, instead of running quietly on the default machine.
    NResult loaded = machine->loadFromEnvironment();
    if (loaded.failed()) {
        std::fprintf(stderr, "zu-host: the scenario \"%s\" cannot be used (%d); see the log\n", scenario,
            loaded.m_code);
        return false;
    }
    return true;
}

// The renderer owns standard output: log lines go to the log file, and a
// plain run shows warnings on standard error as well.
void hostConfigureConsole(NUiRenderer::Mode mode)
{
    if (mode == NUiRenderer::Mode::None)
        return;
    NSmartPtr<NLogger> logger;
    NLogger::instance(logger);
    logger->setDebugOutput(nullptr);
    if (mode == NUiRenderer::Mode::Plain)
        NLogSetStderrLevel(kNLogLevelWarn);
}

// Each video session holds tens of megabytes of large blocks (encoder
// pictures, capture surfaces) for its lifetime. By default the allocator
// raises its thresholds after the first large block is freed, and from then
// on keeps such blocks in its arenas, where the tops of the threads' arenas
// are never trimmed: the idle host would stay as large as its busiest
// moment. Fixed thresholds give every large block its own mapping, returned
// when it is freed, and let freed arena tops go back.
//
// By default the allocator also gives nearly every thread an arena of its
// own (up to eight per processor), and each arena keeps a spare top and the
// pages its scattered live blocks pin after a session's threads have gone:
// with thirty-odd threads under five viewers that came to 2.4 MB of the
// idle host's 10 MB of anonymous memory that never went back. Two arenas
// keep that to a fraction; small blocks still come from each thread's own
// cache without a lock, and the sessions' frame rate and key-to-frame
// latency measured the same.
void hostAllocatorThresholds()
{
#ifdef __GLIBC__
    constexpr int kLargeBlock = 256 * 1024;
    constexpr int kArenas = 2;
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    mallopt(M_TRIM_THRESHOLD, kLargeBlock);
    mallopt(M_ARENA_MAX, kArenas);
#endif
}

// The bytes the allocator has handed out and not had back: the sanitizer's
// own count where it replaces the allocator, else the C library's blocks in
// use in its arenas and those mapped on their own.
unsigned long long hostHeapInUse()
{
#if defined(ZU_HOST_SANITIZED_HEAP)
    return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#else
    return 0;
#endif
}

void hostArguments(int argc, char** argv, NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    for (int i = 0; i < argc; ++i) {
        NSmartPtr<NString> argument;
        NString::withFileSystemRepresentation(argv[i], argument);
        if (argument)
            out->addObject(argument);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A crashed host runs this program again to send its report: nothing
    // else of the host starts then.
    if (ZuImmediateCrashHandler::isCrashUploadCommand(argc, argv))
        return ZuImmediateCrashHandler::runCrashUpload(argc, argv);

    // First of all, before any thread exists: every thread inherits it.
    QVQSignalWatcher::blockTerminationSignals();
    hostAllocatorThresholds();

    ZuHostOptions options;
    std::string refusal;
    switch (ZuHostOptions::parse(argc, argv, std::getenv("DISPLAY"), std::getenv("ZU_VMAC_SCENARIO"),
        std::getenv("XDG_SESSION_TYPE"), isatty(STDOUT_FILENO), options, refusal)) {
    case ZuHostOptions::Outcome::Help:
        std::fputs(ZuHostOptions::help().c_str(), stdout);
        return 0;
    case ZuHostOptions::Outcome::Checked:
        return 0;
    case ZuHostOptions::Outcome::Refused:
        if (options.checkOnly)
            std::fprintf(stderr, "%s\n", refusal.c_str());
        else
            std::fprintf(stderr, "zu-host: %s\n%s\n(zu-host --help says what each option does)\n", refusal.c_str(),
                ZuHostOptions::usage().c_str());
        return 2;
    case ZuHostOptions::Outcome::Run:
        break;
    }
    NUiRenderer::Mode mode = options.ui;
    NUiApplication* application = NUiApplication::shared();
    NSmartPtr<NString> identifier;
    application->bundleIdentifier(identifier);
    NAppSettingsFile::setApplicationIdentifier(identifier);
    hostConfigureConsole(mode);
    if (!hostLoadScenario())
        return 2;
    NSmartPtr<vmac::X11Desktop> desktop;
    if (options.desktop == ZuHostOptions::Desktop::X11 && !hostOpenX11Desktop(desktop))
        return 1;
    const vmac::GnomeModule* gnomeModule = nullptr;
    NSmartPtr<vmac::Desktop> gnome;
    if (options.desktop == ZuHostOptions::Desktop::Gnome && !hostOpenGnomeDesktop(gnomeModule, gnome))
        return 1;
    // What the host shares and why, said once the log file is open (the
    // desktop's own lines come first).
    std::vector<vmac::DesktopNote> opening;
    if (!options.desktopReason.empty())
        opening.push_back({ kNLogLevelInfo, "desktop chosen: " + options.desktopReason });
    // GNOME's PipeWire answers the PulseAudio protocol (pipewire-pulse).
    NSmartPtr<vmac::PulseSound> sound;
    if (options.desktop == ZuHostOptions::Desktop::X11 || options.desktop == ZuHostOptions::Desktop::Gnome)
        hostOpenDesktopSound(sound, opening);

    NSmartPtr<QVQAppDelegate> delegate = NMakeObject<QVQAppDelegate>();
    for (const vmac::DesktopNote& line : opening)
        delegate->addOpeningLine(line.level, line.text);
    delegate->installMainMenu(application);
    delegate->attachToApplication(application);

    NSmartPtr<NUiRenderer> renderer;
    NUiRenderer::create(mode, STDIN_FILENO, STDOUT_FILENO, renderer);
    if (renderer) {
        renderer->start();
        // The renderer owns standard output: console lines join its lines
        // instead of waiting for a reader that may never come.
        NSmartPtr<NOutputStream> console;
        renderer->outputStream(console);
        if (console)
            NConsoleSetStream(console);
    }

    QVQAppDelegate* target = delegate.get();
    NSmartPtr<QVQSignalWatcher> signals = NMakeObject<QVQSignalWatcher>([target, application](int signalNumber) {
        if (signalNumber == SIGUSR2)
            std::fprintf(stderr, "heap in use: %llu bytes\n", hostHeapInUse());
        else if (signalNumber == SIGINT)
            application->terminate(nullptr);
        else
            target->endHost(QVQHostEnding::signalled(signalNumber));
    });
    if (!signals->start()) {
        // Nothing would take them from the blocked set: they end the host
        // the default way instead of never.
        std::fprintf(stderr, "zu-host: termination signals cannot be watched; they end the host at once\n");
        QVQSignalWatcher::unblockTerminationSignals();
    }
    if (gnome) {
        // Mutter ended under the host (a logout): told to the machine as the
        // X display's loss is, below.
        gnomeModule->zu_gnome_desktop_set_lost_handler(gnome.get(),
            [] { vmac::Machine::desktopLost("the GNOME session"); });
    }

    NSmartPtr<NMutableArray> arguments;
    hostArguments(argc, argv, arguments);
    NMainRunLoop::shared()->perform(
        NSelectorWithTarget::create(target, &QVQAppDelegate::applicationDidFinishLaunching, arguments.get()), false);
    // The desktop's server going away (the person logged out) ends every
    // session with the reason, then the host; told on the desktop's own
    // thread, or at once when it went before this.
    vmac::Machine::setDesktopLostHandler([target](const std::string& what) {
        NMainRunLoop::shared()->perform(
            NSelectorWithTarget::create(target, &QVQAppDelegate::endHost, QVQHostEnding::desktopLost(what)), false);
    });
    NMainRunLoop::shared()->run();
    vmac::Machine::setDesktopLostHandler(nullptr);

    signals->stop();
    if (renderer) {
        renderer->render();
        renderer->stop();
    }
    // Said last, where the person looks once the host has gone.
    if (delegate->isEnding() && !delegate->ending().message.empty())
        std::fprintf(stderr, "zu-host: %s\n", delegate->ending().message.c_str());
    application->setShouldTerminate(nullptr);
    application->setShouldHandleReopen(nullptr);
    if (sound) {
        vmac::Machine::setDesktopSound(nullptr);
        sound->stop();
    }
    if (gnome) {
        vmac::Machine::setDesktop(nullptr);
        gnomeModule->zu_gnome_desktop_stop(gnome.get());
    }
    if (desktop) {
        // Keys mapped for characters the keyboard lacked go back to empty.
        vmac::Machine::setDesktop(nullptr);
        desktop->stop();
    }
    return delegate->exitStatus();
}
