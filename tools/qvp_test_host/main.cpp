// qvp_test_host: one protocol server at a time on a loopback port, with the
// test host standing in for the agent core, for viewers in other processes
// (the Python test viewer among them).
//
//     qvp_test_host [--address IPV4] [--port N] [--mode 0|1|2] [--code CODE | --code-hash HEX] [--methods 5,9]
//                   [--crypt-key HEX] [--observe] [--no-rc] [--no-ft]
//                   [--stop-delay SECONDS] [--ask allow|deny] [--sessions ID,ID] [--echo-module]
//                   [--file-share DIR] [--stream-module] [--ping INTERVAL,TIMEOUT]
//                   [--silence TICK,INPUT,LIMIT] [--contract-in-use SECONDS]
//
// The host answers the authentication as the agent core does: the access
// code against --code, a session token of an earlier connection of the
// process that ended without a graceful Disconnect, the ask methods as
// --ask says (default deny). --sessions hands the viewer a session list
// (the first is the console). --echo-module adds a channel module that
// takes channels named "ECHO" and returns each message; --stream-module one
// that takes channels named "STREAM" and writes as many bytes as a message
// of eight (a little-endian count) asks for, at once. --address listens on
// that IPv4 address rather than on loopback. --ping sets the keep-alive's
// tick and limit, --silence the silence watch's tick and its two limits, in
// seconds. --contract-in-use sets how long a file contract of the clipboard
// asked for a block counts as in use (a minute). --file-share makes
// DIR the one share (readable and writable) of the file channel's server.
//
// Prints {"port": N} once it listens, then one JSON line per listener call.
// Lines on standard input drive the server of the current connection:
// "terminate CODE [TEXT]" and "stop". Others act as another application on
// the virtual Mac would on its general pasteboard: "copy-text TEXT" and
// "copy-file PATH" copy, "paste-text" pastes the text (a promised text is
// fetched first) and prints {"event": "pasted", "text": ...}, or
// {"event": "pasted", "error": CODE}; "promise-text" copies a text made
// only when it is pasted and prints {"event": "promised", "result": CODE}:
// a paste of it (the viewer's read too) prints {"event": "promise-asked"}
// and holds the main thread until "keep-text TEXT" gives the text (the
// pasteboard's promise timeout at most); "types" prints the flavours of the
// first item as {"event": "types", "types": [...]}. "cursor-shape SEED"
// gives the cursor a 16x16 image whose bytes count up from SEED (hot spot
// (2, 2)) and prints {"event": "cursor-shape", "set": true}; "mouse-move X Y"
// moves the pointer as a person at the Mac would. "save-to PATH" answers the
// next save panel as the person at the Mac would (types PATH, clicks OK)
// and prints {"event": "save-panel", "title": ..., "name": ..., "answered":
// true}; it prints {"event": "save-to"} once it waits for the panel, and
// panels shown from then on wait for that answer. "person-present" and
// "windows": below. "display-modes" prints the
// virtual Mac's displays with their current modes as {"event":
// "display-modes", "displays": [{"id", "mode", "width", "height",
// "pixelWidth", "pixelHeight"}, ...]}; "set-display-mode DISPLAY MODE"
// switches a display to the mode with that id as the person at the Mac
// would and prints {"event": "display-mode-set", "error": CODE} (0 when
// set); "fail-next POINT CODE TIMES" arms a
// fault point of the virtual Mac (TIMES -1: for good) and prints {"event":
// "fault-armed", "point": POINT}. Exits when standard input closes.

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NLoggerOutputStdErr.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "ZuShared/collections/NMutableArray.h"
#include "filetransfer/QVPClipboardSendContracts.h"
#include "filetransfer/QVPFileServerShare.h"
#include "platform/display/CursorServer.h"
#include "platform/display/DisplayMode.h"
#include "platform/display/WindowServer.h"
#include "platform/events/EventSystem.h"
#include "platform/machine/Faults.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/text/FileURL.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiFilePanel.h"
#include "platform/ui/NUiWindow.h"
#include "protocol/QVPServerParams.h"
#include "tests/support/QVPTestHost.h"

