// The GNOME desktop's clipboard: mutter's RemoteDesktop clipboard (see
// GnomeDesktop), with the X back end's types and bounds.
//
// Every pipe end mutter gives is used without blocking on the GNOME
// thread, which also plays the viewer's input: a new owner's file list is
// read as it comes (with the pasteboard's promise timeout as its
// deadline), the board's data is written as mutter takes it, so that a
// program that asks for a paste and never reads it costs no thread and
// holds up neither the input nor the end. A paste is never cut for being
// slow or for pausing: it ends when it is whole, when its program goes
// (mutter closes the pipe), when a new paste finds every transfer taken
// and it is the one that has taken nothing for the longest, or, once no
// viewer is left to hold the session, when it has taken nothing for a
// minute (GnomeDesktop::kUnheldSilentPaste). The board
// itself is read on a thread of its own ("GNOME clipboard"): a promised
// flavour may wait for the viewer.

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ZuShared/collections/NData.h"
#include "ZuShared/system/NLog.h"
#include "platform/gnome/GnomeDesktop.h"
#include "platform/machine/ClipboardBoardReader.h"
#include "platform/machine/DesktopClipboardTake.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Threads.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/x11/X11Clipboard.h"

#define kModule "vmac.GnomeClipboard"

namespace vmac {

namespace {

constexpr char kClipboardSession[] = "org.gnome.Mutter.RemoteDesktop.Session";
// Transfers to mutter waiting for the board's data or under way, at most.
// Mutter names no program that asks (every transfer is its own), so the
// bound is one for them all: a pipe each, and no thread. A new paste beyond
// it takes the place of the transfer whose program has taken nothing for
// the longest; it is refused only when every transfer still waits for the
// board. Far more than people paste at once, so that pastes that pause
// (a pager waiting for its reader) are not cut for a new one.
constexpr size_t kMostTransfers = 64;
// The most written into or read from a pipe at a time.
constexpr size_t kPipeChunk = 65536;

double clipboardNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads `fd` to its end within `seconds`, at most X11Clipboard's largest
// transfer; false on a timeout, an error or more than that.
bool readPipe(int fd, double seconds, std::string& out)
{
    out.clear();
    double deadline = clipboardNow() + seconds;
    char buffer[65536];
    for (;;) {
        double left = deadline - clipboardNow();
        if (left <= 0)
            return false;
        pollfd readable { fd, POLLIN, 0 };
        int ready = poll(&readable, 1, int(left * 1000) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (out.size() + size_t(got) > X11Clipboard::kLargestTransfer)
            return false;
        out.append(buffer, size_t(got));
    }
}

// The bytes a pipe holds, not read yet (its writing end's count too).
int pipeHolds(int fd)
{
    int held = 0;
    return ioctl(fd, FIONREAD, &held) == 0 ? held : 0;
}

double clipboardPromiseTimeout()
{
    NSmartPtr<Pasteboard> pasteboard;
    Pasteboard::current(pasteboard);
    return pasteboard ? pasteboard->promiseTimeout() : 30;
}

// A deadline `seconds` from now, on GLib's monotonic clock (microseconds).
gint64 clipboardDeadline(double seconds)
{
    return g_get_monotonic_time() + gint64(seconds * 1e6);
}

bool setNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// What a pipe's watch calls on the GNOME thread: the pipe is ready, or its
// deadline (the source's ready time, when it has one) has come.
struct PipeWatch {
    GnomeDesktop* desktop = nullptr;
    uint32_t serial = 0;
    bool incoming = false;
};

} // namespace


// An answer written into mutter's pipe as mutter takes it; the bytes are
// shared with the other transfers of the same answer.
struct GnomeDesktop::ClipboardOutgoing {
    uint32_t serial = 0;
    int fd = -1;
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
    // When the program last took some of the data (GLib's monotonic clock),
    // and what mutter's pipe held then: what the pipe holds counts as
    // taken, so progress is a write, or the pipe holding less.
    gint64 progressed = 0;
    int queued = 0;
    GSource* watch = nullptr;
};

// A new owner's file list, read as it comes.
struct GnomeDesktop::ClipboardIncoming {
    uint64_t generation = 0;
    std::vector<X11ClipboardMapping> mappings;
    int fd = -1;
    std::string data;
    gint64 deadline = 0;
    GSource* watch = nullptr;
};

namespace {

// A watch of `fd` on `context` for `condition`, due at `deadline` at the
// latest (-1: none), that calls the desktop back (transferReady or
// incomingReady).
GSource* watchPipe(GMainContext* context, int fd, GIOCondition condition, gint64 deadline, GnomeDesktop* desktop,
    uint32_t serial, bool incoming)
{
    GSource* source = g_unix_fd_source_new(fd, GIOCondition(condition | G_IO_ERR | G_IO_HUP));
    g_source_set_ready_time(source, deadline);
    auto* watch = new PipeWatch { desktop, serial, incoming };
    g_source_set_callback(
        source,
        G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
            auto* watch = static_cast<PipeWatch*>(data);
            // The call may end the watch (and free `watch`): it keeps the
            // source alive until then.
            GnomeDesktop* desktop = watch->desktop;
            if (watch->incoming)
                desktop->incomingReady();
            else
                desktop->transferReady(watch->serial);
            return G_SOURCE_CONTINUE;
        }),
        watch, [](gpointer data) { delete static_cast<PipeWatch*>(data); });
    g_source_attach(source, context);
    return source;
}

void endWatch(GSource*& watch)
{
    if (!watch)
        return;
    g_source_destroy(watch);
    g_source_unref(watch);
    watch = nullptr;
}

} // namespace

