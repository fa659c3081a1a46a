// GoogleTest first: the class's header brings in Xlib, whose None macro
// would break GoogleTest's own None type.
#include <gtest/gtest.h>

#include "platform/x11/X11Clipboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/events/Event.h"
#include "platform/events/EventSystem.h"
#include "platform/machine/Machine.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/x11/X11Desktop.h"
#include "tests/platform/x11/X11TestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestProcess.h"
#include "tests/support/NTestProgramFolder.h"
#include "tests/support/NTestXServer.h"

namespace {

constexpr char kUTF8[] = "public.utf8-plain-text";
constexpr char kUTF16[] = "public.utf16-plain-text";
constexpr char kUTF16External[] = "public.utf16-external-plain-text";
constexpr char kHTML[] = "public.html";
constexpr char kPNG[] = "public.png";
constexpr char kFileURL[] = "public.file-url";

NSmartPtr<NString> cbText(const std::string& text)
{
    NSmartPtr<NString> out;
    NString::withUTF8String(text.c_str(), out);
    return out;
}

NSmartPtr<NData> cbData(const std::string& bytes)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    return data;
}

// Bytes of every value, zeros included, in an order no compressor shortens.
std::string cbNoise(size_t size, uint32_t seed)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1664525 + 1013904223;
        out[i] = char(seed >> 24);
    }
    return out;
}

// Another program on the display that copies: it owns CLIPBOARD with the
// targets given and answers requests on a thread of its own (in chunks of
// `chunk` bytes through INCR when the data is larger), or not at all.
class SelectionOwner {
public:
    struct Offer {
        std::map<std::string, std::string> targets;
        size_t chunk = 0;
        bool listsTargets = true;
        bool answersData = true;
        // Each data request is answered this long after it came; the first
        // `ignored` ones are never answered.
        double delay = 0;
        int ignored = 0;
    };

