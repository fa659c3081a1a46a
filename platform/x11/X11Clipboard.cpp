#include "platform/x11/X11Clipboard.h"

#include <strings.h>

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/ClipboardBoardReader.h"
#include "platform/machine/Desktop.h"
#include "platform/machine/DesktopClipboardTake.h"
#include "platform/machine/Threads.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/x11/X11Clock.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11Errors.h"

#define kModule "vmac.X11Clipboard"

namespace vmac {

namespace {

// A foreign owner's target list is read up to this many entries, named or
// not.
constexpr size_t kLargestTargetList = 1024;
// Outgoing INCR transfers at once, for one program and in all, and the
// requests that may wait for the board's data.
constexpr size_t kTransfersPerRequestor = 4;
constexpr size_t kMostTransfers = 16;
constexpr size_t kMostWaitingRequests = 64;
// The properties conversions are answered in, taken in turn, so that an
// answer an abandoned conversion gets late is not taken for the next one's.
constexpr uint32_t kConversionProperties = 4;

void openGeneralBoard(NSmartPtr<PasteboardClient>& out)
{
    out = nullptr;
    NSmartPtr<Pasteboard> pasteboard;
    Pasteboard::current(pasteboard);
    if (pasteboard)
        (void)pasteboard->createClient(kVMacPasteboardClipboard, out);
}

bool holdsFlavor(PasteboardClient* board, uint64_t item, NString* flavor)
{
    NSmartPtr<NArray> flavors;
    if (board->copyItemFlavors(item, flavors).failed() || !flavors)
        return false;
    for (uint64_t i = 0; i < flavors->count(); ++i) {
        if (NIsEqual(flavors->objectAtIndexNoRetain(i), flavor))
            return true;
    }
    return false;
}

} // namespace

void X11ClipboardReply::finish(bool ok, std::string data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_finished)
        return;
    m_finished = true;
    m_ok = ok;
    m_data = std::move(data);
    m_done.notify_all();
}

bool X11ClipboardReply::wait(double seconds, std::string& data)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_done.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_finished; }))
        return false;
    data = m_data;
    return m_ok;
}


X11Clipboard::X11Clipboard(Display* display, X11Desktop* desktop)
    : m_display(display)
    , m_desktop(desktop)
    , m_root(DefaultRootWindow(display))
{
}

X11Clipboard::~X11Clipboard()
{
    if (m_reader)
        m_reader->stop();
}

Atom X11Clipboard::atom(const char* name)
{
    return XInternAtom(m_display, name, False);
}

std::string X11Clipboard::atomName(Atom atom)
{
    if (atom == None)
        return {};
    X11ErrorTrap trap(m_display);
    char* name = XGetAtomName(m_display, atom);
    std::string out = name ? name : "";
    if (name)
        XFree(name);
    if (trap.check())
        return {};
    return out;
}

double X11Clipboard::promiseTimeout()
{
    NSmartPtr<Pasteboard> pasteboard;
    Pasteboard::current(pasteboard);
    return pasteboard ? pasteboard->promiseTimeout() : 30;
}