void GnomeDesktop::enableClipboard()
{
    std::string error;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GVariant* reply = call("org.gnome.Mutter.RemoteDesktop", m_remotePath, kClipboardSession, "EnableClipboard",
        g_variant_new("(a{sv})", &options), nullptr, error);
    if (!reply) {
        NLog(kModule, this, kNLogLevelWarn, "the clipboard is not shared: %s", error.c_str());
        return;
    }
    g_variant_unref(reply);
    m_subscriptions.push_back(g_dbus_connection_signal_subscribe(m_connection, nullptr, kClipboardSession,
        "SelectionOwnerChanged", m_remotePath.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             gpointer data) {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{sv})")))
                return;
            GVariant* options = g_variant_get_child_value(parameters, 0);
            static_cast<GnomeDesktop*>(data)->selectionOwnerChanged(options);
            g_variant_unref(options);
        },
        this, nullptr));
    m_subscriptions.push_back(g_dbus_connection_signal_subscribe(m_connection, nullptr, kClipboardSession,
        "SelectionTransfer", m_remotePath.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             gpointer data) {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(su)")))
                return;
            const gchar* mimeType = nullptr;
            guint32 serial = 0;
            g_variant_get(parameters, "(&su)", &mimeType, &serial);
            static_cast<GnomeDesktop*>(data)->selectionTransfer(mimeType, serial);
        },
        this, nullptr));
}