namespace {

std::mutex gOutputLock;

void printLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(gOutputLock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void usage()
{
    std::fprintf(stderr,
        "usage: qvp_test_host [--address IPV4] [--port N] [--mode 0|1|2] [--code CODE | --code-hash HEX] [--methods 5,9]\n"
        "                     [--crypt-key HEX]\n"
        "                     [--observe] [--no-rc] [--no-ft] [--stop-delay SECONDS] [--ask allow|deny]\n"
        "                     [--sessions ID,ID] [--echo-module] [--file-share DIR] [--stream-module]\n"
        "                     [--ping INTERVAL,TIMEOUT] [--silence TICK,INPUT,LIMIT]\n");
}

bool parseInt(const char* text, long minimum, long maximum, long& out)
{
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < minimum || value > maximum)
        return false;
    out = value;
    return true;
}

// Seconds separated by commas, each above 0 and at most an hour; exactly
// `count` of them.
bool parseSecondsList(const char* text, size_t count, std::vector<double>& out)
{
    out.clear();
    const char* at = text;
    for (;;) {
        char* end = nullptr;
        double seconds = std::strtod(at, &end);
        if (end == at || !(seconds > 0) || seconds > 3600)
            return false;
        out.push_back(seconds);
        if (*end == '\0')
            break;
        if (*end != ',')
            return false;
        at = end + 1;
    }
    return out.size() == count;
}

bool parseMethods(const std::string& text, std::vector<int32_t>& out)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long value = 0;
        if (!parseInt(item.c_str(), 0, 255, value))
            return false;
        out.push_back(int32_t(value));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return !out.empty();
}

bool parseHex(const std::string& text, std::vector<uint8_t>& out)
{
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char digits[3] = { text[i], text[i + 1], 0 };
        char* end = nullptr;
        unsigned long value = std::strtoul(digits, &end, 16);
        if (*end != '\0' || !std::isxdigit(uint8_t(digits[0])) || !std::isxdigit(uint8_t(digits[1])))
            return false;
        out.push_back(uint8_t(value));
    }
    return !out.empty();
}

struct Arguments {
    long port = 0;
    // An IPv4 address to listen on instead of loopback (a test's own
    // namespace, reached over its shaped link).
    std::string address;
    QVPTestHostOptions options;
    std::string fileShare;
};

// The one share of --file-share.
class ToolShareProvider : public NObject, public MQVPFileShareProvider {
    N_CLASS(ToolShareProvider, NObject, MQVPFileShareProvider)
public:
    explicit ToolShareProvider(const std::string& path)
    {
        NSmartPtr<NString> name;
        NString::withUTF8String("Share", name);
        NSmartPtr<NString> folder;
        NString::withFileSystemRepresentation(path.c_str(), folder);
        NSmartPtr<QVPFileServerShare> share;
        QVPFileServerShare::create(name, folder, 3, nullptr, share);
        NMutableArray::create(m_shares);
        if (share)
            m_shares->addObject(share);
    }
    void shareList(NSmartPtr<NArray>& out) override { out = m_shares.get(); }

private:
    NSmartPtr<NMutableArray> m_shares;
};

