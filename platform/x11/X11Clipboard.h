#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "ZuShared/object/NObject.h"
#include "platform/x11/X11ClipboardTransfer.h"
#include "platform/x11/X11ClipboardTypes.h"

class NData;

namespace vmac {

class ClipboardBoardReader;
class X11Desktop;

// A read of the clipboard another program owns, answered on the X thread
// and waited for on the reader's.
class X11ClipboardReply {
public:
    void finish(bool ok, std::string data);
    // False when nothing came within `seconds` or the owner refused.
    bool wait(double seconds, std::string& data);

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    bool m_ok = false;
    std::string m_data;
};

// The CLIPBOARD selection of the X display as the general pasteboard
// (Desktop::sharesClipboard).
//
// Another program takes the selection (XFixes tells): the board is that
// program's from then on (empty until it lists its targets, so that no
// read is answered for the program before), its targets are read, with the
// file list when it offers one, and the pasteboard's general board gets
// the flavours they map to (X11ClipboardTypes); a flavour's data is
// converted from its target when somebody reads it. Conversions go one at
// a time, each with one deadline for the whole of it counted from its
// start (the pasteboard's promise timeout), ended earlier only when its
// reader stops waiting; those of an owner that lost the selection fail at
// once. A target the owner left unanswered for a whole deadline is not
// asked of that copy again for as long once more (the reads of it fail at
// once meanwhile), then asked anew. An INCR piece is taken once per pass of
// the X thread's loop, so that an owner that sends tiny pieces never holds
// up what else the thread does. A program of the machine clears the board:
// the host takes the selection and answers the display's programs from the
// board (TARGETS, TIMESTAMP and the mapped targets), until another program
// takes it (SelectionClear). Data reads that may wait (a promise the
// viewer keeps) run on a thread of their own ("X11 clipboard"): one read a
// target and ownership, whose answer every request for it shares; the
// answer goes out on the X thread. Transfers larger than kIncrementalChunk
// go through INCR both ways; outgoing ones share the answer's bytes, are
// bounded per program and in all, and a program that takes nothing within
// the pasteboard's promise timeout loses all of its transfers.
//
// Lives on the X thread, except the reader thread's own state.
class X11Clipboard {
public:
    // The bytes of one INCR chunk, and the size from which a transfer goes
    // through INCR.
    static constexpr size_t kIncrementalChunk = 256 * 1024;
    // The most a transfer carries either way (the clipboard channel's
    // largest message).
    static constexpr size_t kLargestTransfer = 16 * 1024 * 1024;

    X11Clipboard(Display* display, X11Desktop* desktop);
    ~X11Clipboard();

    // The flavours the general pasteboard holds now, and the data another
    // program asked for, read from the board in the target's form (a
    // promised flavour waits for its keeper; false when the board does not
    // give it). Any thread; the GNOME desktop's clipboard reads the board
    // the same way.
    static std::vector<std::string> boardFlavors();
    static bool readBoard(const X11ClipboardMapping& mapping, std::string& out);

    void start();
    bool takeEvent(XEvent& event);
    double deadline() const;
    void runDue(double now);
    // Gives the selection up, fails the reads and transfers under way and
    // lets the reader thread go (a read it waits for ends on its own). A
    // lost connection (`connected` false) is not used any more.
    void stop(bool connected);

    // A program of the machine cleared the board (its change count).
    void take(uint64_t changeCount);
    // Reads `flavor` of the owner of `generation` into `reply`: the owner
    // gets `seconds` from when the conversion starts (conversions go one at
    // a time), but nothing goes on after `giveUpAt` (x11Now), when the
    // reader stops waiting.
    void read(uint64_t generation, const std::string& flavor, double seconds, double giveUpAt,
        std::shared_ptr<X11ClipboardReply> reply);
    // Tells a new pasteboard what the clipboard holds (a scenario load).
    void republish();

