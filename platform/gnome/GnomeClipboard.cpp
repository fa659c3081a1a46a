// The GNOME desktop's clipboard: mutter's RemoteDesktop clipboard (see
// GnomeDesktop), with the X back end's types and bounds.

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ZuShared/collections/NData.h"
#include "ZuShared/system/NLog.h"
#include "platform/gnome/GnomeDesktop.h"
#include "platform/machine/DesktopClipboardTake.h"
#include "platform/machine/Threads.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/x11/X11Clipboard.h"

#define kModule "vmac.GnomeClipboard"

namespace vmac {

namespace {

constexpr char kClipboardSession[] = "org.gnome.Mutter.RemoteDesktop.Session";
// A file list is read when it is announced, within this many seconds.
constexpr double kFileListWait = 2.0;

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

bool writePipe(int fd, const std::string& data, double seconds)
{
    double deadline = clipboardNow() + seconds;
    size_t done = 0;
    while (done < data.size()) {
        double left = deadline - clipboardNow();
        if (left <= 0)
            return false;
        pollfd writable { fd, POLLOUT, 0 };
        int ready = poll(&writable, 1, int(left * 1000) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        ssize_t put = write(fd, data.data() + done, data.size() - done);
        if (put < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (put < 0)
            return false;
        done += size_t(put);
    }
    return true;
}

double clipboardPromiseTimeout()
{
    NSmartPtr<Pasteboard> pasteboard;
    Pasteboard::current(pasteboard);
    return pasteboard ? pasteboard->promiseTimeout() : 30;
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
    if (ours)
        return;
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
    // Reads of the owner before are over.
    ++m_clipboardGeneration;
    m_offered.clear();
    m_owning = false;
    m_ownerMimeTypes = mimeTypes;
    m_published = X11ClipboardTypes::flavorsForTargets(mimeTypes);
    m_publishedFileURLs.clear();
    for (const X11ClipboardMapping& mapping : m_published) {
        if (mapping.flavor != kX11FileURLFlavor)
            continue;
        std::string error;
        int fd = clipboardPipe("SelectionRead", g_variant_new("(s)", mapping.target.c_str()), error);
        std::string list;
        if (fd >= 0 && readPipe(fd, kFileListWait, list))
            m_publishedFileURLs = X11ClipboardTypes::fileURLsOfURIList(list);
        else
            NLog(kModule, this, kNLogLevelInfo, "the copied file list could not be read %s", error.c_str());
        if (fd >= 0)
            close(fd);
    }
    if (m_publishedFileURLs.empty()) {
        m_published.erase(std::remove_if(m_published.begin(), m_published.end(),
                              [](const X11ClipboardMapping& m) { return m.flavor == kX11FileURLFlavor; }),
            m_published.end());
    }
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

void GnomeDesktop::takeClipboard(uint64_t changeCount)
{
    perform([this, changeCount] {
        DesktopClipboardTake take(changeCount);
        if (!m_sessionStarted || !take.current())
            return;
        if (!offerBoard(true))
            return;
        ++m_clipboardGeneration;
        m_published.clear();
        m_publishedFileURLs.clear();
        m_owning = true;
        NLog(kModule, this, kNLogLevelDebug, "the host owns the clipboard (%zu types)", m_offered.size());
    });
}

void GnomeDesktop::clipboardFlavorAdded(uint64_t changeCount)
{
    perform([this, changeCount] {
        NSmartPtr<Pasteboard> pasteboard;
        Pasteboard::current(pasteboard);
        if (!m_owning || !pasteboard || pasteboard->changeCount(kVMacPasteboardClipboard) != changeCount)
            return;
        (void)offerBoard(false);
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
    GVariant* reply = call("org.gnome.Mutter.RemoteDesktop", m_remotePath, kClipboardSession, "SetSelection",
        g_variant_new("(a{sv})", &options), nullptr, error);
    if (!reply) {
        NLog(kModule, this, kNLogLevelWarn, "the clipboard could not be taken: %s", error.c_str());
        return false;
    }
    g_variant_unref(reply);
    m_offered = std::move(offered);
    return true;
}

void GnomeDesktop::selectionTransfer(const std::string& mimeType, uint32_t serial)
{
    joinTransfers(false);
    auto mapping = std::find_if(m_offered.begin(), m_offered.end(),
        [&](const X11ClipboardMapping& each) { return each.target == mimeType; });
    if (mapping == m_offered.end()) {
        send(m_remotePath, kClipboardSession, "SelectionWriteDone", g_variant_new("(ub)", serial, FALSE));
        return;
    }
    // The board may wait for a promise's keeper: read on a thread of its own.
    X11ClipboardMapping wanted = *mapping;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread transfer;
    NResult started = startThread("gnome.clipboardThread", "a clipboard transfer to mutter", [this, wanted, serial, finished] {
        std::string data;
        bool ok = X11Clipboard::readBoard(wanted, data) && data.size() <= X11Clipboard::kLargestTransfer;
        int fd = -1;
        if (ok) {
            std::string error;
            performAndWait([&] {
                fd = clipboardPipe("SelectionWrite", g_variant_new("(u)", serial), error);
            });
            if (fd < 0)
                NLog(kModule, this, kNLogLevelInfo, "mutter gave no pipe for the clipboard: %s", error.c_str());
        }
        ok = ok && fd >= 0 && writePipe(fd, data, clipboardPromiseTimeout());
        if (fd >= 0)
            close(fd);
        perform([this, serial, ok] {
            send(m_remotePath, kClipboardSession, "SelectionWriteDone", g_variant_new("(ub)", serial, gboolean(ok)));
        });
        *finished = true;
    }, transfer);
    if (started.failed()) {
        send(m_remotePath, kClipboardSession, "SelectionWriteDone", g_variant_new("(ub)", serial, FALSE));
        return;
    }
    m_transfers.emplace_back(std::move(transfer), finished);
}

void GnomeDesktop::joinTransfers(bool all)
{
    for (auto each = m_transfers.begin(); each != m_transfers.end();) {
        if (all || *each->second) {
            each->first.join();
            each = m_transfers.erase(each);
        } else {
            ++each;
        }
    }
}

} // namespace vmac
