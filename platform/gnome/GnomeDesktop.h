#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/object/NResult.h"
#include "platform/machine/Desktop.h"
#include "platform/machine/DesktopClipboardTake.h"
#include "platform/machine/DesktopInputPlayer.h"
#include "platform/x11/X11ClipboardTypes.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSettings GSettings;
typedef struct _GSource GSource;
typedef struct _GVariant GVariant;

namespace vmac {

class ClipboardBoardReader;
class Event;
class GnomeCapture;
class GnomeIdleInhibitor;
class GnomeSeat;

// The screen of a GNOME session on Wayland, shared as the machine's desktop
// (see Desktop) through mutter's own interfaces on the session bus: the
// monitors, their places, modes and the primary one from DisplayConfig; a
// RemoteDesktop session with a ScreenCast session bound to it, which records
// every monitor (the pointer as metadata) into a PipeWire stream that
// GnomeCapture reads, open only while a viewer needs the screen, input or the
// clipboard, a paste of the host's data is under way, or the person's own
// copy is the host's on the clipboard (a shell shows its screen-sharing
// indicator meanwhile; mutter does not end at SIGTERM while a session with
// a screen cast is open, which would hold up the person's logout: the
// session for the person's own copy has none); injected input through the
// RemoteDesktop session
// (pointer moves in the monitor stream's coordinates, buttons, the wheel in
// clicks, keys by keysym); while the machine keeps the display awake, an
// idle inhibitor of the session manager (GnomeIdleInhibitor; one that
// cannot be held is told to the person, DesktopIdleNotice.h), and a
// declared user activity as input of the remote-desktop session.
//
// One thread ("GNOME") owns the bus connection and runs a GLib main loop of
// its own: the Desktop calls hand it their work. The displays as last read
// are kept apart for readers on any thread.
class GnomeDesktop : public Desktop, private DesktopInputPlayer {
    N_CLASS_NAMED(GnomeDesktop, "vmac::GnomeDesktop", Desktop)
public:
    // Whether the session bus at `address` (null: the session's own)
    // offers mutter's RemoteDesktop; when not, `reason` says what is
    // missing.
    static bool offered(const char* address, std::string& reason);
    // Connects to the session bus (null: DBUS_SESSION_BUS_ADDRESS) and
    // starts the session; on a failure `out` stays null and `reason` says
    // why (no bus, no mutter, no PipeWire, ...).
    static NResult open(const char* address, NSmartPtr<GnomeDesktop>& out, std::string& reason);
    ~GnomeDesktop() override;

    const char* kind() const override { return "gnome"; }
    std::string name() const override { return "GNOME (Wayland)"; }

    void copyDisplays(DesktopDisplays& out) override;
    int32_t applyModes(const std::vector<DesktopModeChange>& changes) override;
    void watchFramebuffer(uint32_t display, Framebuffer* framebuffer, bool watching) override;
    void postEvent(Event* event) override;
    // The RemoteDesktop clipboard, as the X back end's: the same types,
    // the same bound on a transfer, the pasteboard's promise timeout.
    bool sharesClipboard() const override { return true; }
    void watchClipboard(bool watching) override;
    void takeClipboard(uint64_t changeCount) override;
    void clipboardFlavorAdded(uint64_t changeCount) override;
    NResult copyClipboardData(uint64_t generation, const std::string& type, double seconds,
        NSmartPtr<NData>& out) override;
    // Whether the clipboard took the board that the clear of `changeCount`
    // made, asked once its writer has put the flavours, within `seconds`:
    // kNResultOK (also when a later change went past it), or
    // kPasteboardNotOwner when mutter did not take it.
    NResult clipboardTaken(uint64_t changeCount, double seconds) override;
    void servicesReplaced() override;
    void keepDisplayAwake(bool awake) override;
    void wakeDisplay() override;
    void copyOpeningNotes(std::vector<DesktopNote>& out) override;

    // How long a remote-desktop session stays open after its last use
    // (input, a clipboard read, the end of a watch of the screen) when
    // nothing else holds it.
    static constexpr double kSessionLinger = 10.0;
    // Once nothing but pastes of the host's data holds the session (every
    // viewer has left, and the linger has passed), a paste whose program
    // has taken nothing for this long ends, so that the session closes:
    // mutter does not end at SIGTERM while it is open. A paste that takes
    // bytes goes on.
    static constexpr double kUnheldSilentPaste = 60.0;
    // The most input held while the session's seat is prepared; more is
    // played at once.
    static constexpr size_t kMostHeldInput = 4096;
    // The longest a take of a board whose writer has put no flavour yet
    // waits for its first flavour (or the writer's check) before it is made
    // with what the board holds.
    static constexpr double kHeldTakeWait = 1.0;
    // How long after the host's take mutter may still put back the copy of
    // an owner that quit (the clipboard emptied just before the take): an
    // owner it tells within this, of a take that followed such a clear, is
    // that putting back, and the host takes the clipboard again, once.
    static constexpr double kOwnerRestoreWindow = 0.5;