    SelectionOwner(const std::string& name, Offer offer)
        : m_offer(std::move(offer))
        , m_display(XOpenDisplay(name.c_str()))
        , m_stop(eventfd(0, EFD_CLOEXEC))
    {
        if (!m_display)
            return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        m_clipboard = XInternAtom(m_display, "CLIPBOARD", False);
        XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
        XSync(m_display, False);
        m_thread = std::thread([this] { run(); });
    }
    ~SelectionOwner()
    {
        uint64_t one = 1;
        ssize_t written = write(m_stop, &one, sizeof one);
        (void)written;
        if (m_thread.joinable())
            m_thread.join();
        if (m_display)
            XCloseDisplay(m_display);
        close(m_stop);
    }
    int requests() const { return m_requests; }
    bool lost() const { return m_lost; }

private:
    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        std::string data;
        size_t offset = 0;
    };

    void run()
    {
        for (;;) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                handle(event);
            }
            auto now = std::chrono::steady_clock::now();
            int wait = 100;
            for (size_t i = 0; i < m_later.size();) {
                if (m_later[i].first <= now) {
                    XSelectionRequestEvent request = m_later[i].second;
                    m_later.erase(m_later.begin() + long(i));
                    answer(request);
                    continue;
                }
                wait = std::min<int>(wait,
                    int(std::chrono::duration_cast<std::chrono::milliseconds>(m_later[i].first - now).count()) + 1);
                ++i;
            }
            XFlush(m_display);
            pollfd fds[2] = { { ConnectionNumber(m_display), POLLIN, 0 }, { m_stop, POLLIN, 0 } };
            poll(fds, 2, wait);
            if (fds[1].revents)
                return;
        }
    }

    void handle(XEvent& event)
    {
        if (event.type == SelectionClear) {
            m_lost = true;
            return;
        }
        if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
            for (size_t i = 0; i < m_transfers.size(); ++i) {
                Transfer& transfer = m_transfers[i];
                if (transfer.requestor != event.xproperty.window || transfer.property != event.xproperty.atom)
                    continue;
                size_t size = std::min(m_offer.chunk, transfer.data.size() - transfer.offset);
                XChangeProperty(m_display, transfer.requestor, transfer.property, transfer.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(transfer.data.data() + transfer.offset), int(size));
                transfer.offset += size;
                // The empty chunk was the last.
                if (size == 0)
                    m_transfers.erase(m_transfers.begin() + long(i));
                break;
            }
            return;
        }
        if (event.type != SelectionRequest)
            return;
        ++m_requests;
        XSelectionRequestEvent& request = event.xselectionrequest;
        if (request.target != XInternAtom(m_display, "TARGETS", False)) {
            if (m_ignoredSoFar < m_offer.ignored) {
                ++m_ignoredSoFar;
                return;
            }
            if (m_offer.delay > 0) {
                m_later.emplace_back(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(m_offer.delay)),
                    request);
                return;
            }
        }
        answer(request);
    }

    void answer(XSelectionRequestEvent& request)
    {
        char* name = XGetAtomName(m_display, request.target);
        std::string target = name ? name : "";
        XFree(name);
        Atom property = request.property;
        if (target == "TARGETS") {
            if (!m_offer.listsTargets)
                return;
            std::vector<Atom> atoms { XInternAtom(m_display, "TARGETS", False) };
            for (auto& [offered, data] : m_offer.targets)
                atoms.push_back(XInternAtom(m_display, offered.c_str(), False));
            XChangeProperty(m_display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                reinterpret_cast<unsigned char*>(atoms.data()), int(atoms.size()));
        } else if (m_offer.targets.count(target)) {
            if (!m_offer.answersData)
                return;
            const std::string& data = m_offer.targets[target];
            if (m_offer.chunk && data.size() > m_offer.chunk) {
                XSelectInput(m_display, request.requestor, PropertyChangeMask);
                long size = long(data.size());
                XChangeProperty(m_display, request.requestor, property, XInternAtom(m_display, "INCR", False), 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
                m_transfers.push_back({ request.requestor, property, request.target, data });
            } else {
                XChangeProperty(m_display, request.requestor, property, request.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
            }
        } else {
            property = None;
        }
        XSelectionEvent notify {};
        notify.type = SelectionNotify;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        notify.time = request.time;
        XSendEvent(m_display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
    }

    Offer m_offer;
    Display* m_display;
    int m_stop;
    Window m_window = None;
    Atom m_clipboard = None;
    std::thread m_thread;
    std::vector<Transfer> m_transfers;
    std::vector<std::pair<std::chrono::steady_clock::time_point, XSelectionRequestEvent>> m_later;
    int m_ignoredSoFar = 0;
    std::atomic<int> m_requests { 0 };
    std::atomic<bool> m_lost { false };
};

// Another program on the display that pastes: it asks the clipboard's
// owner for a target and takes the answer, in chunks when it comes through
// INCR. Synchronous, on the test's thread.
class SelectionReader {
public:
    explicit SelectionReader(const std::string& name)
        : m_display(XOpenDisplay(name.c_str()))
    {
        if (!m_display)
            return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(m_display, m_window, PropertyChangeMask);
        m_clipboard = XInternAtom(m_display, "CLIPBOARD", False);
        m_property = XInternAtom(m_display, "READER_PROPERTY", False);
    }
    ~SelectionReader()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }

    bool owned() { return XGetSelectionOwner(m_display, m_clipboard) != None; }

    // The target's data (and its type's name); false when refused or not
    // answered within `seconds`.
    bool read(const std::string& target, std::string& out, std::string* type = nullptr, bool* chunked = nullptr,
        double seconds = 10)
    {
        out.clear();
        if (chunked)
            *chunked = false;
        XConvertSelection(m_display, m_clipboard, XInternAtom(m_display, target.c_str(), False), m_property,
            m_window, CurrentTime);
        XEvent event;
        if (!next(SelectionNotify, event, seconds) || event.xselection.property == None)
            return false;
        Atom got = None;
        std::string piece;
        take(got, piece);
        if (got == XInternAtom(m_display, "INCR", False)) {
            if (chunked)
                *chunked = true;
            for (;;) {
                if (!next(PropertyNotify, event, seconds, PropertyNewValue))
                    return false;
                take(got, piece);
                if (piece.empty())
                    break;
                out += piece;
            }
        } else {
            out = piece;
        }
        if (type) {
            char* name = XGetAtomName(m_display, got);
            *type = name ? name : "";
            XFree(name);
        }
        return true;
    }

    std::vector<std::string> targets()
    {
        std::string data;
        std::vector<std::string> out;
        if (!read("TARGETS", data))
            return out;
        for (size_t at = 0; at + 4 <= data.size(); at += 4) {
            uint32_t value;
            memcpy(&value, data.data() + at, 4);
            char* name = XGetAtomName(m_display, Atom(value));
            out.push_back(name ? name : "");
            XFree(name);
        }
        return out;
    }

private:
    bool next(int type, XEvent& out, double seconds, int state = -1)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            while (XPending(m_display) > 0) {
                XNextEvent(m_display, &out);
                if (out.type == type && (state < 0 || (out.xproperty.atom == m_property && out.xproperty.state == state)))
                    return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd readable { ConnectionNumber(m_display), POLLIN, 0 };
            poll(&readable, 1, int(std::min<int64_t>(left.count(), 50)));
        }
    }
    // Reads the property (32-bit items as four bytes each) and deletes it,
    // which asks an INCR owner for the next chunk.
    void take(Atom& type, std::string& out)
    {
        out.clear();
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(m_display, m_window, m_property, 0, 1 << 24, True, AnyPropertyType, &type, &format,
            &items, &after, &data);
        if (data && format == 8)
            out.assign(reinterpret_cast<char*>(data), items);
        if (data && format == 32) {
            for (unsigned long i = 0; i < items; ++i) {
                uint32_t value = uint32_t(reinterpret_cast<unsigned long*>(data)[i]);
                out.append(reinterpret_cast<char*>(&value), 4);
            }
        }
        if (data)
            XFree(data);
        XFlush(m_display);
    }

    Display* m_display;
    Window m_window = None;
    Atom m_clipboard = None;
    Atom m_property = None;
};

