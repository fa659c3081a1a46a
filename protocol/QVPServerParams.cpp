#include "protocol/QVPServerParams.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/mac/NSystemEventInjection.h"

#define kModule "QVPServerParams"

QVPServerParams::QVPServerParams()
{
    NSmartPtr<NNumber> none;
    NNumber::withInt(0, none);
    NArray::withObject(none, m_authMethods);
}

QVPServerParams::~QVPServerParams() = default;

void QVPServerParams::create(NSmartPtr<QVPServerParams>& out)
{
    out = NMakeObject<QVPServerParams>();
}

void QVPServerParams::setToken(NString* token)
{
    m_token = token;
}

void QVPServerParams::setHostMachineUid(NString* uid)
{
    m_hostMachineUid = uid;
}

void QVPServerParams::setMachineUid(NString* uid)
{
    m_machineUid = uid;
}

void QVPServerParams::setTunnels(NArray* tunnels, NData* cryptKey)
{
    m_tunnels = tunnels;
    m_cryptKey = cryptKey;
}

void QVPServerParams::setAccessCodeHash(NString* hash)
{
    m_accessCodeHash = hash;
}

void QVPServerParams::setTicket(NString* ticket)
{
    m_ticket = ticket;
}

void QVPServerParams::setFileShareProvider(NObject* provider)
{
    m_fileShareProvider = provider;
}

void QVPServerParams::fileShareProvider(NSmartPtr<NObject>& out)
{
    out = m_fileShareProvider;
}

void QVPServerParams::setImmediateMultichannel(bool on)
{
    m_immediateMultichannel = on;
}

void QVPServerParams::setQC(bool on)
{
    m_QC = on;
}

void QVPServerParams::setUseSharedDisplayManager(bool on)
{
    m_useSharedDisplayManager = on;
}

void QVPServerParams::setVideoIn(NObject* videoIn)
{
    m_videoIn = videoIn;
}

void QVPServerParams::videoIn(NSmartPtr<NObject>& out)
{
    out = m_videoIn;
}

void QVPServerParams::setEventInjection(NSystemEventInjection* injection)
{
    NSmartPtr<NSystemEventInjection> old;
    NMutexLocker locker(m_mutex);
    old = m_eventInjection;
    m_eventInjection = injection;
    locker.unlock();
    // `old` goes here, outside the lock: its destructor is the service's.
}

void QVPServerParams::eventInjection(NSmartPtr<NSystemEventInjection>& out)
{
    NMutexLocker locker(m_mutex);
    if (!m_eventInjection) {
        // Made and kept under the lock, so two channels asking at once share
        // one service. The factory never calls back into these parameters.
        NClassFactory::newInstanceOf(m_eventInjection);
        if (!m_eventInjection)
            NLog(kModule, this, 3, "no event injection service");
    }
    out = m_eventInjection;
}

void QVPServerParams::setClipboardProvider(NObject* provider)
{
    m_clipboardProvider = provider;
}

void QVPServerParams::clipboardProvider(NSmartPtr<NObject>& out)
{
    out = m_clipboardProvider;
}

void QVPServerParams::setOSInfo(NString* name, NString* version)
{
    m_osName = name;
    m_osVersion = version;
}

void QVPServerParams::osName(NSmartPtr<NString>& out)
{
    out = m_osName;
}

void QVPServerParams::osVersion(NSmartPtr<NString>& out)
{
    out = m_osVersion;
}

void QVPServerParams::sharedDisplayManager(NSmartPtr<NObject>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_sharedDisplayManager;
}

void QVPServerParams::setSharedDisplayManager(NObject* manager)
{
    NSmartPtr<NObject> old;
    NMutexLocker locker(m_mutex);
    old = m_sharedDisplayManager;
    m_sharedDisplayManager = manager;
    locker.unlock();
    // The old manager is released after the lock is let go of: its last
    // release may stop a display watcher that takes locks of its own.
}