    // Ends the remote-desktop session (keys and buttons still held are
    // released first) and the thread. Idempotent.
    void stop();

    // Called once, on the desktop's thread, when mutter or the session's
    // PipeWire went away: nothing is shared any more. Set before open
    // returns is not possible; set right after.
    void setLostHandler(std::function<void()> handler);
    bool lost();

    // Frames taken and pixels written by the capture (tests, the idle
    // check); waits for everything queued to be sent (tests).
    uint64_t framesTakenForTesting();
    uint64_t pixelsWrittenForTesting();
    void syncForTesting();
    // Whether the session manager holds the desktop's idle inhibitor now
    // (tests).
    bool inhibitsIdleForTesting();
    // Transfers to mutter waiting for the board or under way (tests).
    size_t clipboardTransfersForTesting();
    // Whether the remote-desktop session is open now (tests).
    bool sessionOpenForTesting();
    // Sets kSessionLinger for this desktop (tests).
    void setSessionLingerForTesting(double seconds);
    // Sets kUnheldSilentPaste for this desktop (tests).
    void setUnheldSilentPasteForTesting(double seconds);
    // Sets how long a session's opening waits for its seat, from the next
    // opening on (tests).
    void setSeatWaitForTesting(double seconds);
    // Sets how long the programs are given to bind a session's new devices
    // once the seat has shown them, from the next opening on (tests).
    void setSeatSettleForTesting(double seconds);
    // Sets kOwnerRestoreWindow for this desktop (tests).
    void setOwnerRestoreWindowForTesting(double seconds);

    // For the thread's callbacks.
    void perform(std::function<void()> work);
    bool performAndWait(std::function<void()> work, double seconds = 5.0);
    void streamAdded(const std::string& streamPath, uint32_t node);
    void monitorsChanged();
    void sessionEnded(const char* why);
    void selectionOwnerChanged(GVariant* options);
    void selectionTransfer(const std::string& mimeType, uint32_t serial);
    // A clipboard pipe is ready, or its deadline has come.
    void transferReady(uint32_t serial);
    void incomingReady();

private:
    struct Monitor {
        uint32_t id = 0;
        std::string connector;
        NIntRect rect {};
        // Mode ids as mutter names them, by our numbering (1, 2, ...).
        std::map<int32_t, std::string> modes;
        int32_t currentMode = 0;
        double scale = 1;
        uint32_t transform = 0;
        bool primary = false;
        std::string streamPath;
    };