    // How many INCR transfers the host sends now (tests).
    size_t transfersForTesting() const { return m_outgoing.size(); }

private:
    // A conversion this client asked of the selection's owner.
    struct Conversion {
        uint64_t generation = 0;
        Atom target = None;
        Atom property = None;
        // The owner's time for it, counted from its start, and when whoever
        // asked stops waiting (infinity for the clipboard's own reads).
        double seconds = 0;
        double giveUpAt = 0;
        // Set at its start: the earlier of the two ends.
        double startedAt = 0;
        double deadline = 0;
        bool started = false;
        // An INCR piece is there, to be taken on the loop's next pass.
        bool piecePending = false;
        X11IncomingData incoming { kLargestTransfer, false };
        std::function<void(bool ok, std::string& data, Atom type)> done;
    };
    // An answer to another program sent in chunks; the bytes are shared
    // with the other transfers of the same answer.
    struct Outgoing {
        Window requestor = None;
        Atom property = None;
        Atom type = None;
        std::shared_ptr<const std::string> data;
        size_t offset = 0;
        bool finished = false;
        // The requestor took the announcement or a chunk.
        bool taken = false;
        double deadline = 0;
    };
    // A request of another program, waiting for the board's data.
    struct Request {
        XSelectionRequestEvent event {};
        X11ClipboardMapping mapping;
    };

    Atom atom(const char* name);
    std::string atomName(Atom atom);
    Time serverTime();
    double promiseTimeout();

    // Reading from another owner.
    void ownerChanged(Window owner);
    void targetsRead(uint64_t generation, bool ok, const std::string& data, Atom type);
    std::vector<std::string> atomNames(const std::vector<uint32_t>& atoms);
    void publish(uint64_t generation, std::vector<X11ClipboardMapping> mappings, std::vector<std::string> fileURLs);
    // `largest` bytes at most; a target list (`mayBeCut`) is cut there.
    void convert(uint64_t generation, Atom target, double seconds, double giveUpAt, size_t largest, bool mayBeCut,
        std::function<void(bool, std::string&, Atom)> done);
    void startNextConversion();
    void finishConversion(bool ok);
    // The owner did not give `target` within the whole deadline: the reads
    // of it that wait behind fail now, and so do the later ones of the
    // same owner for a while (kUnansweredFor).
    void giveUpTarget(uint64_t generation, Atom target);
    // The conversion at the front reached its deadline.
    void conversionTimedOut(double now);
    // Fails the conversions asked for an owner before the current one.
    void dropOldConversions();
    void takePiece();
    void selectionNotified(const XSelectionEvent& event);
    void propertyChanged(const XPropertyEvent& event);
    // Reads (and deletes) a property of the window, `largest` bytes at
    // most (`more` tells that it held more); false when it cannot be read.
    bool takeProperty(Window window, Atom property, size_t largest, Atom& type, std::string& bytes, bool& more);

    // Answering other programs.
    void selectionRequested(const XSelectionRequestEvent& event);
    void answerTargets(const XSelectionRequestEvent& event, Atom property);
    void answer(const XSelectionRequestEvent& event, Atom property, Atom type,
        std::shared_ptr<const std::string> data);
    void answerRequest(const Request& request, std::shared_ptr<const std::string> data);
    // The board's answer for `target` (null: none), read for the ownership.
    void boardRead(uint64_t ownership, const std::string& target, std::shared_ptr<const std::string> data);
    void refuseWaiting();
    void sendChunk(Outgoing& transfer);
    void endTransfer(size_t index);
    void dropRequestor(Window requestor);

    Display* m_display;
    X11Desktop* m_desktop;
    Window m_root;
    Window m_window = None;
    bool m_started = false;
    bool m_fixes = false;
    int m_fixesEventBase = 0;
    Atom m_clipboard = None;

    // The owner the board shows: its generation and what was published.
    uint64_t m_generation = 0;
    uint64_t m_publishedGeneration = 0;
    std::vector<X11ClipboardMapping> m_published;
    std::vector<std::string> m_publishedFileURLs;
    // The targets the owner of m_generation left unanswered for a whole
    // deadline, with when: asked again only a promise timeout later.
    std::map<Atom, double> m_unanswered;

    // This client's ownership.
    bool m_owning = false;
    Time m_ownedSince = CurrentTime;
    // Counts the host's takes; the board's answers of the current one, by
    // target, and the requests that wait for one, by take and target.
    uint64_t m_ownership = 0;
    std::map<std::string, std::shared_ptr<const std::string>> m_answers;
    std::map<std::pair<uint64_t, std::string>, std::vector<Request>> m_waiting;
    size_t m_waitingCount = 0;
    bool m_refusedWaiting = false;
    Window m_lastRefused = None;

    std::deque<Conversion> m_conversions; // the front one is under way
    uint32_t m_nextProperty = 0;
    std::vector<Outgoing> m_outgoing;
    std::shared_ptr<ClipboardBoardReader> m_reader;
};

} // namespace vmac