void X11Clipboard::start()
{
    // Without the reader no program could be given the board's data: the
    // clipboard is left alone rather than taken and never answered for.
    m_reader = ClipboardBoardReader::start("x11.clipboardThread", "the X clipboard's board reader", "X11 clipboard");
    if (!m_reader) {
        NLog(kModule, nullptr, kNLogLevelWarn, "the X clipboard is not shared: no thread could be made for it");
        return;
    }
    m_clipboard = atom("CLIPBOARD");
    // Unmapped: it only owns the selection and takes answers.
    m_window = XCreateSimpleWindow(m_display, m_root, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(m_display, m_window, PropertyChangeMask);
    int errorBase = 0;
    if (XFixesQueryExtension(m_display, &m_fixesEventBase, &errorBase)) {
        m_fixes = true;
        XFixesSelectSelectionInput(m_display, m_window, m_clipboard,
            XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask
                | XFixesSelectionClientCloseNotifyMask);
    } else {
        NLog(kModule, nullptr, kNLogLevelWarn,
            "the server has no XFixes: what other programs copy is not shared, only what the viewer copies");
    }
    m_started = true;
    ownerChanged(XGetSelectionOwner(m_display, m_clipboard));
}

void X11Clipboard::stop(bool connected)
{
    if (!m_started)
        return;
    m_started = false;
    if (connected && m_owning && XGetSelectionOwner(m_display, m_clipboard) == m_window)
        XSetSelectionOwner(m_display, m_clipboard, None, m_ownedSince);
    m_owning = false;
    std::deque<Conversion> conversions;
    conversions.swap(m_conversions);
    for (Conversion& conversion : conversions) {
        if (conversion.done)
            conversion.done(false, conversion.incoming.data(), None);
    }
    if (connected)
        refuseWaiting();
    m_waiting.clear();
    m_waitingCount = 0;
    m_answers.clear();
    if (connected) {
        while (!m_outgoing.empty())
            endTransfer(m_outgoing.size() - 1);
        XDestroyWindow(m_display, m_window);
    }
    m_outgoing.clear();
    m_window = None;
    if (m_reader)
        m_reader->stop();
    m_reader = nullptr;
}

Time X11Clipboard::serverTime()
{
    // A property change carries the server's time: an empty append changes
    // nothing but is announced.
    Atom stamp = atom("ZU_TIMESTAMP");
    unsigned char nothing = 0;
    XChangeProperty(m_display, m_window, stamp, XA_STRING, 8, PropModeAppend, &nothing, 0);
    XEvent event;
    struct Match {
        Window window;
        Atom atom;
    } match { m_window, stamp };
    XIfEvent(
        m_display, &event,
        [](Display*, XEvent* candidate, XPointer argument) -> Bool {
            auto* wanted = reinterpret_cast<Match*>(argument);
            return candidate->type == PropertyNotify && candidate->xproperty.window == wanted->window
                && candidate->xproperty.atom == wanted->atom;
        },
        reinterpret_cast<XPointer>(&match));
    return event.xproperty.time;
}

bool X11Clipboard::takeEvent(XEvent& event)
{
    if (!m_started)
        return false;
    if (m_fixes && event.type == m_fixesEventBase + XFixesSelectionNotify) {
        auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
        if (notify.selection != m_clipboard)
            return false;
        ownerChanged(notify.owner);
        return true;
    }
    switch (event.type) {
    case SelectionNotify:
        if (event.xselection.requestor != m_window)
            return false;
        selectionNotified(event.xselection);
        return true;
    case SelectionRequest:
        if (event.xselectionrequest.owner != m_window)
            return false;
        selectionRequested(event.xselectionrequest);
        return true;
    case SelectionClear:
        if (event.xselectionclear.window != m_window || event.xselectionclear.selection != m_clipboard)
            return false;
        if (m_owning)
            NLog(kModule, nullptr, kNLogLevelDebug, "another program took the clipboard");
        m_owning = false;
        m_answers.clear();
        return true;
    case PropertyNotify:
        if (event.xproperty.window == m_window) {
            propertyChanged(event.xproperty);
            return true;
        }
        for (size_t i = 0; i < m_outgoing.size(); ++i) {
            Outgoing& transfer = m_outgoing[i];
            if (transfer.requestor != event.xproperty.window)
                continue;
            if (transfer.property == event.xproperty.atom && event.xproperty.state == PropertyDelete) {
                transfer.taken = true;
                if (transfer.finished)
                    endTransfer(i);
                else
                    sendChunk(transfer);
            }
            return true;
        }
        return false;
    default:
        return false;
    }
}

double X11Clipboard::deadline() const
{
    double due = std::numeric_limits<double>::infinity();
    if (!m_conversions.empty() && m_conversions.front().started)
        due = m_conversions.front().piecePending ? 0 : m_conversions.front().deadline;
    for (const Outgoing& transfer : m_outgoing)
        due = std::min(due, transfer.deadline);
    return due;
}

void X11Clipboard::runDue(double now)
{
    // One piece a pass: the thread's other work goes on between pieces.
    if (!m_conversions.empty() && m_conversions.front().started && m_conversions.front().piecePending)
        takePiece();
    while (!m_conversions.empty() && m_conversions.front().started && now >= m_conversions.front().deadline)
        conversionTimedOut(now);
    for (size_t i = m_outgoing.size(); i-- > 0;) {
        if (i >= m_outgoing.size() || now < m_outgoing[i].deadline)
            continue;
        Outgoing& transfer = m_outgoing[i];
        if (transfer.finished) {
            endTransfer(i);
        } else if (!transfer.taken) {
            NLog(kModule, nullptr, kNLogLevelWarn,
                "a program took nothing of the clipboard's data within %.0f s; its transfers are dropped",
                promiseTimeout());
            dropRequestor(transfer.requestor);
            i = m_outgoing.size();
        } else {
            NLog(kModule, nullptr, kNLogLevelWarn, "a program stopped taking the clipboard's data; given up");
            endTransfer(i);
        }
    }
}

// MARK: Reading what another program owns

void X11Clipboard::ownerChanged(Window owner)
{
    if (owner == m_window && owner != None)
        return;
    m_owning = false;
    m_answers.clear();
    uint64_t generation = ++m_generation;
    m_unanswered.clear();
    // What was asked of the owners before is of no use now, and the board
    // is this owner's: empty until it lists its targets.
    dropOldConversions();
    publish(generation, {}, {});
    if (owner == None)
        return;
    double endless = std::numeric_limits<double>::infinity();
    convert(generation, atom("TARGETS"), promiseTimeout(), endless, kLargestTargetList * 4, true,
        [this, generation](bool ok, std::string& data, Atom type) { targetsRead(generation, ok, data, type); });
}

std::vector<std::string> X11Clipboard::atomNames(const std::vector<uint32_t>& atoms)
{
    std::vector<std::string> out;
    if (atoms.empty())
        return out;
    // One request for them all: atoms that name nothing come back without
    // a name (and an error each, which the trap takes).
    std::vector<Atom> asked(atoms.begin(), atoms.end());
    std::vector<char*> names(asked.size(), nullptr);
    X11ErrorTrap trap(m_display);
    (void)XGetAtomNames(m_display, asked.data(), int(asked.size()), names.data());
    (void)trap.check();
    for (char* name : names) {
        if (!name)
            continue;
        out.emplace_back(name);
        XFree(name);
    }
    return out;
}

void X11Clipboard::targetsRead(uint64_t generation, bool ok, const std::string& data, Atom type)
{
    if (generation != m_generation || !m_started)
        return;
    if (!ok || (type != XA_ATOM && type != atom("TARGETS"))) {
        NLog(kModule, nullptr, kNLogLevelInfo, "the clipboard's owner does not list its targets");
        publish(generation, {}, {});
        return;
    }
    std::vector<std::string> names = atomNames(x11TargetListAtoms(data, kLargestTargetList));
    std::vector<X11ClipboardMapping> mappings = X11ClipboardTypes::flavorsForTargets(names);
    auto files = std::find_if(mappings.begin(), mappings.end(),
        [](const X11ClipboardMapping& mapping) { return mapping.flavor == kX11FileURLFlavor; });
    if (files == mappings.end()) {
        publish(generation, std::move(mappings), {});
        return;
    }
    // A file list comes with the flavours: each file is an item of its own.
    convert(generation, atom(files->target.c_str()), promiseTimeout(), std::numeric_limits<double>::infinity(),
        kLargestTransfer, false,
        [this, generation, mappings](bool listed, std::string& list, Atom) mutable {
            if (generation != m_generation || !m_started)
                return;
            std::vector<std::string> urls;
            if (listed)
                urls = X11ClipboardTypes::fileURLsOfURIList(list);
            if (urls.empty()) {
                mappings.erase(std::remove_if(mappings.begin(), mappings.end(),
                                   [](const X11ClipboardMapping& m) { return m.flavor == kX11FileURLFlavor; }),
                    mappings.end());
            }
            publish(generation, std::move(mappings), std::move(urls));
        });
}

void X11Clipboard::publish(uint64_t generation, std::vector<X11ClipboardMapping> mappings,
    std::vector<std::string> fileURLs)
{
    DesktopClipboard contents;
    contents.generation = generation;
    for (const X11ClipboardMapping& mapping : mappings) {
        if (std::find(contents.types.begin(), contents.types.end(), mapping.flavor) == contents.types.end())
            contents.types.push_back(mapping.flavor);
    }
    contents.fileURLs = fileURLs;
    m_publishedGeneration = generation;
    m_published = std::move(mappings);
    m_publishedFileURLs = std::move(fileURLs);
    NLog(kModule, nullptr, kNLogLevelDebug, "the clipboard holds %zu flavours (owner %llu)", contents.types.size(),
        (unsigned long long)generation);
    NSmartPtr<Pasteboard> pasteboard;
    Pasteboard::current(pasteboard);
    if (pasteboard)
        (void)pasteboard->desktopClipboardChanged(contents);
}

void X11Clipboard::read(uint64_t generation, const std::string& flavor, double seconds, double giveUpAt,
    std::shared_ptr<X11ClipboardReply> reply)
{
    auto mapping = std::find_if(m_published.begin(), m_published.end(),
        [&](const X11ClipboardMapping& each) { return each.flavor == flavor; });
    if (!m_started || generation != m_generation || generation != m_publishedGeneration
        || mapping == m_published.end() || flavor == kX11FileURLFlavor) {
        reply->finish(false, {});
        return;
    }
    X11ClipboardMapping wanted = *mapping;
    Atom target = atom(wanted.target.c_str());
    auto unanswered = m_unanswered.find(target);
    if (unanswered != m_unanswered.end() && x11Now() - unanswered->second < promiseTimeout()) {
        // Asked already, and the whole deadline went: asking again at once
        // would hold this read (and those behind it) as long once more.
        NLog(kModule, nullptr, kNLogLevelDebug, "the clipboard's owner gave no %s a moment ago; not asked again yet",
            wanted.target.c_str());
        reply->finish(false, {});
        return;
    }
    // A while later the owner may answer again (it was only busy).
    if (unanswered != m_unanswered.end())
        m_unanswered.erase(unanswered);
    convert(generation, target, seconds, giveUpAt, kLargestTransfer, false,
        [this, generation, wanted, reply](bool ok, std::string& data, Atom) {
            std::string converted;
            ok = ok && generation == m_generation
                && X11ClipboardTypes::convert(wanted.targetForm, wanted.flavorForm, data, converted);
            reply->finish(ok, std::move(converted));
        });
}

void X11Clipboard::convert(uint64_t generation, Atom target, double seconds, double giveUpAt, size_t largest,
    bool mayBeCut, std::function<void(bool, std::string&, Atom)> done)
{
    Conversion conversion;
    conversion.generation = generation;
    conversion.target = target;
    conversion.seconds = seconds;
    conversion.giveUpAt = giveUpAt;
    conversion.incoming = X11IncomingData(largest, mayBeCut);
    conversion.done = std::move(done);
    m_conversions.push_back(std::move(conversion));
    startNextConversion();
}

void X11Clipboard::startNextConversion()
{
    while (!m_conversions.empty() && !m_conversions.front().started && m_started) {
        Conversion& conversion = m_conversions.front();
        double now = x11Now();
        if (now >= conversion.giveUpAt) {
            // Its reader stopped waiting while the ones before it were under
            // way: the owner was not asked, and nothing is held against it.
            Conversion expired = std::move(conversion);
            m_conversions.pop_front();
            NLog(kModule, nullptr, kNLogLevelInfo, "a read of the clipboard waited behind others until its reader "
                "stopped waiting; not asked");
            if (expired.done)
                expired.done(false, expired.incoming.data(), None);
            continue;
        }
        std::string property = "ZU_SELECTION_" + std::to_string(m_nextProperty++ % kConversionProperties);
        conversion.property = atom(property.c_str());
        conversion.started = true;
        // The owner's whole time counts from now: the conversions go one
        // at a time, and one that waited behind others had no answer to
        // wait for until now.
        conversion.startedAt = now;
        conversion.deadline = std::min(now + conversion.seconds, conversion.giveUpAt);
        XDeleteProperty(m_display, m_window, conversion.property);
        XConvertSelection(m_display, m_clipboard, conversion.target, conversion.property, m_window, CurrentTime);
        return;
    }
}

void X11Clipboard::finishConversion(bool ok)
{
    if (m_conversions.empty())
        return;
    Conversion conversion = std::move(m_conversions.front());
    m_conversions.pop_front();
    // What the owner may still write there is of no use now.
    XDeleteProperty(m_display, m_window, conversion.property);
    if (conversion.done)
        conversion.done(ok, conversion.incoming.data(), ok ? Atom(conversion.incoming.type()) : None);
    startNextConversion();
}

void X11Clipboard::conversionTimedOut(double now)
{
    const Conversion& conversion = m_conversions.front();
    if (now - conversion.startedAt >= conversion.seconds) {
        NLog(kModule, nullptr, kNLogLevelWarn, "the clipboard's owner did not answer within %.0f s; given up",
            conversion.seconds);
        giveUpTarget(conversion.generation, conversion.target);
    } else {
        // The owner had less than its time: nothing is held against it.
        NLog(kModule, nullptr, kNLogLevelInfo, "the reader of the clipboard stopped waiting after %.1f s; given up",
            now - conversion.startedAt);
    }
    finishConversion(false);
}

void X11Clipboard::giveUpTarget(uint64_t generation, Atom target)
{
    if (generation == m_generation)
        m_unanswered[target] = x11Now();
    // The one under way (the front, started) is finished by the caller.
    std::deque<Conversion> waiting;
    for (auto each = m_conversions.begin(); each != m_conversions.end();) {
        if (each->generation != generation || each->target != target || each->started) {
            ++each;
            continue;
        }
        waiting.push_back(std::move(*each));
        each = m_conversions.erase(each);
    }
    if (!waiting.empty())
        NLog(kModule, nullptr, kNLogLevelDebug, "%zu reads waiting for the same data of the owner are given up",
            waiting.size());
    for (Conversion& conversion : waiting) {
        if (conversion.done)
            conversion.done(false, conversion.incoming.data(), None);
    }
}

void X11Clipboard::dropOldConversions()
{
    std::deque<Conversion> old;
    for (auto each = m_conversions.begin(); each != m_conversions.end();) {
        if (each->generation == m_generation) {
            ++each;
            continue;
        }
        if (each->started)
            XDeleteProperty(m_display, m_window, each->property);
        old.push_back(std::move(*each));
        each = m_conversions.erase(each);
    }
    if (!old.empty())
        NLog(kModule, nullptr, kNLogLevelDebug, "%zu reads of the clipboard's owner before are given up", old.size());
    for (Conversion& conversion : old) {
        if (conversion.done)
            conversion.done(false, conversion.incoming.data(), None);
    }
    startNextConversion();
}

void X11Clipboard::selectionNotified(const XSelectionEvent& event)
{
    if (m_conversions.empty() || !m_conversions.front().started) {
        if (event.property != None)
            XDeleteProperty(m_display, m_window, event.property);
        return;
    }
    Conversion& conversion = m_conversions.front();
    if (event.property != None && event.property != conversion.property) {
        // The late answer of a conversion given up on.
        XDeleteProperty(m_display, m_window, event.property);
        return;
    }
    if (event.target != conversion.target || event.selection != m_clipboard || conversion.incoming.incremental())
        return;
    if (event.property == None) {
        NLog(kModule, nullptr, kNLogLevelDebug, "the clipboard's owner refused %s",
            atomName(conversion.target).c_str());
        finishConversion(false);
        return;
    }
    Atom type = None;
    std::string bytes;
    bool more = false;
    if (!takeProperty(m_window, conversion.property, conversion.incoming.largest(), type, bytes, more)) {
        finishConversion(false);
        return;
    }
    X11IncomingData::Step step = conversion.incoming.answered(uint32_t(type), type == atom("INCR"), std::move(bytes), more);
    if (step == X11IncomingData::Step::Incremental)
        return; // The owner sends the data in pieces, each once the last is taken.
    if (step == X11IncomingData::Step::Failed)
        NLog(kModule, nullptr, kNLogLevelWarn, "the clipboard's data is not taken: %s", conversion.incoming.failure());
    finishConversion(step == X11IncomingData::Step::Done);
}

void X11Clipboard::propertyChanged(const XPropertyEvent& event)
{
    if (event.state != PropertyNewValue || m_conversions.empty())
        return;
    Conversion& conversion = m_conversions.front();
    if (conversion.started && conversion.incoming.incremental() && event.atom == conversion.property)
        conversion.piecePending = true;
}

void X11Clipboard::takePiece()
{
    Conversion& conversion = m_conversions.front();
    conversion.piecePending = false;
    Atom type = None;
    std::string piece;
    bool more = false;
    // Taking it (the property goes) asks the owner for the next.
    if (!takeProperty(m_window, conversion.property, conversion.incoming.largest() - conversion.incoming.data().size(),
            type, piece, more)) {
        finishConversion(false);
        return;
    }
    X11IncomingData::Step step = conversion.incoming.piece(uint32_t(type), std::move(piece), more);
    if (step == X11IncomingData::Step::More)
        return;
    if (step == X11IncomingData::Step::Failed)
        NLog(kModule, nullptr, kNLogLevelWarn, "the clipboard's data is not taken: %s", conversion.incoming.failure());
    finishConversion(step == X11IncomingData::Step::Done);
}

bool X11Clipboard::takeProperty(Window window, Atom property, size_t largest, Atom& type, std::string& bytes,
    bool& more)
{
    bytes.clear();
    more = false;
    X11ErrorTrap trap(m_display);
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // In 32-bit units: `largest` bytes of 8-bit items, `largest` / 4 items
    // of 32 bits (which a target list has).
    long length = long((largest + 3) / 4);
    int status = XGetWindowProperty(m_display, window, property, 0, length, False, AnyPropertyType, &type, &format,
        &items, &after, &data);
    XDeleteProperty(m_display, window, property);
    bool ok = status == Success && !trap.check();
    if (ok) {
        bytes = x11PropertyBytes(format, data, items);
        more = after > 0;
    }
    if (data)
        XFree(data);
    if (!ok)
        NLog(kModule, nullptr, kNLogLevelInfo, "the clipboard's data could not be read");
    return ok;
}

// MARK: Owning the clipboard

void X11Clipboard::take(uint64_t changeCount)
{
    DesktopClipboardTake take(changeCount);
    if (!m_started || !take.current())
        return;
    Time now = serverTime();
    XSetSelectionOwner(m_display, m_clipboard, m_window, now);
    if (XGetSelectionOwner(m_display, m_clipboard) != m_window) {
        NLog(kModule, nullptr, kNLogLevelWarn, "the clipboard could not be taken");
        return;
    }
    // Reads of the owner before are over, and so are the answers and the
    // waiting requests of the host's ownership before.
    ++m_generation;
    m_unanswered.clear();
    dropOldConversions();
    refuseWaiting();
    m_answers.clear();
    ++m_ownership;
    m_published.clear();
    m_publishedFileURLs.clear();
    m_publishedGeneration = 0;
    m_owning = true;
    m_ownedSince = now;
    NLog(kModule, nullptr, kNLogLevelDebug, "the host owns the clipboard");
}

void X11Clipboard::republish()
{
    if (!m_started)
        return;
    if (m_owning) {
        // The new pasteboard holds nothing the host could answer with.
        XSetSelectionOwner(m_display, m_clipboard, None, m_ownedSince);
        m_owning = false;
    }
    ownerChanged(XGetSelectionOwner(m_display, m_clipboard));
}

bool X11Clipboard::readBoard(const X11ClipboardMapping& mapping, std::string& out)
{
    out.clear();
    NSmartPtr<PasteboardClient> board;
    openGeneralBoard(board);
    NSmartPtr<NString> flavor;
    NString::withUTF8String(mapping.flavor.c_str(), flavor);
    uint64_t count = 0;
    if (!board || !flavor || board->itemCount(&count).failed())
        return false;
    bool fileList = mapping.flavor == kX11FileURLFlavor;
    std::vector<std::string> urls;
    for (uint64_t index = 1; index <= count; ++index) {
        uint64_t item = 0;
        if (board->itemIdentifier(index, &item).failed() || !holdsFlavor(board, item, flavor))
            continue;
        NSmartPtr<NData> data;
        if (board->copyItemFlavorData(item, flavor, data).failed() || !data)
            continue;
        if (fileList) {
            urls.push_back(data->byteString());
            continue;
        }
        return X11ClipboardTypes::convert(mapping.flavorForm, mapping.targetForm, data->byteString(), out);
    }
    if (urls.empty())
        return false;
    out = X11ClipboardTypes::uriListOfFileURLs(urls);
    return true;
}

std::vector<std::string> X11Clipboard::boardFlavors()
{
    std::vector<std::string> out;
    NSmartPtr<PasteboardClient> board;
    openGeneralBoard(board);
    uint64_t count = 0;
    if (!board || board->itemCount(&count).failed())
        return out;
    for (uint64_t index = 1; index <= count; ++index) {
        uint64_t item = 0;
        NSmartPtr<NArray> flavors;
        if (board->itemIdentifier(index, &item).failed() || board->copyItemFlavors(item, flavors).failed() || !flavors)
            continue;
        for (uint64_t i = 0; i < flavors->count(); ++i) {
            NString* flavor = NCast<NString>(flavors->objectAtIndexNoRetain(i));
            std::string name = flavor ? flavor->stdString() : std::string();
            if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end())
                out.push_back(name);
        }
    }
    return out;
}