int GnomeDesktop::clipboardPipe(const char* method, GVariant* parameters, std::string& error)
{
    GError* failure = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(m_connection, "org.gnome.Mutter.RemoteDesktop",
        m_remotePath.c_str(), kClipboardSession, method, parameters, G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, &fds, nullptr, &failure);
    if (!reply) {
        error = std::string(method) + ": " + (failure ? failure->message : "no answer");
        g_clear_error(&failure);
        return -1;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = fds && index >= 0 && index < g_unix_fd_list_get_length(fds) ? g_unix_fd_list_get(fds, index, nullptr)
                                                                         : -1;
    if (fds)
        g_object_unref(fds);
    if (fd < 0)
        error = std::string(method) + ": no pipe";
    else
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

void GnomeDesktop::selectionOwnerChanged(GVariant* options)
{
    gboolean ours = FALSE;
    g_variant_lookup(options, "session-is-owner", "b", &ours);
    // Mutter tells a change as it makes it, and the host's take as it
    // takes it, before it answers SetSelection: what it told of another
    // owner before the host's take came in is older than the take, however
    // late the host reads it (a program that quits as the host takes: its
    // clipboard emptied, then its copy put back by mutter, both before the
    // take). Taken for news, it would have the host read its own selection
    // as another program's, and answer mutter's pastes with nothing.
    if (ours) {
        if (m_ownAnnouncementsAwaited > 0)
            --m_ownAnnouncementsAwaited;
        return;
    }
    std::vector<std::string> mimeTypes;
    // Mutter sends the list inside a tuple ("(as)"); a bare list is taken too.
    GVariant* offered = g_variant_lookup_value(options, "mime-types", nullptr);
    if (offered && g_variant_is_of_type(offered, G_VARIANT_TYPE("(as)"))) {
        GVariant* inner = g_variant_get_child_value(offered, 0);
        g_variant_unref(offered);
        offered = inner;
    }
    if (offered && !g_variant_is_of_type(offered, G_VARIANT_TYPE("as"))) {
        g_variant_unref(offered);
        offered = nullptr;
    }
    if (offered) {
        gsize count = 0;
        const gchar** names = g_variant_get_strv(offered, &count);
        for (gsize i = 0; i < count && i < 1024; ++i)
            mimeTypes.push_back(names[i]);
        g_free(names);
        g_variant_unref(offered);
    }
    if (m_ownAnnouncementsAwaited > 0) {
        NLog(kModule, this, kNLogLevelDebug, "an owner told before the host's take: past");
        // The clipboard emptied as the take was made: mutter may yet put
        // the quitting owner's copy back over it (unless it did before the
        // take).
        m_ownerRestoreUntil = mimeTypes.empty() && m_owning ? clipboardNow() + m_ownerRestoreWindow : 0;
        return;
    }
    double now = clipboardNow();
    bool restoring = m_ownerRestoreUntil > 0 && now < m_ownerRestoreUntil;
    m_ownerRestoreUntil = 0;
    m_clipboardClearedAt = mimeTypes.empty() ? now : 0;
    // The owner that emptied the clipboard as it quit was followed by the
    // host's take (a viewer's copy), and mutter then put that owner's copy
    // back: an older copy than the viewer's. The host takes the clipboard
    // again with the viewer's copy, once; a copy a program makes later is
    // the clipboard's.
    if (restoring && m_owning && !mimeTypes.empty() && !m_offered.empty()) {
        NLog(kModule, this, kNLogLevelInfo, "mutter put back the copy of an owner that quit after the host's take: "
            "the host takes the clipboard again with its own");
        if (offerBoard(true))
            return;
    }
    // Reads of the owner before are over, and the board's answers of the
    // host's last take are of no use any more.
    uint64_t generation = ++m_clipboardGeneration;
    m_offered.clear();
    m_owning = false;
    releaseOwnCopy();
    m_answers.clear();
    endIncoming();
    m_ownerMimeTypes = mimeTypes;
    std::vector<X11ClipboardMapping> mappings = X11ClipboardTypes::flavorsForTargets(mimeTypes);
    auto files = std::find_if(mappings.begin(), mappings.end(),
        [](const X11ClipboardMapping& mapping) { return mapping.flavor == kX11FileURLFlavor; });
    if (files == mappings.end()) {
        ownerListRead(generation, std::move(mappings), false, {});
        return;
    }
    // A file list comes with the flavours (each file is an item of its
    // own), read as the owner writes it: an owner that is slow to answer
    // holds up nothing else. Until then the board is this owner's, empty.
    m_published.clear();
    m_publishedFileURLs.clear();
    publishClipboard();
    std::string error;
    int fd = clipboardPipe("SelectionRead", g_variant_new("(s)", files->target.c_str()), error);
    if (fd < 0 || !setNonBlocking(fd)) {
        NLog(kModule, this, kNLogLevelInfo, "the copied file list could not be asked for: %s",
            fd < 0 ? error.c_str() : strerror(errno));
        if (fd >= 0)
            close(fd);
        ownerListRead(generation, std::move(mappings), false, {});
        return;
    }
    NLog(kModule, this, kNLogLevelDebug, "the copied file list is asked of its owner (owner %llu)",
        (unsigned long long)generation);
    auto incoming = std::make_shared<ClipboardIncoming>();
    incoming->generation = generation;
    incoming->mappings = std::move(mappings);
    incoming->fd = fd;
    incoming->deadline = clipboardDeadline(clipboardPromiseTimeout());
    incoming->watch = watchPipe(m_context, fd, G_IO_IN, incoming->deadline, this, 0, true);
    m_incoming = incoming;
}

void GnomeDesktop::incomingReady()
{
    std::shared_ptr<ClipboardIncoming> incoming = m_incoming;
    if (!incoming)
        return;
    char buffer[kPipeChunk];
    for (;;) {
        ssize_t got = read(incoming->fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            break;
        if (got == 0) {
            std::string list = std::move(incoming->data);
            endIncoming();
            ownerListRead(incoming->generation, std::move(incoming->mappings), true, list);
            return;
        }
        const char* why = got < 0 ? strerror(errno) : "larger than the largest transfer";
        if (got > 0 && incoming->data.size() + size_t(got) <= X11Clipboard::kLargestTransfer) {
            incoming->data.append(buffer, size_t(got));
            continue;
        }
        NLog(kModule, this, kNLogLevelInfo, "the copied file list could not be read: %s", why);
        endIncoming();
        ownerListRead(incoming->generation, std::move(incoming->mappings), false, {});
        return;
    }
    if (g_get_monotonic_time() >= incoming->deadline) {
        NLog(kModule, this, kNLogLevelInfo, "the copied file list could not be read: no answer in time");
        endIncoming();
        ownerListRead(incoming->generation, std::move(incoming->mappings), false, {});
    }
}

void GnomeDesktop::endIncoming()
{
    if (!m_incoming)
        return;
    endWatch(m_incoming->watch);
    if (m_incoming->fd >= 0)
        close(m_incoming->fd);
    m_incoming->fd = -1;
    m_incoming = nullptr;
}

void GnomeDesktop::ownerListRead(uint64_t generation, std::vector<X11ClipboardMapping> mappings, bool listed,
    const std::string& list)
{
    if (generation != m_clipboardGeneration)
        return;
    std::vector<std::string> urls;
    if (listed)
        urls = X11ClipboardTypes::fileURLsOfURIList(list);
    if (urls.empty()) {
        mappings.erase(std::remove_if(mappings.begin(), mappings.end(),
                           [](const X11ClipboardMapping& m) { return m.flavor == kX11FileURLFlavor; }),
            mappings.end());
    }
    m_published = std::move(mappings);
    m_publishedFileURLs = std::move(urls);
    publishClipboard();
}

void GnomeDesktop::publishClipboard()
{
    DesktopClipboard contents;
    contents.generation = m_clipboardGeneration;
    for (const X11ClipboardMapping& mapping : m_published) {
        if (std::find(contents.types.begin(), contents.types.end(), mapping.flavor) == contents.types.end())
            contents.types.push_back(mapping.flavor);
    }
    contents.fileURLs = m_publishedFileURLs;
    NLog(kModule, this, kNLogLevelDebug, "the clipboard holds %zu flavours (owner %llu)", contents.types.size(),
        (unsigned long long)m_clipboardGeneration);
    NSmartPtr<Pasteboard> pasteboard;
    Pasteboard::current(pasteboard);
    if (pasteboard)
        (void)pasteboard->desktopClipboardChanged(contents);
}

void GnomeDesktop::servicesReplaced()
{
    perform([this] {
        // The new pasteboard holds nothing the host could answer with: what
        // a program of the session copied last is the board again.
        if (m_offered.empty() && m_clipboardGeneration > 0)
            publishClipboard();
    });
}

NResult GnomeDesktop::copyClipboardData(uint64_t generation, const std::string& type, double seconds,
    NSmartPtr<NData>& out)
{
    out = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running || m_lost || m_threadId == std::this_thread::get_id())
            return NResult { kPasteboardBadFlavor };
    }
    int fd = -1;
    X11ClipboardMapping mapping;
    bool asked = performAndWait([&] {
        auto found = std::find_if(m_published.begin(), m_published.end(),
            [&](const X11ClipboardMapping& each) { return each.flavor == type; });
        if (!m_sessionStarted || generation != m_clipboardGeneration || found == m_published.end())
            return;
        mapping = *found;
        std::string error;
        fd = clipboardPipe("SelectionRead", g_variant_new("(s)", mapping.target.c_str()), error);
        if (fd < 0)
            NLog(kModule, this, kNLogLevelInfo, "the clipboard's data could not be asked for: %s", error.c_str());
    });
    if (!asked || fd < 0)
        return NResult { kPasteboardBadFlavor };
    std::string data;
    bool read = readPipe(fd, seconds, data);
    close(fd);
    std::string converted;
    if (!read || !X11ClipboardTypes::convert(mapping.targetForm, mapping.flavorForm, data, converted)) {
        NLog(kModule, this, kNLogLevelInfo, "the clipboard's data could not be read%s",
            read ? "" : " (no answer in time, or too large)");
        return NResult { kPasteboardBadFlavor };
    }
    NData::withBytes(converted.data(), converted.size(), out);
    return NResult {};
}

void GnomeDesktop::releaseOwnCopy()
{
    if (!m_ownCopyHolds)
        return;
    m_ownCopyHolds = false;
    queueCloseCheck();
}

void GnomeDesktop::queueCloseCheck()
{
    // Looked at once the signal or transfer that told is over: the
    // session's close takes its subscriptions and transfers off.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        +[](gpointer data) -> gboolean {
            static_cast<GnomeDesktop*>(data)->closeSessionWhenUnused();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(idle, m_context);
    g_source_unref(idle);
}

void GnomeDesktop::takeClipboard(uint64_t changeCount)
{
    perform([this, changeCount] {
        auto take = std::make_unique<DesktopClipboardTake>(changeCount);
        if (!take->current())
            return;
        // A later clear goes past a take still held.
        dropHeldTake();
        if (X11ClipboardTypes::targetsForFlavors(X11Clipboard::boardFlavors()).empty()) {
            // The writer clears the board and then puts its flavours: the
            // take waits for the first one, the writer's own check, or its
            // bound.
            m_takenChangeCount = changeCount;
            m_takeReached = false;
            m_heldTake = std::move(take);
            m_heldTakeChangeCount = changeCount;
            m_heldTakeTimer = g_timeout_source_new(guint(kHeldTakeWait * 1000));
            g_source_set_callback(
                m_heldTakeTimer,
                +[](gpointer data) -> gboolean {
                    auto* self = static_cast<GnomeDesktop*>(data);
                    NLog(kModule, self, kNLogLevelDebug, "no flavour came for the board's take in time");
                    self->completeHeldTake(self->m_heldTakeChangeCount);
                    return G_SOURCE_REMOVE;
                },
                this, nullptr);
            g_source_attach(m_heldTakeTimer, m_context);
            return;
        }
        takeBoard(changeCount);
    });
}

void GnomeDesktop::completeHeldTake(uint64_t changeCount)
{
    if (!m_heldTake || m_heldTakeChangeCount != changeCount)
        return;
    std::unique_ptr<DesktopClipboardTake> take = std::move(m_heldTake);
    dropHeldTake();
    if (take->current())
        takeBoard(changeCount);
}

void GnomeDesktop::dropHeldTake()
{
    if (m_heldTakeTimer) {
        g_source_destroy(m_heldTakeTimer);
        g_source_unref(m_heldTakeTimer);
        m_heldTakeTimer = nullptr;
    }
    m_heldTake.reset();
}

void GnomeDesktop::takeBoard(uint64_t changeCount)
{
    // A viewer's copy comes through its clipboard channel, which holds
    // the session while it is open. A take while none is open is the
    // person's own copy (the host's window): it opens the session and
    // holds it while the host owns the clipboard, until another
    // program takes it.
    bool ownCopy = m_clipboardWatchers == 0;
    m_takenChangeCount = changeCount;
    m_takeReached = false;
    // Held before the session opens, which closes it again otherwise.
    // The session opened for it records no screen: mutter ends at
    // SIGTERM (a logout) while it is open.
    m_ownCopyHolds = ownCopy;
    if (!m_sessionStarted && (!ownCopy || !useSession(false, "the host's own copy", false))) {
        m_ownCopyHolds = false;
        NLog(kModule, this, kNLogLevelWarn, "the clipboard could not be taken: no remote-desktop session");
        return;
    }
    if (!offerBoard(true)) {
        m_ownCopyHolds = false;
        closeSessionWhenUnused();
        return;
    }
    m_takeReached = true;
    // A take of its own: the board's answers are read again, and the
    // last owner's file list is of no use.
    ++m_clipboardGeneration;
    m_answers.clear();
    endIncoming();
    m_published.clear();
    m_publishedFileURLs.clear();
    m_owning = true;
    NLog(kModule, this, kNLogLevelDebug, "the host owns the clipboard (%zu types)", m_offered.size());
    // Right after the clipboard was emptied by an owner (one that quits):
    // mutter may yet put that owner's copy back over this take.
    double now = clipboardNow();
    m_ownerRestoreUntil
        = m_clipboardClearedAt > 0 && now - m_clipboardClearedAt < m_ownerRestoreWindow ? now + m_ownerRestoreWindow : 0;
    m_clipboardClearedAt = 0;
}

void GnomeDesktop::clipboardFlavorAdded(uint64_t changeCount)
{
    perform([this, changeCount] {
        if (m_heldTake && m_heldTakeChangeCount == changeCount) {
            completeHeldTake(changeCount);
            return;
        }
        NSmartPtr<Pasteboard> pasteboard;
        Pasteboard::current(pasteboard);
        if (!m_owning || !pasteboard || pasteboard->changeCount(kVMacPasteboardClipboard) != changeCount)
            return;
        if (!offerBoard(false) && m_takenChangeCount == changeCount)
            m_takeReached = false;
    });
}

bool GnomeDesktop::offerBoard(bool always)
{
    std::vector<X11ClipboardMapping> offered = X11ClipboardTypes::targetsForFlavors(X11Clipboard::boardFlavors());
    auto sameTargets = [&] {
        if (offered.size() != m_offered.size())
            return false;
        for (size_t i = 0; i < offered.size(); ++i) {
            if (offered[i].target != m_offered[i].target)
                return false;
        }
        return true;
    };
    if (!always && sameTargets())
        return true;
    if (offered.empty()) {
        // Mutter takes no empty list: the types are offered once the
        // board's writer has put them (clipboardFlavorAdded).
        m_offered.clear();
        return true;
    }
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
    for (const X11ClipboardMapping& mapping : offered)
        g_variant_builder_add(&types, "s", mapping.target.c_str());
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    // A bare list here (mutter 43 takes a list inside a tuple for no
    // selection at all), though its own announcements wrap it in one.
    g_variant_builder_add(&options, "{sv}", "mime-types", g_variant_builder_end(&types));
    std::string error;
    // Fault point "gnome.setSelection": mutter refuses the take.
    NResult fault = Faults::check("gnome.setSelection");
    GVariant* reply = nullptr;
    if (fault.failed()) {
        g_variant_unref(g_variant_ref_sink(g_variant_new("(a{sv})", &options)));
        error = "SetSelection: refused (fault point)";
    } else {
        reply = call("org.gnome.Mutter.RemoteDesktop", m_remotePath, kClipboardSession, "SetSelection",
            g_variant_new("(a{sv})", &options), nullptr, error);
    }
    if (!reply) {
        NLog(kModule, this, kNLogLevelWarn, "the clipboard could not be taken: %s", error.c_str());
        return false;
    }
    g_variant_unref(reply);
    // Mutter has told its announcement of the take before its answer.
    ++m_ownAnnouncementsAwaited;
    m_offered = std::move(offered);
    return true;
}

NResult GnomeDesktop::clipboardTaken(uint64_t changeCount, double seconds)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_threadId == std::this_thread::get_id())
            return NResult { kPasteboardNotOwner };
    }
    NResult result { kPasteboardNotOwner };
    // Behind the take and the flavours' offers that the writer queued.
    bool answered = performAndWait(
        [this, changeCount, &result] {
            // The writer has put every flavour: a take still held is made.
            completeHeldTake(changeCount);
            NSmartPtr<Pasteboard> pasteboard;
            Pasteboard::current(pasteboard);
            // A later change went past the write: that one is the
            // clipboard's.
            if (!pasteboard || pasteboard->changeCount(kVMacPasteboardClipboard) != changeCount
                || (m_takenChangeCount == changeCount && m_takeReached))
                result = NResult {};
        },
        seconds);
    return answered ? result : NResult { kPasteboardNotOwner };
}