bool parseArguments(int argc, char** argv, Arguments& arguments)
{
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        bool hasValue = i + 1 < argc;
        long number = 0;
        if (name == "--observe") {
            arguments.options.observe = true;
        } else if (name == "--echo-module") {
            arguments.options.echoModule = true;
        } else if (name == "--stream-module") {
            arguments.options.streamModule = true;
        } else if (name == "--ping" && hasValue) {
            std::vector<double> seconds;
            if (!parseSecondsList(argv[++i], 2, seconds))
                return false;
            arguments.options.pingInterval = seconds[0];
            arguments.options.pingTimeout = seconds[1];
        } else if (name == "--silence" && hasValue) {
            std::vector<double> seconds;
            if (!parseSecondsList(argv[++i], 3, seconds))
                return false;
            arguments.options.silenceInterval = seconds[0];
            arguments.options.silentInputSeconds = seconds[1];
            arguments.options.silenceLimitSeconds = seconds[2];
        } else if (name == "--no-rc") {
            arguments.options.rcIntentEnabled = false;
        } else if (name == "--no-ft") {
            arguments.options.ftIntentEnabled = false;
        } else if (name == "--file-share" && hasValue && argv[i + 1][0] == '/') {
            arguments.fileShare = argv[++i];
        } else if (name == "--address" && hasValue && argv[i + 1][0] != '\0') {
            arguments.address = argv[++i];
        } else if (name == "--port" && hasValue && parseInt(argv[i + 1], 0, 65535, number)) {
            arguments.port = number;
            ++i;
        } else if (name == "--mode" && hasValue && parseInt(argv[i + 1], 0, 2, number)) {
            arguments.options.mode = int32_t(number);
            ++i;
        } else if (name == "--code" && hasValue && argv[i + 1][0] != '\0') {
            arguments.options.code = argv[++i];
        } else if (name == "--code-hash" && hasValue && std::strlen(argv[i + 1]) == 64) {
            arguments.options.codeHash = argv[++i];
        } else if (name == "--methods" && hasValue && parseMethods(argv[i + 1], arguments.options.methods)) {
            ++i;
        } else if (name == "--crypt-key" && hasValue && parseHex(argv[i + 1], arguments.options.cryptKey)) {
            ++i;
        } else if (name == "--ask" && hasValue && (std::string(argv[i + 1]) == "allow" || std::string(argv[i + 1]) == "deny")) {
            arguments.options.askAccept = std::string(argv[++i]) == "allow";
        } else if (name == "--sessions" && hasValue && argv[i + 1][0] != '\0') {
            std::string list = argv[++i];
            size_t start = 0;
            for (;;) {
                size_t comma = list.find(',', start);
                arguments.options.sessions.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        } else if (name == "--contract-in-use" && hasValue) {
            char* end = nullptr;
            double seconds = std::strtod(argv[i + 1], &end);
            if (end == argv[i + 1] || *end != '\0' || !(seconds > 0) || seconds > 3600)
                return false;
            QVPClipboardSendContracts::setInUseSecondsForTesting(seconds);
            ++i;
        } else if (name == "--stop-delay" && hasValue) {
            char* end = nullptr;
            double seconds = std::strtod(argv[i + 1], &end);
            if (end == argv[i + 1] || *end != '\0' || !(seconds >= 0) || seconds > 3600)
                return false;
            arguments.options.stopDelay = seconds;
            ++i;
        } else {
            std::fprintf(stderr, "qvp_test_host: bad argument \"%s\"\n", name.c_str());
            return false;
        }
    }
    return true;
}

// Another application's client of the general pasteboard.
NResult pasteboardClient(NSmartPtr<vmac::PasteboardClient>& out)
{
    NSmartPtr<vmac::Pasteboard> pasteboards;
    vmac::Pasteboard::current(pasteboards);
    if (!pasteboards)
        return NResult { kNResultFail };
    return pasteboards->createClient(kVMacPasteboardGeneral, out);
}

// Clears the board and puts one item with one flavour.
void copyFlavor(NString* type, const std::string& bytes)
{
    NSmartPtr<vmac::PasteboardClient> client;
    NResult result = pasteboardClient(client);
    if (result.ok())
        result = client->clear();
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    if (result.ok())
        result = client->putItemFlavor(1, type, data);
    printLine("{\"event\": \"copied\", \"result\": " + std::to_string(result.m_code) + "}");
}

void pasteText()
{
    NSmartPtr<vmac::PasteboardClient> client;
    NResult result = pasteboardClient(client);
    NSmartPtr<NData> data;
    if (result.ok())
        result = client->copyItemFlavorData(1, NSTR("public.utf8-plain-text"), data);
    if (result.failed() || !data) {
        printLine("{\"event\": \"pasted\", \"error\": " + std::to_string(result.m_code) + "}");
        return;
    }
    std::string text(reinterpret_cast<const char*>(data->bytes()), data->length());
    printLine("{\"event\": \"pasted\", \"text\": " + QVPTestHostJSONString(text) + "}");
}

// The text of "promise-text", given by "keep-text"; the client that
// promised it (a client that is gone keeps nothing).
struct PromisedText {
    std::mutex mutex;
    std::condition_variable given;
    bool kept = false;
    // Standard input closed: nobody is left to give the text.
    bool abandoned = false;
    std::string text;
    NSmartPtr<vmac::PasteboardClient> client;
};

PromisedText& promisedText()
{
    static PromisedText* promised = new PromisedText;
    return *promised;
}