// A broken or hostile program on the display (hostile_clipboard.py, a
// python3-xlib client of the tests), started with its mode's arguments and
// stopped by its process id when the object goes. ready() waits for it to
// own the clipboard (or to have asked what it asks).
class HostileProgram {
public:
    HostileProgram(const std::string& display, const std::vector<std::string>& arguments, const std::string& output)
        : m_output(output)
    {
        const char* source = std::getenv("ZU_SOURCE_DIR");
        std::vector<std::string> command { "/usr/bin/python3",
            std::string(source ? source : ".") + "/tests/platform/x11/hostile_clipboard.py" };
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::remove(output.c_str());
        m_process = std::make_unique<NTestProcess>(command, std::vector<std::string> { "DISPLAY=" + display },
            std::string(), output);
    }
    bool ready(double seconds = 20)
    {
        return m_process->started()
            && x11WaitFor([&] { return m_process->output().find("ready\n") != std::string::npos; }, seconds);
    }
    std::string output() const { return m_process->output(); }
    void stop() { m_process->stop(); }

private:
    std::string m_output;
    std::unique_ptr<NTestProcess> m_process;
};

// How long the desktop takes, at the worst, to move the pointer for a
// viewer (posted as the viewer's input is, seen landing through the
// server) and to run a task on its X thread (where the capture and the
// input run), probed every 50 ms for `seconds`, or until `over` holds.
struct X11Delays {
    double pointer = 0;
    double thread = 0;
};

class DelayProbe {
public:
    DelayProbe(const std::string& name, vmac::X11Desktop* desktop)
        : m_display(XOpenDisplay(name.c_str()))
        , m_desktop(desktop)
    {
        vmac::EventSystem::current(m_events);
    }
    ~DelayProbe()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }

    X11Delays worst(double seconds, const std::function<bool()>& over = nullptr)
    {
        X11Delays out;
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int step = 0;
        while (std::chrono::steady_clock::now() < end && !(over && over())) {
            int x = 100 + 40 * (++step % 2);
            auto started = std::chrono::steady_clock::now();
            NSmartPtr<vmac::Event> move;
            vmac::Event::createMouse(vmac::kEventMouseMoved, NPoint { double(x), 200 }, 0, move);
            m_events->post(move);
            // Given up on after a minute: a delay that long fails anyway.
            x11WaitFor([&] { return pointerX() == x; }, 60);
            out.pointer = std::max(out.pointer, since(started));
            started = std::chrono::steady_clock::now();
            m_desktop->syncForTesting();
            out.thread = std::max(out.thread, since(started));
            NMainRunLoop::shared()->runFor(0.05);
        }
        std::printf("[ delays   ] pointer %.3f s, X thread %.3f s\n", out.pointer, out.thread);
        return out;
    }

private:
    static double since(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    int pointerX()
    {
        Window root = None;
        Window child = None;
        int x = 0;
        int y = 0;
        int windowX = 0;
        int windowY = 0;
        unsigned mask = 0;
        XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &x, &y, &windowX, &windowY, &mask);
        return x;
    }

    Display* m_display;
    vmac::X11Desktop* m_desktop;
    NSmartPtr<vmac::EventSystem> m_events;
};

// The process's resident memory now, in MiB (for the figures a test
// prints).
double residentMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024;
    }
    return 0;
}

// The most a viewer's pointer move or the X thread may be held up while a
// hostile program does its worst: far above what a loaded machine adds,
// far below what the attacks held them up for.
constexpr double kMostDelay = 1.5;

class X11ClipboardTest : public X11DesktopFixture {
protected:
    static void SetUpTestSuite() { startServer("640x480x24"); }

    void SetUp() override
    {
        X11DesktopFixture::SetUp();
        if (setUpStopped())
            return;
        // What the clipboard held before is on the board.
        m_desktop->syncForTesting();
        vmac::Pasteboard::current(m_pasteboard);
        m_reader = std::make_unique<SelectionReader>(s_server->name());
    }
    void TearDown() override
    {
        m_reader.reset();
        X11DesktopFixture::TearDown();
    }