    GnomeDesktop();
    NResult start(const char* address, std::string& reason);
    void run();
    // GetCurrentState into m_monitors and the published displays; true
    // when something changed.
    bool readDisplays();
    // Opens the remote-desktop session, with the screen cast bound to it
    // when `cast` (mutter does not end at SIGTERM while a screen cast is
    // open; it does with a session that has none).
    bool startSession(std::string& reason, bool cast);
    bool startRemoteDesktop(std::string& reason);
    // Makes the session's keyboard and pointer on a seat that has none;
    // the viewer's input is held until the seat shows them (see
    // GnomeSeat), while the thread's other work goes on.
    void prepareSeat();
    // The seat told something, or the preparation's time came.
    void seatReadable();
    void seatProgress();
    // The preparation is over (`why`: what failed, or empty): the input
    // held meanwhile is played, in its order.
    void seatPrepared(const std::string& why);
    void armSeatTimer(double seconds);
    void dropSeat();
    // Opens the remote-desktop session when it is not open, for `whom` (as
    // the log says): false when it cannot be (logged once per failure). A
    // use by input or the clipboard keeps it open kSessionLinger seconds
    // more (`linger`). A session opened without the screen cast (`cast`
    // false) is opened again with it for a use that needs it.
    bool useSession(bool linger, const char* whom = "a viewer", bool cast = true);
    // Closes the session when nothing holds it and its linger has passed;
    // else looks again when the linger ends.
    void closeSessionWhenUnused();
    // Runs the thread's loop until mutter has named the PipeWire stream of
    // every monitor recorded (PipeWireStreamAdded comes after Start), so
    // that a display watched as soon as the desktop is open has its
    // stream.
    void waitForStreams();
    void stopSessionOnThread();
    // The method call on the desktop's thread, without waiting for its
    // answer (input keeps its order on the one connection).
    void send(const std::string& path, const char* interface, const char* method, GVariant* parameters);
    GVariant* call(const char* destination, const std::string& path, const char* interface, const char* method,
        GVariant* parameters, const char* replyType, std::string& error);
    const Monitor* monitorAt(double x, double y, NIntPoint& clamped) const;
    void pointerTo(double x, double y) override { move(x, y); }
    void pointerButton(int64_t number, bool down) override;
    void wheelClicks(int64_t vertical, int64_t horizontal) override;
    void playKey(uint16_t keyCode, bool down) override;
    void playText(const std::u16string& text) override;
    void key(uint32_t keysym, bool down);
    // Reads the session's keyboard layout (GNOME's current input source,
    // else the "us" mutter starts with) into m_typeable.
    void readKeyboardLayout();
    // Reads it again whenever the person switches input source (GNOME
    // Shell puts the source switched to first in mru-sources) or changes
    // the sources or their options: mutter then types with that layout.
    void watchKeyboardLayout();
    void unwatchKeyboardLayout();
    void button(int32_t code, bool down);
    void move(double x, double y);
    void releaseAll();
    void enableClipboard();
    // A pipe end mutter gives for `method` (SelectionRead, SelectionWrite);
    // -1 with `error` when it refuses.
    int clipboardPipe(const char* method, GVariant* parameters, std::string& error);
    void publishClipboard();
    // Offers the board's types through SetSelection when they are not the
    // ones offered already (or `always`); false when mutter refused.
    bool offerBoard(bool always);
    // Transfers to mutter and reads of another owner (GnomeClipboard.cpp).
    struct ClipboardOutgoing;
    struct ClipboardIncoming;
    void boardRead(uint64_t ownership, const std::string& target, std::shared_ptr<const std::string> data);
    void startTransfer(uint32_t serial, std::shared_ptr<const std::string> data);
    void endTransfer(uint32_t serial, bool ok);
    void ownerListRead(uint64_t generation, std::vector<X11ClipboardMapping> mappings, bool listed,
        const std::string& list);
    void endIncoming();
    size_t transfersUnderWay() const;
    // With no transfer left, the next refusal or transfer given up is a
    // new flood's (said in the log again).
    void floodMayBeOver();
    // Ends the transfer whose program has taken nothing for the longest
    // (what mutter's pipe holds counts as taken), for a new paste; false
    // when none is under way (all wait for the board).
    bool giveUpSilentTransfer();
    // Counts what mutter took from the transfer's pipe since the host
    // last wrote as progress now.
    void notePipeProgress(ClipboardOutgoing& transfer, int64_t now);
    // Nothing but transfers holds the session: ends those whose program
    // has taken nothing for m_unheldSilentPaste, and looks again when the
    // next one may have.
    void endUnheldSilentTransfers();
    void stopSilentPasteTimer();
    // The host no longer owns the clipboard: its own copy holds the
    // session no more.
    void releaseOwnCopy();
    // Looks whether the session can close once the work under way (a
    // signal being told) is over.
    void queueCloseCheck();
    // Ends the transfers (their pipes closed first, mutter told) and the
    // reads under way; the board's reader is let go.
    void endClipboardTransfers();
    // The take of the board that the clear of `changeCount` made, once it
    // holds its flavours (takeClipboard).
    void takeBoard(uint64_t changeCount);
    // Makes the held take of `changeCount`, if it is the one held; and lets
    // a held take go.
    void completeHeldTake(uint64_t changeCount);
    void dropHeldTake();

    std::thread m_thread;
    std::thread::id m_threadId;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;

    std::mutex m_mutex;
    bool m_running = false;
    bool m_lost = false;
    DesktopDisplays m_displays;
    std::function<void()> m_lostHandler;