// On the main thread, as the pasteboard asks keepers.
void keepPromisedText(uint64_t item, NString* flavor)
{
    printLine("{\"event\": \"promise-asked\"}");
    PromisedText& promised = promisedText();
    std::unique_lock<std::mutex> lock(promised.mutex);
    // As long as the pasteboard waits for a keeper.
    NSmartPtr<vmac::Pasteboard> pasteboard;
    vmac::Pasteboard::current(pasteboard);
    double seconds = pasteboard ? pasteboard->promiseTimeout() : 30;
    if (!promised.given.wait_for(lock, std::chrono::duration<double>(seconds),
            [&] { return promised.kept || promised.abandoned; })
        || !promised.kept)
        return;
    NSmartPtr<vmac::PasteboardClient> client = promised.client;
    NSmartPtr<NData> data;
    NData::withBytes(promised.text.data(), promised.text.size(), data);
    lock.unlock();
    if (client)
        (void)client->putItemFlavor(item, flavor, data);
}

class PromiseStep : public NObject {
    N_CLASS(PromiseStep, NObject)
public:
    void run()
    {
        NSmartPtr<vmac::PasteboardClient> client;
        NResult result = pasteboardClient(client);
        if (result.ok())
            result = client->clear();
        if (result.ok())
            result = client->putItemFlavor(1, NSTR("public.utf8-plain-text"), nullptr);
        if (result.ok()) {
            client->setPromiseKeeper(keepPromisedText);
            PromisedText& promised = promisedText();
            std::lock_guard<std::mutex> lock(promised.mutex);
            promised.kept = false;
            promised.client = client;
        }
        printLine("{\"event\": \"promised\", \"result\": " + std::to_string(result.m_code) + "}");
    }
};

void keepText(const std::string& text)
{
    PromisedText& promised = promisedText();
    std::lock_guard<std::mutex> lock(promised.mutex);
    promised.text = text;
    promised.kept = true;
    promised.given.notify_all();
}

void abandonPromisedText()
{
    PromisedText& promised = promisedText();
    std::lock_guard<std::mutex> lock(promised.mutex);
    promised.abandoned = true;
    promised.given.notify_all();
}

void printTypes()
{
    NSmartPtr<vmac::PasteboardClient> client;
    NResult result = pasteboardClient(client);
    NSmartPtr<NArray> flavors;
    if (result.ok())
        result = client->copyItemFlavors(1, flavors);
    std::string list;
    for (uint64_t i = 0; flavors && i < flavors->count(); ++i) {
        NString* flavor = NCast<NString>(flavors->objectAtIndexNoRetain(i));
        list += (i ? ", " : "") + QVPTestHostJSONString(flavor ? flavor->stdString() : std::string());
    }
    printLine("{\"event\": \"types\", \"types\": [" + list + "]}");
}

// The person at the Mac answering the next save panel: looks for it on every
// turn of the main loop (a panel runs its own nested loop), types the path
// and clicks OK. Panels wait for a person meanwhile, and afterwards as they
// did before ("person-present": a person is still there for the next one).
class SavePanelAnswer : public NObject {
    N_CLASS(SavePanelAnswer, NObject)
public:
    explicit SavePanelAnswer(std::string path)
        : m_path(std::move(path))
    {
    }
    void look()
    {
        if (!m_waiting)
            m_wasInteractive = NUiApplication::shared()->isInteractive();
        NUiApplication::shared()->setInteractive(true);
        if (!m_waiting) {
            // A panel shown before this point would not have waited.
            m_waiting = true;
            printLine("{\"event\": \"save-to\"}");
        }
        NUiDriver driver;
        NUiWindow* window = driver.window("NSavePanel");
        if (!window) {
            NMainRunLoop::shared()->performAfterDelay(NSelectorWithTarget::create(this, &SavePanelAnswer::look), 0.02);
            return;
        }
        NSmartPtr<NString> title;
        window->title(title);
        NSmartPtr<NObject> controller;
        window->controller(controller);
        NSmartPtr<NString> name;
        if (NUiFilePanel* panel = NCast<NUiFilePanel>(controller.get()))
            panel->nameFieldStringValue(name);
        bool answered = driver.replaceText("NSavePanel", "pathField", m_path.c_str())
            && driver.click("NSavePanel", "okButton");
        NUiApplication::shared()->setInteractive(m_wasInteractive);
        printLine("{\"event\": \"save-panel\", \"title\": " + QVPTestHostJSONString(title ? title->stdString() : "")
            + ", \"name\": " + QVPTestHostJSONString(name ? name->stdString() : "") + ", \"answered\": "
            + (answered ? "true" : "false") + "}");
    }

private:
    std::string m_path;
    bool m_waiting = false;
    bool m_wasInteractive = false;
};

