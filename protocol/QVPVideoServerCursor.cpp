// The video server's pointer and screen notices: the cursor monitor's
// moves, images and visibility are recorded on the run loop and sent by the
// "video server" thread (only the newest of each), images through the
// viewer's cursor cache; the curtain requests and status go between the
// viewer and the transport; capture state changes, the capture size, the
// reconnection token and logon errors.

#include "protocol/QVPVideoServer.h"

#include "ZuShared/coding/MDataDecoder.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/mac/MMouseEventsMonitor.h"
#include "ZuShared/media/NVideoIn.h"
#include "ZuShared/media/graphics/NBitmapGeneric.h"
#include "ZuShared/media/graphics/NImageDecoder.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "protocol/QVPServerParams.h"
#include "protocol/QVPVideoMessages.h"
#include "protocol/QVPVideoServerCursorCache.h"
#include "transport/QVPTransportDest.h"
#include "transport/QVPTransportSrc.h"

#define kModule "QVPVideoServer"

namespace {

// The built-in pointer: a 48x48 PNG of a black arrow with a white outline,
// its tip at (3, 5).
const uint8_t kVideoDefaultCursorPNG[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x30, 0x08, 0x06, 0x00, 0x00, 0x00, 0x57, 0x02, 0xf9,
    0x87, 0x00, 0x00, 0x00, 0xd1, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xd9, 0x49, 0x0e, 0xc4,
    0x20, 0x0c, 0x44, 0x51, 0xee, 0x7f, 0xe9, 0x64, 0x8b, 0x50, 0x06, 0x43, 0x3c, 0xfc, 0x8a, 0xa8,
    0x0b, 0x34, 0x4f, 0xa5, 0x16, 0x8e, 0x69, 0x6d, 0x67, 0xc7, 0x27, 0x47, 0x17, 0xe9, 0xc3, 0x4b,
    0x22, 0xba, 0x43, 0x6b, 0x22, 0x7a, 0x80, 0x24, 0x62, 0x04, 0xc8, 0x21, 0xae, 0x00, 0x52, 0x88,
    0x3b, 0x80, 0x0c, 0xe2, 0x09, 0x20, 0x81, 0x78, 0x03, 0xe0, 0x11, 0x16, 0x00, 0x1a, 0x61, 0x05,
    0x60, 0x11, 0x33, 0x00, 0x24, 0x62, 0x16, 0x80, 0x43, 0xac, 0x00, 0x50, 0x88, 0x55, 0x00, 0x06,
    0xf1, 0x05, 0x80, 0x40, 0x7c, 0x05, 0x94, 0x23, 0x3c, 0x00, 0xa5, 0x08, 0x2f, 0x40, 0x19, 0xc2,
    0x13, 0x50, 0x82, 0xf0, 0x06, 0xa4, 0x23, 0x22, 0x00, 0xa9, 0x88, 0x28, 0x40, 0x1a, 0x22, 0x12,
    0x90, 0x82, 0x88, 0x06, 0x84, 0x23, 0x32, 0x00, 0x3d, 0x02, 0x3d, 0x4a, 0x58, 0x22, 0x0d, 0xc0,
    0xcf, 0x42, 0xe8, 0x8f, 0x7a, 0xd9, 0x61, 0x6e, 0x38, 0x1c, 0xaf, 0x05, 0xeb, 0x62, 0x0b, 0xdb,
    0x82, 0x65, 0xb5, 0x88, 0x6e, 0xc1, 0xba, 0xdc, 0xc5, 0xb6, 0x60, 0x5d, 0xaf, 0x63, 0x5b, 0x98,
    0x79, 0xe0, 0x40, 0xb6, 0x30, 0x73, 0xe1, 0xe0, 0x5b, 0xb0, 0xfc, 0xe8, 0x6f, 0x96, 0xc1, 0xd8,
    0x7b, 0x21, 0xe0, 0xee, 0x68, 0xf8, 0x16, 0x52, 0x87, 0xb7, 0xc8, 0x3f, 0xbf, 0xec, 0x13, 0xad,
    0xe4, 0x0b, 0xff, 0x8e, 0x43, 0x4e, 0xed, 0xf7, 0xe9, 0x5d, 0x8d, 0x92, 0x40, 0x17, 0x00, 0x00,
    0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};

} // namespace

// Cursor.