void GnomeDesktop::selectionTransfer(const std::string& mimeType, uint32_t serial)
{
    auto mapping = std::find_if(m_offered.begin(), m_offered.end(),
        [&](const X11ClipboardMapping& each) { return each.target == mimeType; });
    if (mapping == m_offered.end()) {
        send(m_remotePath, kClipboardSession, "SelectionWriteDone", g_variant_new("(ub)", serial, FALSE));
        return;
    }
    if (transfersUnderWay() >= kMostTransfers && !giveUpSilentTransfer()) {
        // Every transfer waits for the board: said once while transfers are
        // under way, as a flood of requests is one event.
        if (!m_refusedTransfers) {
            NLog(kModule, this, kNLogLevelInfo,
                "programs ask for more of the clipboard than is sent at once (%zu transfers); refused",
                transfersUnderWay());
        }
        m_refusedTransfers = true;
        send(m_remotePath, kClipboardSession, "SelectionWriteDone", g_variant_new("(ub)", serial, FALSE));
        return;
    }
    // The board's answer is read once for the take: later transfers share
    // it, and those that come while it is read wait for it.
    auto answered = m_answers.find(mapping->target);
    if (answered != m_answers.end()) {
        startTransfer(serial, answered->second);
        return;
    }
    uint64_t ownership = m_clipboardGeneration;
    std::vector<uint32_t>& waiting = m_waitingTransfers[{ ownership, mapping->target }];
    waiting.push_back(serial);
    if (waiting.size() > 1)
        return;
    if (!m_boardReader)
        m_boardReader = ClipboardBoardReader::start("gnome.clipboardThread", "the GNOME clipboard's board reader", "GNOME clipboard");
    if (!m_boardReader) {
        NLog(kModule, this, kNLogLevelInfo, "no thread reads the clipboard for mutter; its transfer is refused");
        boardRead(ownership, mapping->target, nullptr);
        return;
    }
    // The desktop stays alive while the board is read; the answer is taken
    // on the GNOME thread, and only while the desktop runs.
    NSmartPtr<GnomeDesktop> desktop(this);
    X11ClipboardMapping wanted = *mapping;
    m_boardReader->add([desktop, ownership, wanted] {
        std::string data;
        std::shared_ptr<const std::string> shared;
        if (X11Clipboard::readBoard(wanted, data) && data.size() <= X11Clipboard::kLargestTransfer)
            shared = std::make_shared<const std::string>(std::move(data));
        GnomeDesktop* reader = desktop.get();
        desktop->perform([reader, ownership, wanted, shared] { reader->boardRead(ownership, wanted.target, shared); });
    });
}