// Ends the application on the main thread, as quitting does.
class ApplicationEnd : public NObject {
    N_CLASS(ApplicationEnd, NObject)
public:
    void run() { NUiApplication::shared()->terminate(nullptr); }
};

// A copy made in one turn of the main loop, the thread whose timer checks
// the board for changes: made from the command thread, the check could come
// between the clear and the write, find the board changed but empty, and,
// the change then seen, never announce what was written. The "copied" event
// follows once it is made.
class CopyStep : public NObject {
    N_CLASS(CopyStep, NObject)
public:
    CopyStep(NString* type, std::string bytes)
        : m_type(type)
        , m_bytes(std::move(bytes))
    {
    }
    void run() { copyFlavor(m_type.get(), m_bytes); }

private:
    NSmartPtr<NString> m_type;
    std::string m_bytes;
};

void copyOnMainLoop(NString* type, std::string bytes)
{
    NSmartPtr<CopyStep> step = NMakeObject<CopyStep>(type, std::move(bytes));
    NMainRunLoop::shared()->perform(NSelectorWithTarget::create(step.get(), &CopyStep::run), false);
}

// The pasteboard commands; false for another command.
bool pasteboardCommand(const std::string& command)
{
    if (command.compare(0, 10, "copy-text ") == 0) {
        copyOnMainLoop(NSTR("public.utf8-plain-text"), command.substr(10));
        return true;
    }
    if (command.compare(0, 10, "copy-file ") == 0) {
        NSmartPtr<NString> path;
        NString::withCString(command.substr(10).c_str(), path);
        NSmartPtr<NString> url;
        vmac::FileURL::urlFromPath(path, url);
        copyOnMainLoop(NSTR("public.file-url"), url ? url->stdString() : std::string());
        return true;
    }
    if (command == "paste-text") {
        pasteText();
        return true;
    }
    if (command == "promise-text") {
        NSmartPtr<PromiseStep> step = NMakeObject<PromiseStep>();
        NMainRunLoop::shared()->perform(NSelectorWithTarget::create(step.get(), &PromiseStep::run), false);
        return true;
    }
    if (command.compare(0, 10, "keep-text ") == 0) {
        keepText(command.substr(10));
        return true;
    }
    if (command.compare(0, 8, "save-to ") == 0) {
        NSmartPtr<SavePanelAnswer> answer = NMakeObject<SavePanelAnswer>(command.substr(8));
        NMainRunLoop::shared()->perform(NSelectorWithTarget::create(answer.get(), &SavePanelAnswer::look), false);
        return true;
    }
    if (command == "types") {
        printTypes();
        return true;
    }
    return false;
}

// The person at the Mac's windows: "person-present" makes the application
// interactive (panels and alerts wait for a person from then on) and
// prints {"event": "person-present"}; "windows" prints the windows shown
// as {"event": "windows", "windows": [{"id": ..., "title": ...}, ...]}.
class WindowsStep : public NObject {
    N_CLASS(WindowsStep, NObject)
public:
    explicit WindowsStep(bool present)
        : m_present(present)
    {
    }
    void run()
    {
        NUiApplication* application = NUiApplication::shared();
        if (m_present) {
            application->setInteractive(true);
            printLine("{\"event\": \"person-present\"}");
            return;
        }
        std::string list;
        for (uint64_t i = 0; i < application->windowCount(); ++i) {
            NUiWindow* window = application->windowAt(i);
            if (!window || window->isClosed() || !window->isVisible())
                continue;
            NSmartPtr<NString> title;
            window->title(title);
            NString* identifier = window->identifier();
            list += std::string(list.empty() ? "" : ", ") + "{\"id\": "
                + QVPTestHostJSONString(identifier ? identifier->stdString() : "") + ", \"title\": "
                + QVPTestHostJSONString(title ? title->stdString() : "") + "}";
        }
        printLine("{\"event\": \"windows\", \"windows\": [" + list + "]}");
    }

private:
    bool m_present;
};