void QVPVideoServer::createDefaultCursor(NSmartPtr<NBitmap>& out)
{
    out = nullptr;
    NSmartPtr<NData> data;
    NData::withBytes(kVideoDefaultCursorPNG, sizeof(kVideoDefaultCursorPNG), data);
    NSmartPtr<NBitmapGeneric> bitmap;
    NBitmapGeneric::createWithFormat(kNBitmapFormatBGRA32, bitmap);
    if (!data || !bitmap || NImageDecoder::decode(data.get(), bitmap.get()).failed()) {
        NLog(kModule, nullptr, kNLogLevelWarn, "default cursor could not be decoded");
        return;
    }
    out = bitmap.get();
}

void QVPVideoServer::setMouseMonitor(MMouseEventsMonitor* monitor)
{
    NMutexLocker locker(m_mutex);
    dropMouseMonitor();
    NSmartPtr<MMouseEventsMonitor> chosen(monitor);
    if (!chosen)
        NClassFactory::newInstanceOf(chosen);
    if (!chosen)
        return;
    m_mouseMonitor = chosen;
    NRunLoop* runLoop = m_runLoop.get();
    chosen->positionListeners.addWeak(this, &QVPVideoServer::onCursorMoved, runLoop);
    chosen->cursorListeners.addWeak(this, &QVPVideoServer::onCursorImage, runLoop);
    chosen->visibilityListeners.addWeak(this, &QVPVideoServer::onCursorVisibility, runLoop);
}

void QVPVideoServer::dropMouseMonitor()
{
    if (!m_mouseMonitor)
        return;
    NSmartPtr<MMouseEventsMonitor> monitor = std::move(m_mouseMonitor);
    monitor->stop();
    // Stopped, the monitor calls nobody: its lists may change now.
    monitor->positionListeners.removeTarget(this);
    monitor->cursorListeners.removeTarget(this);
    monitor->visibilityListeners.removeTarget(this);
}

void QVPVideoServer::videoInChosen()
{
    if (!m_noTracking) {
        NSmartPtr<NObject> given;
        if (auto* events = NCast<MVideoInMouseEvents>(m_videoIn.get()))
            events->copyMouseMonitor(given);
        setMouseMonitor(NCast<MMouseEventsMonitor>(given.get()));
    }
    if (m_reconnectToken) {
        if (auto* rdp = NCast<MVideoInRDP>(m_videoIn.get()))
            rdp->setReconnectToken(m_reconnectToken.get());
    }
}

void QVPVideoServer::onCursorMoved(double x, double y)
{
    NMutexLocker locker(m_mutex);
    if (x == m_sentCursorX && y == m_sentCursorY)
        return;
    m_cursorX = x;
    m_cursorY = y;
    m_cursorLocationChanged = true;
    m_wakeup->broadcast();
}

void QVPVideoServer::onCursorImage(NBitmapGeneric* image, int64_t hotspotX, int64_t hotspotY, double scale)
{
    NMutexLocker locker(m_mutex);
    m_pendingCursorImage = image;
    m_pendingHotspotX = hotspotX;
    m_pendingHotspotY = hotspotY;
    m_pendingCursorScale = scale;
    m_wakeup->broadcast();
}

void QVPVideoServer::onCursorVisibility(bool visible)
{
    NMutexLocker locker(m_mutex);
    m_cursorVisible = visible;
    m_cursorVisibilityChanged = true;
    m_wakeup->broadcast();
}

void QVPVideoServer::sendCursorUpdates()
{
    if (m_cursorLocationChanged) {
        m_sentCursorX = m_cursorX;
        m_sentCursorY = m_cursorY;
        QVPVideoMessageCursorLocation location(m_cursorX, m_cursorY);
        sendMessage(&location);
        m_cursorLocationChanged = false;
    }
    if (m_pendingCursorImage) {
        NSmartPtr<NBitmap> image = std::move(m_pendingCursorImage);
        sendCursorImage(image.get(), m_pendingHotspotX, m_pendingHotspotY, m_pendingCursorScale);
    }
    if (m_cursorVisibilityChanged) {
        QVPVideoMessageCursorVisibility visibility(m_cursorVisible);
        sendMessage(&visibility);
        m_cursorVisibilityChanged = false;
    }
}

void QVPVideoServer::sendCursorImage(NBitmap* image, int64_t hotspotX, int64_t hotspotY, double scale)
{
    if (m_noTracking || !image)
        return;
    int64_t index = -1;
    if (m_cursorCache) {
        index = m_cursorCache->find(image, hotspotX, hotspotY);
        if (index != QVPVideoServerCursorCache::kNotFound) {
            QVPVideoMessageUseCachedCursor cached { static_cast<int32_t>(index) };
            sendMessage(&cached);
            return;
        }
        index = m_cursorCache->insert(image, hotspotX, hotspotY);
    }
    QVPVideoMessageNewCursorImage message(image, hotspotX, hotspotY, index, scale);
    sendMessage(&message);
}