void X11Clipboard::selectionRequested(const XSelectionRequestEvent& event)
{
    // Clients of old name no property: the target is the property then.
    Atom property = event.property == None ? event.target : event.property;
    bool current = event.time == CurrentTime || m_ownedSince == CurrentTime || event.time >= m_ownedSince;
    if (!m_owning || event.selection != m_clipboard || !current) {
        answer(event, None, None, nullptr);
        return;
    }
    if (event.target == atom("TARGETS")) {
        answerTargets(event, property);
        return;
    }
    if (event.target == atom("TIMESTAMP")) {
        std::string stamp;
        for (int b = 0; b < 4; ++b)
            stamp += char((m_ownedSince >> (8 * b)) & 0xFF);
        answer(event, property, XA_INTEGER, std::make_shared<const std::string>(std::move(stamp)));
        return;
    }
    std::string target = atomName(event.target);
    std::vector<X11ClipboardMapping> mappings = X11ClipboardTypes::targetsForFlavors(boardFlavors());
    auto mapping = std::find_if(mappings.begin(), mappings.end(),
        [&](const X11ClipboardMapping& each) { return strcasecmp(each.target.c_str(), target.c_str()) == 0; });
    if (target.empty() || mapping == mappings.end()) {
        answer(event, None, None, nullptr);
        return;
    }
    Request request;
    request.event = event;
    request.event.property = property;
    request.mapping = *mapping;
    // The board's answer is read once for the ownership: later requests
    // share it, and those that come while it is read wait for it.
    auto answered = m_answers.find(mapping->target);
    if (answered != m_answers.end()) {
        answerRequest(request, answered->second);
        return;
    }
    if (m_waitingCount >= kMostWaitingRequests) {
        // Said once while the requests wait: a flood of them is one event.
        if (!m_refusedWaiting)
            NLog(kModule, nullptr, kNLogLevelInfo, "too many requests for the clipboard wait for its data; refused");
        m_refusedWaiting = true;
        answer(event, None, None, nullptr);
        return;
    }
    std::vector<Request>& waiting = m_waiting[{ m_ownership, mapping->target }];
    waiting.push_back(request);
    ++m_waitingCount;
    if (waiting.size() > 1)
        return;
    // The desktop stays alive while the board is read; the answer is given
    // on the X thread, and only while this clipboard is there.
    NSmartPtr<X11Desktop> desktop(m_desktop);
    X11Clipboard* clipboard = this;
    uint64_t ownership = m_ownership;
    X11ClipboardMapping wanted = *mapping;
    m_reader->add([desktop, clipboard, ownership, wanted] {
        std::string data;
        std::shared_ptr<const std::string> shared;
        if (readBoard(wanted, data))
            shared = std::make_shared<const std::string>(std::move(data));
        desktop->perform(
            [clipboard, ownership, wanted, shared] { clipboard->boardRead(ownership, wanted.target, shared); });
    });
}