    NSmartPtr<vmac::PasteboardClient> board()
    {
        NSmartPtr<vmac::PasteboardClient> client;
        EXPECT_EQ(m_pasteboard->createClient(kVMacPasteboardClipboard, client).m_code, 0);
        return client;
    }
    std::vector<std::string> flavors(uint64_t item)
    {
        NSmartPtr<NArray> list;
        std::vector<std::string> out;
        if (board()->copyItemFlavors(item, list).failed())
            return out;
        for (uint64_t i = 0; i < list->count(); ++i)
            out.push_back(NCast<NString>(list->objectAtIndexNoRetain(i))->stdString());
        return out;
    }
    // The flavour's data as a reader of the machine gets it.
    std::string read(uint64_t item, const std::string& flavor, int32_t* code = nullptr)
    {
        NSmartPtr<NData> data;
        int32_t result = board()->copyItemFlavorData(item, cbText(flavor), data).m_code;
        if (code)
            *code = result;
        return data ? data->byteString() : std::string("<none>");
    }
    // Waits for the board to change past `changeCount`, as another
    // program's copy makes it; the new count.
    uint64_t changedFrom(uint64_t changeCount)
    {
        uint64_t now = changeCount;
        EXPECT_TRUE(x11WaitFor([&] {
            now = m_pasteboard->changeCount(kVMacPasteboardClipboard);
            return now != changeCount;
        }));
        return now;
    }
    uint64_t changeCount() { return m_pasteboard->changeCount(kVMacPasteboardClipboard); }
    // What a program of the machine copies: it clears the general board
    // and puts the flavours on item 1 (file URLs one item each).
    void copyOnTheMachine(const std::vector<std::pair<std::string, std::string>>& flavors,
        const std::vector<std::string>& files = {})
    {
        m_writer = board();
        ASSERT_EQ(m_writer->clear().m_code, 0);
        for (auto& [flavor, data] : flavors)
            ASSERT_EQ(m_writer->putItemFlavor(1, cbText(flavor), cbData(data)).m_code, 0);
        for (size_t i = 0; i < files.size(); ++i)
            ASSERT_EQ(m_writer->putItemFlavor(i + 2, cbText(kFileURL), cbData(files[i])).m_code, 0);
        // The X thread has taken the selection once it has done what came
        // before.
        m_desktop->syncForTesting();
        ASSERT_TRUE(m_reader->owned());
    }
    std::string outputPath(const std::string& name) { return testProgramFolder("zu-x11-clipboard") + "/" + name; }
    std::string file(const std::string& name, const std::string& contents)
    {
        std::string path = testProgramFolder("zu-x11-clipboard") + "/" + name;
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    NSmartPtr<vmac::Pasteboard> m_pasteboard;
    NSmartPtr<vmac::PasteboardClient> m_writer;
    std::unique_ptr<SelectionReader> m_reader;
};

// What another program copies becomes the general board: its targets as
// flavours (text in the three text flavours, HTML, PNG, a file list one
// item a file), each read from the program when asked for, byte for byte.
TEST_F(X11ClipboardTest, AnotherProgramsCopyIsTheGeneralBoard)
{
    uint64_t before = changeCount();
    const std::string png = cbNoise(70000, 7);
    SelectionOwner owner(s_server->name(),
        { { { "UTF8_STRING", "gr\xC3\xBC\xC3\x9F\x65 \xF0\x9F\x99\x82" },
              { "text/html", "<p>copied</p>" },
              { "image/png", png },
              { "text/uri-list", "# two files\r\nfile:///tmp/a.txt\r\nhttp://example.invalid/\r\nfile:///tmp/b%20c.png\r\n" },
              { "SAVE_TARGETS", "" } } });
    changedFrom(before);
    ASSERT_TRUE(x11WaitFor([&] { return flavors(1).size() == 6; })) << flavors(1).size();
    EXPECT_EQ(flavors(1), (std::vector<std::string> { kUTF8, kUTF16, kUTF16External, kHTML, kPNG, kFileURL }));
    EXPECT_EQ(flavors(2), (std::vector<std::string> { kFileURL }));
    EXPECT_EQ(read(1, kFileURL), "file:///tmp/a.txt");
    EXPECT_EQ(read(2, kFileURL), "file:///tmp/b%20c.png");
    EXPECT_EQ(read(1, kUTF8), "gr\xC3\xBC\xC3\x9F\x65 \xF0\x9F\x99\x82");
    EXPECT_EQ(read(1, kUTF16), std::string("g\0r\0\xFC\0\xDF\0e\0 \0\x3D\xD8\x42\xDE", 16));
    EXPECT_EQ(read(1, kHTML), "<p>copied</p>");
    EXPECT_EQ(read(1, kPNG), png);
    int requests = owner.requests();
    // Read once: later readers get what the first one read.
    EXPECT_EQ(read(1, kPNG), png);
    EXPECT_EQ(owner.requests(), requests);
}

// An owner that sends its data in chunks (INCR) is read to the end; one
// whose text is Latin-1 only is read as UTF-8.
TEST_F(X11ClipboardTest, ChunkedAndLatin1CopiesAreRead)
{
    const std::string large = cbNoise(3 * 1024 * 1024 + 17, 3);
    uint64_t before = changeCount();
    SelectionOwner owner(s_server->name(), { { { "image/png", large }, { "STRING", "caf\xE9" } }, 65536 });
    changedFrom(before);
    ASSERT_TRUE(x11WaitFor([&] { return !flavors(1).empty(); }));
    EXPECT_EQ(read(1, kUTF8), "caf\xC3\xA9");
    std::string got = read(1, kPNG);
    EXPECT_EQ(got.size(), large.size());
    EXPECT_TRUE(got == large);
}

// An owner that never answers is given up on after the promise timeout:
// first one that lists no targets (the board is its own at once, empty,
// and is published again, empty, when listing its targets is given up
// on), then one that lists them and never gives the data; a program that
// copies after them is read as usual.
TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersIsGivenUpOn)
{
    m_pasteboard->setPromiseTimeoutForTesting(1);
    uint64_t before = changeCount();
    {
        auto started = std::chrono::steady_clock::now();
        SelectionOwner silent(s_server->name(), { { { "UTF8_STRING", "never" } }, 0, false, false });
        uint64_t taken = changedFrom(before);
        EXPECT_TRUE(flavors(1).empty());
        uint64_t after = changedFrom(taken);
        // Listing its targets is given up on: the board holds nothing.
        EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 0.9);
        EXPECT_TRUE(flavors(1).empty());
        before = after;
    }
    uint64_t afterGone = changedFrom(before);
    SelectionOwner mute(s_server->name(), { { { "UTF8_STRING", "never" } }, 0, true, false });
    changedFrom(afterGone);
    ASSERT_TRUE(x11WaitFor([&] { return !flavors(1).empty(); }));
    auto started = std::chrono::steady_clock::now();
    int32_t code = 0;
    EXPECT_EQ(read(1, kUTF8, &code), "<none>");
    EXPECT_EQ(code, vmac::kPasteboardBadFlavor);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 5);

    before = changeCount();
    SelectionOwner answering(s_server->name(), { { { "UTF8_STRING", "answered" } } });
    changedFrom(before);
    ASSERT_TRUE(x11WaitFor([&] { return !flavors(1).empty(); }));
    EXPECT_EQ(read(1, kUTF8), "answered");
}