void QVPVideoServer::sendInitialCursor()
{
    if (m_noTracking)
        return;
    NSmartPtr<NBitmapGeneric> current;
    NIntPoint hotspot {};
    double scale = 1.0;
    bool visible = true;
    NSmartPtr<NBitmap> image;
    if (m_mouseMonitor && m_mouseMonitor->copyCursor(current, &hotspot, &scale, &visible).ok() && current) {
        image = current.get();
    } else {
        createDefaultCursor(image);
        hotspot = NIntPoint { kDefaultCursorHotspotX, kDefaultCursorHotspotY };
        scale = kDefaultCursorScale;
    }
    sendCursorImage(image.get(), hotspot.x, hotspot.y, scale);
    QVPVideoMessageCursorVisibility visibility(visible);
    sendMessage(&visibility);
}

// Curtain.

void QVPVideoServer::listenForCurtainStatus()
{
    if (m_serverParams && m_serverParams->isQC())
        return;
    // One registration for the life of the module: each status packet is
    // answered once however many hellos came.
    if (m_transportSrc && !m_listeningForCurtain) {
        m_transportSrc->addCurtainModeStatusListener(
            NSelectorBase<QVPCurtainModeStatusEvent>::createWeak(this, &QVPVideoServer::onCurtainStatus));
        m_listeningForCurtain = true;
    }
    if (m_transportDest)
        m_transportDest->sendQueryCurtainModeStatus();
}

void QVPVideoServer::setCurtain(bool on, NString* message)
{
    if (!m_transportDest || (m_serverParams && m_serverParams->isQC()))
        return;
    NLog(kModule, this, kNLogLevelInfo, "curtain %s", on ? "on" : "off");
    m_transportDest->sendCurtainMode(on, message);
}

void QVPVideoServer::onCurtainStatus(bool locked, bool lockAvailable, int32_t)
{
    NMutexLocker locker(m_mutex);
    if (m_stopping)
        return;
    QVPVideoLockScreenStatus status(locked ? 1 : 0, lockAvailable);
    sendMessage(&status);
}

NResult QVPVideoServer::handleLockScreen(MDataDecoder* decoder)
{
    QVPVideoLockScreen lock;
    NResult result = lock.decode(decoder);
    if (result.ok())
        setCurtain(lock.m_lock == 1, lock.m_message.get());
    return result;
}

// Capture state and session.

void QVPVideoServer::onVideoInStateChanged(NVideoIn*)
{
    NMutexLocker locker(m_mutex);
    m_videoInStateChanged = true;
    m_wakeup->broadcast();
}

void QVPVideoServer::sendStateChange()
{
    if (!m_videoInStateChanged || !m_videoIn)
        return;
    NLog(kModule, this, kNLogLevelInfo, "videoInDidChangeState");
    if (auto* capture = NCast<MVideoInScreenCapture>(m_videoIn.get()))
        m_captureState = capture->stateFlag();
    QVPVideoStateChange change(m_captureState);
    sendMessage(&change);
    m_videoInStateChanged = false;
}

void QVPVideoServer::sendRDPLogonError(int32_t code)
{
    NMutexLocker locker(m_mutex);
    QVPVideoRDPLogonError error(code);
    sendMessage(&error);
}

NResult QVPVideoServer::handleSetScreenSize(MDataDecoder* decoder)
{
    QVPVideoSetScreenSize size;
    NResult result = size.decode(decoder);
    if (result.failed())
        return result;
    if (auto* capture = NCast<MVideoInScreenCapture>(m_videoIn.get()))
        capture->setScreenSize(size.m_width, size.m_height);
    return result;
}

NResult QVPVideoServer::handleReconnectToken(MDataDecoder* decoder)
{
    QVPVideoRDPReconnectToken token;
    NResult result = token.decode(decoder);
    if (result.ok())
        m_reconnectToken = token.m_token;
    return result;
}

void QVPVideoServer::cursorCacheForTesting(NSmartPtr<QVPVideoServerCursorCache>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_cursorCache;
}

void QVPVideoServer::reconnectTokenForTesting(NSmartPtr<NData>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_reconnectToken;
}