void X11Clipboard::boardRead(uint64_t ownership, const std::string& target, std::shared_ptr<const std::string> data)
{
    if (!m_started)
        return;
    auto found = m_waiting.find({ ownership, target });
    if (found == m_waiting.end())
        return;
    std::vector<Request> requests = std::move(found->second);
    m_waiting.erase(found);
    m_waitingCount -= std::min(m_waitingCount, requests.size());
    m_refusedWaiting = m_refusedWaiting && m_waitingCount > 0;
    if (data && ownership == m_ownership)
        m_answers[target] = data;
    for (const Request& request : requests)
        answerRequest(request, data);
}

void X11Clipboard::refuseWaiting()
{
    auto waiting = std::move(m_waiting);
    m_waiting.clear();
    m_waitingCount = 0;
    m_refusedWaiting = false;
    for (auto& [key, requests] : waiting) {
        for (const Request& request : requests)
            answer(request.event, None, None, nullptr);
    }
}

void X11Clipboard::answerRequest(const Request& request, std::shared_ptr<const std::string> data)
{
    if (!m_started)
        return;
    if (!data) {
        answer(request.event, None, None, nullptr);
        return;
    }
    // TEXT is answered in UTF-8, every other target as itself.
    Atom type = request.mapping.target == "TEXT" ? atom("UTF8_STRING") : request.event.target;
    answer(request.event, request.event.property, type, std::move(data));
}