void GnomeDesktop::boardRead(uint64_t ownership, const std::string& target, std::shared_ptr<const std::string> data)
{
    auto found = m_waitingTransfers.find({ ownership, target });
    if (found == m_waitingTransfers.end())
        return;
    std::vector<uint32_t> serials = std::move(found->second);
    m_waitingTransfers.erase(found);
    if (!data)
        NLog(kModule, this, kNLogLevelInfo, "the board does not give %s (or it is too large)", target.c_str());
    else if (ownership == m_clipboardGeneration && m_owning)
        m_answers[target] = data;
    for (uint32_t serial : serials) {
        if (data) {
            startTransfer(serial, data);
        } else {
            send(m_remotePath, kClipboardSession, "SelectionWriteDone", g_variant_new("(ub)", serial, FALSE));
        }
    }
    floodMayBeOver();
}

void GnomeDesktop::startTransfer(uint32_t serial, std::shared_ptr<const std::string> data)
{
    std::string error;
    int fd = m_sessionStarted ? clipboardPipe("SelectionWrite", g_variant_new("(u)", serial), error) : -1;
    if (fd < 0 || !setNonBlocking(fd)) {
        NLog(kModule, this, kNLogLevelInfo, "mutter gave no pipe for the clipboard: %s",
            fd < 0 ? error.c_str() : strerror(errno));
        if (fd >= 0)
            close(fd);
        if (m_sessionStarted)
            send(m_remotePath, kClipboardSession, "SelectionWriteDone", g_variant_new("(ub)", serial, FALSE));
        return;
    }
    auto transfer = std::make_shared<ClipboardOutgoing>();
    transfer->serial = serial;
    transfer->fd = fd;
    transfer->data = std::move(data);
    transfer->progressed = g_get_monotonic_time();
    // No deadline: a program that pauses is not cut (mutter closes the pipe
    // when it goes, which the watch sees).
    transfer->watch = watchPipe(m_context, fd, G_IO_OUT, -1, this, serial, false);
    m_outgoing[serial] = transfer;
    transferReady(serial);
}