bool windowCommand(const std::string& command)
{
    if (command != "person-present" && command != "windows")
        return false;
    NSmartPtr<WindowsStep> step = NMakeObject<WindowsStep>(command == "person-present");
    NMainRunLoop::shared()->perform(NSelectorWithTarget::create(step.get(), &WindowsStep::run), false);
    return true;
}

// Every alert shown is printed as {"event": "alert", "message": ...,
// "informative": ...}; it is then answered as it would be without the test.
void printAlerts()
{
    NUiApplication::shared()->setAlertResponder([](NUiAlert* alert) -> std::optional<NUiAlertAnswer> {
        NSmartPtr<NString> message;
        NSmartPtr<NString> informative;
        alert->messageText(message);
        alert->informativeText(informative);
        printLine("{\"event\": \"alert\", \"message\": " + QVPTestHostJSONString(message ? message->stdString() : "")
            + ", \"informative\": " + QVPTestHostJSONString(informative ? informative->stdString() : "") + "}");
        return std::nullopt;
    });
}

// The cursor commands, as a person at the virtual Mac would act; false for
// another command.
bool cursorCommand(const std::string& command)
{
    long first = 0;
    long second = 0;
    if (command.compare(0, 13, "cursor-shape ") == 0) {
        if (!parseInt(command.substr(13).c_str(), 0, 255, first)) {
            std::fprintf(stderr, "qvp_test_host: bad seed in \"%s\"\n", command.c_str());
            return true;
        }
        std::vector<uint8_t> pixels(16 * 16 * 4);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = uint8_t(first + long(i));
        NSmartPtr<vmac::CursorServer> cursor;
        vmac::CursorServer::current(cursor);
        bool set = cursor && cursor->setCursorImage(16, 16, 64, pixels, NPoint { 2, 2 });
        printLine(std::string("{\"event\": \"cursor-shape\", \"set\": ") + (set ? "true" : "false") + "}");
        return true;
    }
    if (command.compare(0, 11, "mouse-move ") == 0) {
        std::string rest = command.substr(11);
        size_t space = rest.find(' ');
        if (space == std::string::npos || !parseInt(rest.substr(0, space).c_str(), -100000, 100000, first)
            || !parseInt(rest.substr(space + 1).c_str(), -100000, 100000, second)) {
            std::fprintf(stderr, "qvp_test_host: bad position in \"%s\"\n", command.c_str());
            return true;
        }
        NSmartPtr<vmac::EventSystem> events;
        vmac::EventSystem::current(events);
        if (events)
            events->postLocalMouseMove(NPoint { double(first), double(second) });
        return true;
    }
    return false;
}

// "set-display-mode DISPLAY MODE": the person at the Mac chooses another
// mode of a display in the system's settings.
void setDisplayMode(const std::string& command)
{
    std::string rest = command.substr(17);
    size_t space = rest.find(' ');
    long display = 0;
    long modeId = 0;
    if (space == std::string::npos || !parseInt(rest.substr(0, space).c_str(), 1, INT32_MAX, display)
        || !parseInt(rest.substr(space + 1).c_str(), 0, INT32_MAX, modeId)) {
        std::fprintf(stderr, "qvp_test_host: bad mode in \"%s\"\n", command.c_str());
        return;
    }
    NSmartPtr<vmac::WindowServer> windows;
    vmac::WindowServer::current(windows);
    NSmartPtr<NArray> modes;
    if (windows)
        windows->copyAllDisplayModes(uint32_t(display), true, modes);
    NSmartPtr<vmac::DisplayMode> chosen;
    for (uint64_t i = 0; modes && i < modes->count() && !chosen; ++i) {
        auto* mode = NCast<vmac::DisplayMode>(modes->objectAtIndexNoRetain(i));
        if (mode && mode->ioDisplayModeID() == int32_t(modeId))
            chosen = mode;
    }
    int32_t error = chosen ? vmac::kDisplayErrorNone : vmac::kDisplayErrorIllegalArgument;
    NSmartPtr<vmac::DisplayConfiguration> configuration;
    if (error == vmac::kDisplayErrorNone)
        error = windows->beginConfiguration(configuration);
    if (error == vmac::kDisplayErrorNone)
        error = windows->configureDisplayWithMode(configuration, uint32_t(display), chosen);
    if (error == vmac::kDisplayErrorNone)
        error = windows->completeConfiguration(configuration, vmac::DisplayConfigureOption::Permanently);
    else if (configuration)
        (void)windows->cancelConfiguration(configuration);
    printLine("{\"event\": \"display-mode-set\", \"error\": " + std::to_string(error) + "}");
}