void X11Clipboard::answerTargets(const XSelectionRequestEvent& event, Atom property)
{
    std::vector<unsigned long> atoms { atom("TARGETS"), atom("TIMESTAMP") };
    for (const X11ClipboardMapping& mapping : X11ClipboardTypes::targetsForFlavors(boardFlavors())) {
        Atom target = atom(mapping.target.c_str());
        if (std::find(atoms.begin(), atoms.end(), target) == atoms.end())
            atoms.push_back(target);
    }
    X11ErrorTrap trap(m_display);
    XChangeProperty(m_display, event.requestor, property, XA_ATOM, 32, PropModeReplace,
        reinterpret_cast<unsigned char*>(atoms.data()), int(atoms.size()));
    if (trap.check()) {
        NLog(kModule, nullptr, kNLogLevelDebug, "the target list did not reach its program (%s)",
            trap.describe().c_str());
        return;
    }
    answer(event, property, XA_ATOM, nullptr);
}

void X11Clipboard::answer(const XSelectionRequestEvent& event, Atom property, Atom type,
    std::shared_ptr<const std::string> data)
{
    X11ErrorTrap trap(m_display);
    bool incremental = false;
    if (property != None && data && data->size() > kIncrementalChunk) {
        // A new request in the property of a transfer under way ends that.
        for (size_t i = m_outgoing.size(); i-- > 0;) {
            if (m_outgoing[i].requestor == event.requestor && m_outgoing[i].property == property)
                endTransfer(i);
        }
        size_t theirs = size_t(std::count_if(m_outgoing.begin(), m_outgoing.end(),
            [&](const Outgoing& transfer) { return transfer.requestor == event.requestor; }));
        if (theirs >= kTransfersPerRequestor || m_outgoing.size() >= kMostTransfers) {
            if (m_lastRefused != event.requestor) {
                NLog(kModule, nullptr, kNLogLevelInfo,
                    "a program asks for more of the clipboard than is sent at once (%zu transfers, %zu its own); "
                    "refused",
                    m_outgoing.size(), theirs);
            }
            m_lastRefused = event.requestor;
            property = None;
        } else {
            incremental = true;
        }
    }
    if (property != None && data) {
        if (incremental) {
            // The requestor deletes the property to ask for each chunk.
            XSelectInput(m_display, event.requestor, PropertyChangeMask);
            long size = long(data->size());
            XChangeProperty(m_display, event.requestor, property, atom("INCR"), 32, PropModeReplace,
                reinterpret_cast<unsigned char*>(&size), 1);
        } else {
            XChangeProperty(m_display, event.requestor, property, type, 8, PropModeReplace,
                reinterpret_cast<const unsigned char*>(data->data()), int(data->size()));
        }
    }
    XSelectionEvent notify {};
    notify.type = SelectionNotify;
    notify.send_event = True;
    notify.display = m_display;
    notify.requestor = event.requestor;
    notify.selection = event.selection;
    notify.target = event.target;
    notify.property = property;
    notify.time = event.time;
    XSendEvent(m_display, event.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
    if (trap.check()) {
        NLog(kModule, nullptr, kNLogLevelDebug, "a clipboard answer did not reach its program (%s)",
            trap.describe().c_str());
        return;
    }
    if (incremental) {
        Outgoing transfer;
        transfer.requestor = event.requestor;
        transfer.property = property;
        transfer.type = type;
        transfer.data = std::move(data);
        transfer.deadline = x11Now() + promiseTimeout();
        m_outgoing.push_back(std::move(transfer));
    }
}

void X11Clipboard::sendChunk(Outgoing& transfer)
{
    size_t size = std::min(kIncrementalChunk, transfer.data->size() - transfer.offset);
    X11ErrorTrap trap(m_display);
    XChangeProperty(m_display, transfer.requestor, transfer.property, transfer.type, 8, PropModeReplace,
        reinterpret_cast<const unsigned char*>(transfer.data->data() + transfer.offset), int(size));
    transfer.offset += size;
    // The empty chunk ends the transfer.
    transfer.finished = size == 0;
    transfer.deadline = x11Now() + promiseTimeout();
    if (trap.check()) {
        NLog(kModule, nullptr, kNLogLevelDebug, "a program went while it took the clipboard's data");
        transfer.finished = true;
        transfer.deadline = 0;
    }
}

void X11Clipboard::endTransfer(size_t index)
{
    Window requestor = m_outgoing[index].requestor;
    m_outgoing.erase(m_outgoing.begin() + long(index));
    bool others = std::any_of(m_outgoing.begin(), m_outgoing.end(),
        [requestor](const Outgoing& transfer) { return transfer.requestor == requestor; });
    if (others)
        return;
    X11ErrorTrap trap(m_display);
    XSelectInput(m_display, requestor, NoEventMask);
    (void)trap.check();
}

void X11Clipboard::dropRequestor(Window requestor)
{
    for (size_t i = m_outgoing.size(); i-- > 0;) {
        if (i < m_outgoing.size() && m_outgoing[i].requestor == requestor)
            endTransfer(i);
    }
}

} // namespace vmac