void GnomeDesktop::transferReady(uint32_t serial)
{
    auto found = m_outgoing.find(serial);
    if (found == m_outgoing.end())
        return;
    std::shared_ptr<ClipboardOutgoing> transfer = found->second;
    const std::string& data = *transfer->data;
    bool progressed = false;
    while (transfer->offset < data.size()) {
        ssize_t put = write(transfer->fd, data.data() + transfer->offset,
            std::min(kPipeChunk, data.size() - transfer->offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno == EAGAIN)
            break;
        if (put <= 0) {
            NLog(kModule, this, kNLogLevelDebug, "mutter stopped taking the clipboard's data (%s)",
                put < 0 ? strerror(errno) : "nothing written");
            endTransfer(serial, false);
            return;
        }
        transfer->offset += size_t(put);
        progressed = true;
    }
    if (transfer->offset >= data.size()) {
        endTransfer(serial, true);
        return;
    }
    if (progressed) {
        transfer->progressed = g_get_monotonic_time();
        transfer->queued = pipeHolds(transfer->fd);
    }
}

void GnomeDesktop::endTransfer(uint32_t serial, bool ok)
{
    auto found = m_outgoing.find(serial);
    if (found == m_outgoing.end())
        return;
    std::shared_ptr<ClipboardOutgoing> transfer = found->second;
    m_outgoing.erase(found);
    endWatch(transfer->watch);
    // The pipe ends before mutter is told: what was written is all there is.
    if (transfer->fd >= 0)
        close(transfer->fd);
    transfer->fd = -1;
    if (m_sessionStarted)
        send(m_remotePath, kClipboardSession, "SelectionWriteDone", g_variant_new("(ub)", serial, gboolean(ok)));
    floodMayBeOver();
}

void GnomeDesktop::floodMayBeOver()
{
    if (transfersUnderWay() > 0)
        return;
    m_refusedTransfers = false;
    m_gaveUpTransfers = false;
    // The transfers held the session: it may close now.
    queueCloseCheck();
}

void GnomeDesktop::notePipeProgress(ClipboardOutgoing& transfer, int64_t now)
{
    // Mutter took bytes since the host last wrote (a reader that has taken
    // some while this thread was busy, or since the pipe last had room for
    // a write): progress now.
    int held = pipeHolds(transfer.fd);
    if (held < transfer.queued) {
        transfer.progressed = now;
        transfer.queued = held;
    }
}

bool GnomeDesktop::giveUpSilentTransfer()
{
    // Programs that never read their paste, or stopped, would otherwise
    // keep every other program's paste out for as long as they live.
    gint64 now = g_get_monotonic_time();
    std::shared_ptr<ClipboardOutgoing> oldest;
    for (const auto& [serial, transfer] : m_outgoing) {
        notePipeProgress(*transfer, now);
        if (!oldest || transfer->progressed < oldest->progressed)
            oldest = transfer;
    }
    if (!oldest)
        return false;
    // Said once while transfers are under way, as the refusals are.
    if (!m_gaveUpTransfers) {
        NLog(kModule, this, kNLogLevelInfo,
            "%zu transfers of the clipboard are under way: the one that took nothing for the longest (%.0f s) "
            "gives its place to a new paste, and its paste fails",
            transfersUnderWay(), double(now - oldest->progressed) / 1e6);
    }
    m_gaveUpTransfers = true;
    NLog(kModule, this, kNLogLevelDebug, "transfer %u given up for a new paste", unsigned(oldest->serial));
    endTransfer(oldest->serial, false);
    return true;
}

void GnomeDesktop::endUnheldSilentTransfers()
{
    stopSilentPasteTimer();
    // Programs that stay alive and never read their paste would keep the
    // session, and mutter with it, for as long as they live once nobody
    // else needs it; a paste that takes bytes, however slowly, is not cut.
    gint64 now = g_get_monotonic_time();
    gint64 limit = gint64(m_unheldSilentPaste * 1e6);
    std::vector<std::pair<uint32_t, gint64>> silent;
    gint64 next = -1;
    for (const auto& [serial, transfer] : m_outgoing) {
        notePipeProgress(*transfer, now);
        if (now - transfer->progressed >= limit)
            silent.emplace_back(serial, now - transfer->progressed);
        else if (next < 0 || transfer->progressed + limit < next)
            next = transfer->progressed + limit;
    }
    // A transfer waiting for the board starts once it has been read (the
    // promise timeout at most): looked at a whole limit later.
    if (m_outgoing.size() < transfersUnderWay() && (next < 0 || now + limit < next))
        next = now + limit;
    if (!silent.empty()) {
        gint64 least = silent.front().second;
        for (const auto& [serial, idle] : silent)
            least = std::min(least, idle);
        NLog(kModule, this, kNLogLevelInfo,
            "no viewer is left, and pastes of the clipboard have taken nothing for %.0f s or more (%zu): they end, "
            "so that the remote-desktop session can close",
            double(least) / 1e6, silent.size());
    }
    for (const auto& [serial, idle] : silent)
        endTransfer(serial, false);
    if (next < 0 || transfersUnderWay() == 0)
        return;
    m_silentPasteTimer = g_timeout_source_new(guint((next - now) / 1000) + 1);
    g_source_set_callback(
        m_silentPasteTimer,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<GnomeDesktop*>(data);
            // The source ends here; the check may make a new one.
            GSource* timer = self->m_silentPasteTimer;
            self->m_silentPasteTimer = nullptr;
            g_source_unref(timer);
            self->closeSessionWhenUnused();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(m_silentPasteTimer, m_context);
}

void GnomeDesktop::stopSilentPasteTimer()
{
    if (!m_silentPasteTimer)
        return;
    g_source_destroy(m_silentPasteTimer);
    g_source_unref(m_silentPasteTimer);
    m_silentPasteTimer = nullptr;
}

size_t GnomeDesktop::transfersUnderWay() const
{
    size_t count = m_outgoing.size();
    for (const auto& [key, serials] : m_waitingTransfers)
        count += serials.size();
    return count;
}

void GnomeDesktop::endClipboardTransfers()
{
    dropHeldTake();
    stopSilentPasteTimer();
    // Every pipe is closed first: a program that never reads its paste
    // holds up nothing.
    std::vector<uint32_t> serials;
    for (auto& [serial, transfer] : m_outgoing) {
        endWatch(transfer->watch);
        if (transfer->fd >= 0)
            close(transfer->fd);
        transfer->fd = -1;
        serials.push_back(serial);
    }
    m_outgoing.clear();
    for (auto& [key, waiting] : m_waitingTransfers)
        serials.insert(serials.end(), waiting.begin(), waiting.end());
    m_waitingTransfers.clear();
    if (m_sessionStarted && !lost()) {
        for (uint32_t serial : serials)
            send(m_remotePath, kClipboardSession, "SelectionWriteDone", g_variant_new("(ub)", serial, FALSE));
    }
    m_answers.clear();
    m_refusedTransfers = false;
    m_gaveUpTransfers = false;
    endIncoming();
    if (m_boardReader)
        m_boardReader->stop();
    m_boardReader = nullptr;
}

size_t GnomeDesktop::clipboardTransfersForTesting()
{
    size_t count = 0;
    performAndWait([&] { count = transfersUnderWay(); });
    return count;
}

} // namespace vmac