// The machine's side of the test: what a viewer's requests did to the
// virtual Mac, and faults armed while a session runs; false for another
// command.
bool machineCommand(const std::string& command)
{
    if (command == "display-modes") {
        NSmartPtr<vmac::WindowServer> windows;
        vmac::WindowServer::current(windows);
        uint32_t ids[vmac::WindowServer::kMostDisplays] = {};
        uint32_t count = 0;
        if (windows)
            (void)windows->activeDisplayList(vmac::WindowServer::kMostDisplays, ids, &count);
        std::string list;
        for (uint32_t i = 0; i < count; ++i) {
            NSmartPtr<vmac::DisplayMode> mode;
            windows->copyDisplayMode(ids[i], mode);
            if (!mode)
                continue;
            list += std::string(list.empty() ? "" : ", ") + "{\"id\": " + std::to_string(ids[i]) + ", \"mode\": "
                + std::to_string(mode->ioDisplayModeID()) + ", \"width\": " + std::to_string(mode->width())
                + ", \"height\": " + std::to_string(mode->height()) + ", \"pixelWidth\": "
                + std::to_string(mode->pixelWidth()) + ", \"pixelHeight\": " + std::to_string(mode->pixelHeight())
                + "}";
        }
        printLine("{\"event\": \"display-modes\", \"displays\": [" + list + "]}");
        return true;
    }
    if (command.compare(0, 17, "set-display-mode ") == 0) {
        setDisplayMode(command);
        return true;
    }
    if (command.compare(0, 10, "fail-next ") == 0) {
        std::string rest = command.substr(10);
        size_t first = rest.find(' ');
        size_t second = first == std::string::npos ? std::string::npos : rest.find(' ', first + 1);
        long code = 0;
        long times = 0;
        if (second == std::string::npos || first == 0
            || !parseInt(rest.substr(first + 1, second - first - 1).c_str(), INT32_MIN, -1, code)
            || !parseInt(rest.substr(second + 1).c_str(), -1, INT32_MAX, times) || times == 0) {
            std::fprintf(stderr, "qvp_test_host: bad fault in \"%s\"\n", command.c_str());
            return true;
        }
        std::string point = rest.substr(0, first);
        NSmartPtr<vmac::Faults> faults;
        vmac::Faults::current(faults);
        if (faults)
            faults->failNext(point.c_str(), int32_t(code), int32_t(times));
        printLine("{\"event\": \"fault-armed\", \"point\": " + QVPTestHostJSONString(point) + "}");
        return true;
    }
    return false;
}