    // The thread's own.
    GDBusConnection* m_connection = nullptr;
    std::vector<unsigned> m_subscriptions;
    unsigned m_nameWatch = 0;
    std::vector<Monitor> m_monitors;
    std::map<std::string, uint32_t> m_idsByConnector;
    uint32_t m_serial = 0;
    std::string m_remotePath;
    std::string m_castPath;
    bool m_sessionStarted = false;
    // Whether the open session records the screen.
    bool m_sessionCast = false;
    size_t m_streamsAdded = 0;
    // The subscriptions of the desktop itself come first in m_subscriptions;
    // those from here on belong to the remote-desktop session.
    size_t m_desktopSubscriptions = 0;
    // Where the streams' PipeWireStreamAdded is told while the session's
    // start waits for it, so that the viewers' work queued on the thread
    // meanwhile keeps its order.
    GMainContext* m_streamContext = nullptr;
    // What holds the session open: the displays watched, the viewers that
    // watch the clipboard, the host's own copy while the host owns the
    // clipboard, and until when a use by input or the clipboard.
    std::vector<uint32_t> m_watchedDisplays;
    int m_clipboardWatchers = 0;
    bool m_ownCopyHolds = false;
    double m_lingerUntil = 0;
    double m_linger = kSessionLinger;
    double m_unheldSilentPaste = kUnheldSilentPaste;
    GSource* m_silentPasteTimer = nullptr;
    double m_seatWait;
    double m_seatSettle;
    bool m_closeCheckQueued = false;
    std::string m_sessionFailure;
    std::string m_seatFailure;
    // The seat, read as it tells from the first session on; its watch.
    std::unique_ptr<GnomeSeat> m_seat;
    GSource* m_seatWatch = nullptr;
    // The session's preparation of the seat: under way (the viewer's input
    // held, at most kMostHeldInput events, until it ends), whether the
    // devices were asked for and shown, and its timer (its time limit,
    // then the programs' moment to bind the devices shown).
    bool m_seatPreparing = false;
    bool m_seatAsked = false;
    bool m_seatShown = false;
    GSource* m_seatTimer = nullptr;
    std::deque<NSmartPtr<Event>> m_heldInput;
    // The devices the open session made on a seat that lacked them, and
    // those of a closed session that the seat has not shown gone yet: they
    // count as missing until it has.
    uint32_t m_seatMade = 0;
    uint32_t m_seatGoneAwaited = 0;
    std::vector<DesktopNote> m_openingNotes;
    std::unique_ptr<GnomeCapture> m_capture;
    std::unique_ptr<GnomeIdleInhibitor> m_idleInhibitor;
    NIntPoint m_position { -1, -1 };
    bool m_moved = false;
    std::map<uint16_t, uint32_t> m_keysDown;
    // The keysyms mutter can type on the session's layout (those on a key
    // alone, with Shift or with AltGr), the layout's name, and the
    // characters already said in the log to have been dropped.
    std::vector<uint32_t> m_typeable;
    std::string m_layout;
    GSettings* m_inputSources = nullptr;
    std::vector<uint32_t> m_toldDropped;
    std::vector<int32_t> m_buttonsDown;
    // The clipboard: owners counted as the pasteboard reads them, what the
    // current owner of another program offers (flavour and MIME type),
    // what the host offers while it owns the clipboard; the board's
    // answers for the current take (one read a target, shared by its
    // transfers), the transfers waiting for one (by take and target) and
    // those under way (by mutter's serial), the thread that reads the
    // board, and the read of a new owner's file list.
    uint64_t m_clipboardGeneration = 0;
    std::vector<std::string> m_ownerMimeTypes;
    std::vector<X11ClipboardMapping> m_published;
    std::vector<std::string> m_publishedFileURLs;
    std::vector<X11ClipboardMapping> m_offered;
    bool m_owning = false;
    // The host's own takes whose announcement (SelectionOwnerChanged with
    // session-is-owner) has not come yet: an owner told before it was told
    // before mutter took the host's selection, and is past.
    int m_ownAnnouncementsAwaited = 0;
    // When another owner's announcement last emptied the clipboard (0: the
    // last one named types), and until when an owner told after the
    // host's take is mutter putting back the quitting owner's copy (0:
    // none is awaited).
    double m_clipboardClearedAt = 0;
    double m_ownerRestoreUntil = 0;
    double m_ownerRestoreWindow = kOwnerRestoreWindow;
    // The last take of the board (the change count of its clear) and
    // whether mutter took its types.
    uint64_t m_takenChangeCount = 0;
    bool m_takeReached = false;
    // A take asked before the board's writer put a flavour: mutter takes
    // no empty offer, and a take made empty would let an owner's news that
    // comes meanwhile (mutter putting back a quitting program's copy) go
    // past the viewer's copy. While it is held, the machine's copy counts
    // as newer than the desktop's news.
    std::unique_ptr<DesktopClipboardTake> m_heldTake;
    uint64_t m_heldTakeChangeCount = 0;
    GSource* m_heldTakeTimer = nullptr;
    std::map<std::string, std::shared_ptr<const std::string>> m_answers;
    std::map<std::pair<uint64_t, std::string>, std::vector<uint32_t>> m_waitingTransfers;
    std::map<uint32_t, std::shared_ptr<ClipboardOutgoing>> m_outgoing;
    bool m_refusedTransfers = false;
    bool m_gaveUpTransfers = false;
    std::shared_ptr<ClipboardBoardReader> m_boardReader;
    std::shared_ptr<ClipboardIncoming> m_incoming;
};

} // namespace vmac