// An owner that lists its targets and never sends the data is waited for
// once a target of its copy: the reads of that target after the one that
// timed out (of another flavour of it too) fail at once, without asking it
// again, and so do those that wait behind the one under way; another of
// its targets is still asked for. The next copy is asked anew.
TEST_F(X11ClipboardTest, AnOwnerIsWaitedForOnceATargetOfItsCopy)
{
    m_pasteboard->setPromiseTimeoutForTesting(1);
    const SelectionOwner::Offer offer { { { "UTF8_STRING", "never" }, { "text/html", "<b>never</b>" } }, 0, true,
        false };
    auto failedRead = [&](const char* flavor) {
        int32_t code = 0;
        std::string got = read(1, flavor, &code);
        return got == "<none>" && code == vmac::kPasteboardBadFlavor;
    };
    {
        SCOPED_TRACE("one read after another");
        uint64_t before = changeCount();
        SelectionOwner mute(s_server->name(), offer);
        changedFrom(before);
        ASSERT_TRUE(x11WaitFor([&] { return !flavors(1).empty(); }));
        int listed = mute.requests();
        for (const char* flavor : { kUTF8, kUTF8, kUTF16, kUTF8 })
            EXPECT_TRUE(failedRead(flavor)) << flavor;
        EXPECT_EQ(mute.requests() - listed, 1);
        EXPECT_TRUE(failedRead(kHTML));
        EXPECT_EQ(mute.requests() - listed, 2);
    }
    {
        SCOPED_TRACE("reads at once");
        uint64_t before = changeCount();
        SelectionOwner mute(s_server->name(), offer);
        changedFrom(before);
        ASSERT_TRUE(x11WaitFor([&] { return !flavors(1).empty(); }));
        int listed = mute.requests();
        std::atomic<int> failed { 0 };
        std::vector<std::thread> readers;
        for (int i = 0; i < 3; ++i)
            readers.emplace_back([&] { failed += failedRead(kUTF8) ? 1 : 0; });
        for (std::thread& reader : readers)
            reader.join();
        EXPECT_EQ(failed.load(), 3);
        EXPECT_EQ(mute.requests() - listed, 1);
    }
}

// Reads of one owner go one at a time: a read that waits behind a slow one
// has the owner's whole time from its own start, and its target is asked
// for again afterwards (it was answered, late, not left unanswered).
TEST_F(X11ClipboardTest, AReadBehindASlowOneHasTheOwnersWholeTime)
{
    m_pasteboard->setPromiseTimeoutForTesting(2);
    uint64_t before = changeCount();
    SelectionOwner slow(s_server->name(), { { { "UTF8_STRING", "slow text" }, { "text/html", "<b>slow</b>" } }, 0,
                                              true, true, 1.2 });
    changedFrom(before);
    ASSERT_TRUE(x11WaitFor([&] { return flavors(1).size() == 4; }));
    std::string text;
    std::string html;
    std::thread first([&] { text = read(1, kUTF8); });
    // The second read waits behind the first.
    ASSERT_TRUE(x11WaitFor([&] { return slow.requests() >= 2; }));
    std::thread second([&] { html = read(1, kHTML); });
    first.join();
    second.join();
    EXPECT_EQ(text, "slow text");
    EXPECT_EQ(html, "<b>slow</b>");
    EXPECT_EQ(read(1, kHTML), "<b>slow</b>");
}

// An owner that leaves one request unanswered for the whole deadline and
// answers the next: the target is not asked again at once (the reads of it
// fail at once meanwhile), but a read a while later asks again and gets it.
TEST_F(X11ClipboardTest, AnOwnerThatRecoversIsAskedAgainAWhileLater)
{
    m_pasteboard->setPromiseTimeoutForTesting(1);
    uint64_t before = changeCount();
    SelectionOwner busy(s_server->name(), { { { "UTF8_STRING", "recovered" } }, 0, true, true, 0, 1 });
    changedFrom(before);
    ASSERT_TRUE(x11WaitFor([&] { return !flavors(1).empty(); }));
    int listed = busy.requests();
    int32_t code = 0;
    EXPECT_EQ(read(1, kUTF8, &code), "<none>");
    EXPECT_EQ(code, vmac::kPasteboardBadFlavor);
    EXPECT_EQ(read(1, kUTF8), "<none>");
    EXPECT_EQ(busy.requests() - listed, 1);
    std::string got;
    EXPECT_TRUE(x11WaitFor([&] { return (got = read(1, kUTF8)) == "recovered"; }, 10)) << got;
    EXPECT_EQ(busy.requests() - listed, 2);
}