// Reads the commands of standard input until it closes, then stops the
// main loop.
void readCommands(QVPTestHost* host, std::atomic<bool>* closing, std::atomic<bool>* mainLoopDone)
{
    char line[1024];
    while (std::fgets(line, sizeof line, stdin)) {
        std::string command(line);
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
            command.pop_back();
        NSmartPtr<QVPServer> server;
        host->server(server);
        if (pasteboardCommand(command) || cursorCommand(command) || machineCommand(command)
            || windowCommand(command))
            continue;
        if (command == "stop") {
            if (server)
                server->stop();
            continue;
        }
        if (command.compare(0, 10, "terminate ") == 0) {
            std::string rest = command.substr(10);
            size_t space = rest.find(' ');
            long code = 0;
            if (!parseInt(rest.substr(0, space).c_str(), INT32_MIN, INT32_MAX, code)) {
                std::fprintf(stderr, "qvp_test_host: bad code in \"%s\"\n", command.c_str());
                continue;
            }
            NSmartPtr<NString> text;
            if (space != std::string::npos)
                NString::withCString(rest.substr(space + 1).c_str(), text);
            if (server)
                server->terminate(int32_t(code), text);
            continue;
        }
        if (!command.empty())
            std::fprintf(stderr, "qvp_test_host: unknown command \"%s\"\n", command.c_str());
    }
    closing->store(true);
    // A paste waiting for "keep-text" holds the main loop.
    abandonPromisedText();
    // So does an alert or panel shown for a person (a modal run of its own,
    // which a stop of the loop does not end): the host ends as the
    // application does, and every modal run returns.
    NSmartPtr<ApplicationEnd> end = NMakeObject<ApplicationEnd>();
    NMainRunLoop::shared()->perform(NSelectorWithTarget::create(end.get(), &ApplicationEnd::run), false);
    // A stop before the main loop runs is not kept: ask until it has ended.
    while (!mainLoopDone->load()) {
        NMainRunLoop::shared()->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Accepts one connection at a time: the next waits in the backlog until
// the server of the current one has stopped.
void acceptConnections(NServerSocket* listener, QVPTestHost* host, std::atomic<bool>* closing)
{
    while (!closing->load()) {
        if (host->isServing()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        NSmartPtr<NSocket> socket;
        NResult accepted = listener->acceptWithTimeout(0.1, socket);
        if (accepted.m_code == kNResultTimeout)
            continue;
        if (accepted.failed() || !socket) {
            std::fprintf(stderr, "qvp_test_host: accept failed (%d)\n", accepted.m_code);
            return;
        }
        NSmartPtr<NSocketInputStream> input;
        NSmartPtr<NSocketOutputStream> output;
        NSocketInputStream::create(socket, input);
        NSocketOutputStream::create(socket, output);
        printLine("{\"event\": \"connected\"}");
        if (host->serve(input, output).failed())
            socket->close();
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Standard output carries the events; warnings go to standard error.
    NLogger* logger = NLogger::shared();
    logger->removeAllOutputs();
    logger->setStdErrOutput(NMakeObject<NLoggerOutputStdErr>(1));

    Arguments arguments;
    if (!parseArguments(argc, argv, arguments)) {
        usage();
        return 2;
    }
    NSmartPtr<NSocketAddressPosix> address;
    if (arguments.address.empty()) {
        NSocketAddressPosix::loopbackIPv4(address);
    } else {
        NSmartPtr<NString> text;
        NString::withUTF8String(arguments.address.c_str(), text);
        NSocketAddressPosix::createWithString(text, address);
        if (!address) {
            std::fprintf(stderr, "qvp_test_host: no address %s\n", arguments.address.c_str());
            return 2;
        }
    }
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::create(address, arguments.port, endpoint);
    NSmartPtr<NServerSocket> listener;
    NServerSocket::createBound(endpoint, true, listener);
    if (!listener || listener->listen(16).failed()) {
        std::fprintf(stderr, "qvp_test_host: cannot listen on port %ld\n", arguments.port);
        return 1;
    }
    NSmartPtr<NSocketEndpoint> bound;
    listener->localEndpoint(bound);

    NSmartPtr<QVPTestHost> host = NMakeObject<QVPTestHost>(arguments.options);
    if (!host->open()) {
        std::fprintf(stderr, "qvp_test_host: no run loop\n");
        return 1;
    }
    host->m_onEvent = printLine;
    if (!arguments.fileShare.empty()) {
        NSmartPtr<ToolShareProvider> provider = NMakeObject<ToolShareProvider>(arguments.fileShare);
        host->m_configureParams = [provider](QVPServerParams* params) { params->setFileShareProvider(provider.get()); };
    }
    printLine("{\"port\": " + std::to_string(bound->port()) + "}");

    std::atomic<bool> closing { false };
    std::atomic<bool> mainLoopDone { false };
    std::thread acceptor(acceptConnections, listener.get(), host.get(), &closing);
    std::thread commands(readCommands, host.get(), &closing, &mainLoopDone);
    printAlerts();
    // The main loop carries the delayed stop of terminate.
    NMainRunLoop::shared()->run();
    mainLoopDone.store(true);
    closing.store(true);
    acceptor.join();
    // Standard input has closed, so the reader has ended.
    commands.join();
    host->close();
    listener->close();
    // As the application ends: the threads of the last connection, which may
    // still be ending, are cancelled and joined before the process goes.
    NClassFactory::terminate();
    // Only now: a connection's thread that was still ending reported its
    // stop through it.
    host->m_onEvent = nullptr;
    return 0;
}