// What a program of the machine copies, the host offers on the display:
// the targets list, text in every text target (STRING in Latin-1), HTML,
// a PNG larger than a chunk through INCR, the files as a URI list; xclip
// reads them as well.
TEST_F(X11ClipboardTest, TheMachinesCopyIsOfferedToTheDisplaysPrograms)
{
    const std::string png = cbNoise(700000, 11);
    copyOnTheMachine({ { kUTF8, "na\xC3\xAFve \xE2\x82\xAC" }, { kHTML, "<i>x</i>" }, { kPNG, png } },
        { "file:///tmp/one.txt", "file:///tmp/two%20words.txt" });
    std::vector<std::string> targets = m_reader->targets();
    for (const char* expected : { "TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "STRING",
             "TEXT", "text/html", "image/png", "text/uri-list" }) {
        EXPECT_NE(std::find(targets.begin(), targets.end(), expected), targets.end()) << expected;
    }
    struct Case {
        const char* target;
        std::string data;
        const char* type;
    };
    const Case cases[] = {
        { "UTF8_STRING", "na\xC3\xAFve \xE2\x82\xAC", "UTF8_STRING" },
        { "text/plain;charset=utf-8", "na\xC3\xAFve \xE2\x82\xAC", "text/plain;charset=utf-8" },
        { "TEXT", "na\xC3\xAFve \xE2\x82\xAC", "UTF8_STRING" },
        { "STRING", "na\xEFve ?", "STRING" },
        { "text/html", "<i>x</i>", "text/html" },
        { "text/uri-list", "file:///tmp/one.txt\r\nfile:///tmp/two%20words.txt\r\n", "text/uri-list" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::string data;
        std::string type;
        ASSERT_TRUE(m_reader->read(c.target, data, &type));
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(type, c.type);
    }
    std::string data;
    bool chunked = false;
    ASSERT_TRUE(m_reader->read("image/png", data, nullptr, &chunked));
    EXPECT_TRUE(chunked);
    EXPECT_TRUE(data == png);
    EXPECT_TRUE(x11WaitFor([&] { return m_desktop->clipboardTransfersForTesting() == 0; }));
    EXPECT_FALSE(m_reader->read("image/jpeg", data));

    std::string output = testProgramFolder("zu-x11-clipboard") + "/xclip.out";
    NTestProcess xclip({ "xclip", "-o", "-selection", "clipboard", "-t", "image/png" },
        { "DISPLAY=" + s_server->name() }, {}, output);
    if (!xclip.started())
        ZU_REAL_SERVER_MISSING("xclip is missing");
    ASSERT_EQ(xclip.wait(20), 0);
    EXPECT_TRUE(xclip.output() == png);
}

// Another program taking the clipboard ends the host's ownership: the
// board becomes that program's copy; xclip as that program.
TEST_F(X11ClipboardTest, AnotherProgramTakesTheClipboardFromTheHost)
{
    copyOnTheMachine({ { kUTF8, "the host's" } });
    uint64_t before = changeCount();
    std::string input = file("xclip.in", "xclip's <b>text</b>");
    NTestProcess xclip({ "xclip", "-i", "-quiet", "-selection", "clipboard", "-t", "text/html" },
        { "DISPLAY=" + s_server->name() }, input);
    if (!xclip.started())
        ZU_REAL_SERVER_MISSING("xclip is missing");
    changedFrom(before);
    ASSERT_TRUE(x11WaitFor([&] { return !flavors(1).empty(); }));
    EXPECT_EQ(flavors(1), (std::vector<std::string> { kHTML }));
    EXPECT_EQ(read(1, kHTML), "xclip's <b>text</b>");
    EXPECT_EQ(m_writer->synchronize() & vmac::kPasteboardClientIsOwner, 0u);
    std::string data;
    std::string type;
    ASSERT_TRUE(m_reader->read("text/html", data, &type));
    EXPECT_EQ(data, "xclip's <b>text</b>");
}

// A flavour the machine only promised (the viewer's clipboard) is asked of
// its keeper when a program of the display pastes; the answer goes out once
// the keeper has put the data.
TEST_F(X11ClipboardTest, APromisedFlavourIsKeptForAPastingProgram)
{
    m_writer = board();
    std::vector<std::string> asked;
    vmac::PasteboardClient* writer = m_writer.get();
    m_writer->setPromiseKeeper([&asked, writer](uint64_t item, NString* flavor) {
        asked.push_back(flavor->stdString());
        (void)writer->putItemFlavor(item, flavor, cbData("kept on request"));
    });
    ASSERT_EQ(m_writer->clear().m_code, 0);
    ASSERT_EQ(m_writer->putItemFlavor(1, cbText(kUTF8), nullptr).m_code, 0);
    m_desktop->syncForTesting();
    std::string data;
    bool ok = false;
    std::atomic<bool> done { false };
    std::thread paste([&] {
        ok = m_reader->read("UTF8_STRING", data);
        done = true;
    });
    // The keeper runs on the main thread.
    EXPECT_TRUE(x11WaitFor([&] { return done.load(); }, 10));
    paste.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(data, "kept on request");
    EXPECT_EQ(asked, (std::vector<std::string> { kUTF8 }));
}

// New services (a scenario load) get the clipboard as it is; the machine's
// own copy is gone with the board it was on, and the host gives the
// selection up.
TEST_F(X11ClipboardTest, NewServicesGetTheClipboardAgain)
{
    uint64_t before = changeCount();
    SelectionOwner owner(s_server->name(), { { { "UTF8_STRING", "still here" } } });
    changedFrom(before);
    // The owner's targets are read before the services change: a list read
    // late lands on the new board under the old owner's number, whose reads
    // the new services' own read of the owner then makes fail.
    ASSERT_TRUE(x11WaitFor([&] { return !flavors(1).empty(); }));
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    vmac::Pasteboard::current(m_pasteboard);
    ASSERT_TRUE(x11WaitFor([&] { return !flavors(1).empty(); }));
    EXPECT_EQ(read(1, kUTF8), "still here");

    copyOnTheMachine({ { kUTF8, "the machine's" } });
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    ASSERT_TRUE(x11WaitFor([&] { return !m_reader->owned(); }));
}

// An owner whose target list holds 100,000 atoms that name no atom costs
// one bounded read: its text is on the board at once, and neither the
// viewer's pointer nor the X thread waits meanwhile.
TEST_F(X11ClipboardTest, ATargetListOfUnnamedAtomsCostsOneBoundedRead)
{
    uint64_t before = changeCount();
    DelayProbe probe(s_server->name(), m_desktop.get());
    auto started = std::chrono::steady_clock::now();
    HostileProgram hostile(s_server->name(), { "unnamed-targets", "100000" }, outputPath("unnamed.out"));
    ASSERT_TRUE(hostile.ready());
    // Probed until the owner's text is on the board.
    X11Delays delays = probe.worst(90, [&] { return changeCount() != before && !flavors(1).empty(); });
    ASSERT_TRUE(x11WaitFor([&] { return !flavors(1).empty(); }, 1));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 10);
    EXPECT_EQ(flavors(1), (std::vector<std::string> { kUTF8, kUTF16, kUTF16External }));
    EXPECT_EQ(read(1, kUTF8), "named");
    EXPECT_LT(delays.pointer, kMostDelay);
    EXPECT_LT(delays.thread, kMostDelay);
}

// An owner that announces INCR and then trickles one byte a piece (as
// fast as it is taken, or one every half second) gets one deadline for the
// whole transfer: the viewer's read fails then, the next program's copy is
// read at once, and the viewer's pointer and the X thread go on meanwhile.
TEST_F(X11ClipboardTest, AnOwnerThatTricklesItsDataHoldsNothingUp)
{
    constexpr double kTimeout = 2;
    m_pasteboard->setPromiseTimeoutForTesting(kTimeout);
    for (const char* every : { "0", "0.5" }) {
        SCOPED_TRACE(every);
        uint64_t before = changeCount();
        HostileProgram hostile(s_server->name(), { "trickle", every }, outputPath("trickle.out"));
        ASSERT_TRUE(hostile.ready());
        changedFrom(before);
        ASSERT_TRUE(x11WaitFor([&] { return !flavors(1).empty(); }));
        NLogCapture log;
        std::atomic<bool> done { false };
        std::string got;
        int32_t code = 0;
        double waited = 0;
        std::thread viewer([&] {
            auto started = std::chrono::steady_clock::now();
            got = read(1, kUTF8, &code);
            waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            done = true;
        });
        DelayProbe probe(s_server->name(), m_desktop.get());
        X11Delays delays = probe.worst(kTimeout + 0.5);
        x11WaitFor([&] { return done.load(); }, 60);
        viewer.join();
        EXPECT_EQ(got, "<none>");
        EXPECT_EQ(code, vmac::kPasteboardBadFlavor);
        EXPECT_GE(waited, kTimeout - 0.1);
        EXPECT_LT(waited, kTimeout + 1.5);
        // Given up on by the X thread, not only by the waiting reader.
        EXPECT_TRUE(log.contains("did not answer within")) << log.text();
        EXPECT_LT(delays.pointer, kMostDelay);
        EXPECT_LT(delays.thread, kMostDelay);

        // A second read of it under way when the next program copies: that
        // read fails, and the next copy is read at once.
        std::thread again([&] { (void)read(1, kUTF8); });
        NMainRunLoop::shared()->runFor(0.2);
        before = changeCount();
        auto copied = std::chrono::steady_clock::now();
        {
            SelectionOwner next(s_server->name(), { { { "UTF8_STRING", std::string("next ") + every } } });
            changedFrom(before);
            EXPECT_TRUE(x11WaitFor([&] { return !flavors(1).empty(); }, 1));
            EXPECT_EQ(read(1, kUTF8), std::string("next ") + every);
            EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - copied).count(), 1.5);
        }
        again.join();
        hostile.stop();
    }
}

// The same from an owner of the tests' own, in this process, that puts the
// next one-byte piece as soon as the last is taken: far faster than the
// Python one.
TEST_F(X11ClipboardTest, AnOwnerThatAnswersEachTinyPieceAtOnceHoldsNothingUp)
{
    constexpr double kTimeout = 2;
    m_pasteboard->setPromiseTimeoutForTesting(kTimeout);
    uint64_t before = changeCount();
    SelectionOwner fast(s_server->name(), { { { "UTF8_STRING", std::string(4 * 1024 * 1024, 'f') } }, 1 });
    changedFrom(before);
    ASSERT_TRUE(x11WaitFor([&] { return !flavors(1).empty(); }));
    std::atomic<bool> done { false };
    std::thread viewer([&] {
        EXPECT_EQ(read(1, kUTF8), "<none>");
        done = true;
    });
    X11Delays delays = DelayProbe(s_server->name(), m_desktop.get()).worst(kTimeout + 0.5);
    x11WaitFor([&] { return done.load(); }, 60);
    viewer.join();
    EXPECT_LT(delays.pointer, kMostDelay);
    EXPECT_LT(delays.thread, kMostDelay);
}

// While an owner that never answers holds the clipboard, the board is
// that owner's, not the one's before: a read gets nothing rather than the
// previous owner's text.
TEST_F(X11ClipboardTest, ASilentOwnerIsNotAnsweredForWithThePreviousCopy)
{
    m_pasteboard->setPromiseTimeoutForTesting(5);
    uint64_t before = changeCount();
    {
        SelectionOwner previous(s_server->name(), { { { "UTF8_STRING", "previous" } } });
        changedFrom(before);
        ASSERT_TRUE(x11WaitFor([&] { return !flavors(1).empty(); }));
        EXPECT_EQ(read(1, kUTF8), "previous");
        HostileProgram silent(s_server->name(), { "silent" }, outputPath("silent.out"));
        ASSERT_TRUE(silent.ready());
        // The host has seen the new owner once it has done what came before.
        m_desktop->syncForTesting();
        auto started = std::chrono::steady_clock::now();
        int32_t code = 0;
        EXPECT_EQ(read(1, kUTF8, &code), "<none>");
        EXPECT_NE(code, 0);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1);
        EXPECT_TRUE(flavors(1).empty());
        X11Delays delays = DelayProbe(s_server->name(), m_desktop.get()).worst(1);
        EXPECT_LT(delays.pointer, kMostDelay);
        EXPECT_LT(delays.thread, kMostDelay);
    }
}

// A program that asks 200 times for an 8 MiB copy of the host's and takes
// no piece gets a few transfers, which share the one copy and are dropped
// when it takes nothing; another program reads the copy meanwhile.
TEST_F(X11ClipboardTest, ARequestorThatTakesNothingIsBounded)
{
    m_pasteboard->setPromiseTimeoutForTesting(3);
    std::string text = cbNoise(8 * 1024 * 1024, 5);
    for (char& c : text)
        c = char('a' + uint8_t(c) % 26);
    copyOnTheMachine({ { kUTF8, text } });
    NLogCapture log;
    double resident = residentMiB();
    DelayProbe probe(s_server->name(), m_desktop.get());
    HostileProgram greedy(s_server->name(), { "greedy", "200", "UTF8_STRING" }, outputPath("greedy.out"));
    ASSERT_TRUE(greedy.ready());
    X11Delays delays
        = probe.worst(60, [&] { return greedy.output().find("answered 200 ") != std::string::npos; });
    EXPECT_TRUE(x11WaitFor([&] { return greedy.output().find("answered 200 ") != std::string::npos; }, 1))
        << greedy.output();
    size_t transfers = m_desktop->clipboardTransfersForTesting();
    std::string answered = greedy.output();
    answered = answered.substr(std::min(answered.rfind("answered"), answered.size()));
    std::printf("[ greedy   ] %zu transfers, resident %+.0f MiB; %s", transfers, residentMiB() - resident,
        answered.c_str());
    EXPECT_LT(delays.pointer, kMostDelay);
    EXPECT_LT(delays.thread, kMostDelay);
    EXPECT_GE(transfers, 1u);
    EXPECT_LE(transfers, 4u);
    std::string data;
    bool chunked = false;
    ASSERT_TRUE(m_reader->read("UTF8_STRING", data, nullptr, &chunked));
    EXPECT_TRUE(chunked);
    EXPECT_TRUE(data == text);
    // Taking nothing within the timeout drops the program's transfers.
    EXPECT_TRUE(x11WaitFor([&] { return m_desktop->clipboardTransfersForTesting() == 0; }, 10));
    EXPECT_TRUE(log.contains("took nothing")) << log.text();
    // The flood is told in a line or two, not a line a request.
    auto lines = [&](const std::string& needle) {
        size_t count = 0;
        for (size_t at = log.text().find(needle); at != std::string::npos; at = log.text().find(needle, at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(lines("more of the clipboard than is sent at once"), 1u);
    EXPECT_LE(lines("too many requests for the clipboard"), 1u);
}

} // namespace
