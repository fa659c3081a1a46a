#pragma once

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

class NArray;
class NData;
class NDictionary;
class NSocketAddress;
class NString;
class NSystemEventInjection;

// The configuration of one protocol connection, and the way its channel
// modules reach the connection's services: the keyboard and mouse
// injection, the clipboard provider, the file share provider, a specific
// screen source and the display manager that the video and input channels
// share. Besides the services it carries the connection's identity (token,
// ticket, machine ids, peer address, session information), the rules of
// admission (the offered authentication methods, which commands need
// authentication, which intents are enabled) and the observe flag.
//
// The agent core fills it on its own thread before the server starts; the
// server and the channel modules then read it on their threads without a
// lock. Only the shared display manager is written while others read (the
// video channel creates it, the input channel maps through it), so it and
// the lazily made injection service are guarded by m_mutex. A setter
// retains the new object before it releases the old one, so setting the
// object already held keeps it alive.
class QVPServerParams : public NObject {
    N_CLASS(QVPServerParams, NObject)
public:
    // Both intents enabled, the display manager shared, one authentication
    // method offered (0, none); every other flag clear and object null.
    QVPServerParams();
    ~QVPServerParams() override;
    static void create(NSmartPtr<QVPServerParams>& out);

    void setToken(NString* token);
    void setHostMachineUid(NString* uid);
    void setMachineUid(NString* uid);
    // The tunnel descriptions and the stream key travel together.
    void setTunnels(NArray* tunnels, NData* cryptKey);
    void setAccessCodeHash(NString* hash);
    void setTicket(NString* ticket);

    // Cast by the file server to its share-provider interface; it builds
    // its default shares when there is none.
    void setFileShareProvider(NObject* provider);
    void fileShareProvider(NSmartPtr<NObject>& out);
    // Treat the hello as received and read multichannel packets at once.
    void setImmediateMultichannel(bool on);
    bool immediateMultichannel() const { return m_immediateMultichannel; }
    // The quick-connect flag: the host runs in the user's own session.
    void setQC(bool on);
    bool isQC() const { return m_QC; }
    // When clear, the input channel injects the client's coordinates as
    // they are.
    void setUseSharedDisplayManager(bool on);
    bool useSharedDisplayManager() const { return m_useSharedDisplayManager; }
    // A screen source for the video server to use instead of choosing one.
    void setVideoIn(NObject* videoIn);
    void videoIn(NSmartPtr<NObject>& out);
    void setEventInjection(NSystemEventInjection* injection);
    // The injection service; without one, first asks the class factory for
    // a new object of the first implementation registered under
    // "NSystemEventInjection" and keeps it. Null while none is registered,
    // and asked again on the next call.
    void eventInjection(NSmartPtr<NSystemEventInjection>& out);
    // Cast by the clipboard server to its provider interface; it uses the
    // shared provider when there is none.
    void setClipboardProvider(NObject* provider);
    void clipboardProvider(NSmartPtr<NObject>& out);
    // Overrides of the system name and version of the server's information;
    // a null name sends the device's own name and version.
    void setOSInfo(NString* name, NString* version);
    void osName(NSmartPtr<NString>& out);
    void osVersion(NSmartPtr<NString>& out);
    // The display manager shared by the video and input channels, retained;
    // the caller casts it to the display manager class.
    void sharedDisplayManager(NSmartPtr<NObject>& out);
    void setSharedDisplayManager(NObject* manager);

    // The gateway's connection token, for the peer connection broker.
    NSmartPtr<NString> m_token;
    // This host's machine id at the gateway (the broker makes one when null).
    NSmartPtr<NString> m_hostMachineUid;
    // The connecting party's machine id; for a direct connection
    // "tcp://address:port" or "nudp://address:port".
    NSmartPtr<NString> m_machineUid;
    // The peer's address of a direct connection.
    NSmartPtr<NSocketAddress> m_peerAddress;
    NSmartPtr<NArray> m_tunnels;
    // The stream key of a gateway connection (also the key of an encrypted
    // relay).
    NSmartPtr<NData> m_cryptKey;
    // Refuse every command until a peer-info record has proved the shared
    // secret.
    bool m_requireServiceAuth = false;
    // Refuse the commands that need an authenticated client until it is.
    bool m_requireAuth = false;
    // Also refuse the remote-control commands and channels until then.
    bool m_requireAuthForRC = false;
    // The offered method numbers (NNumber), in the order sent. Never null.
    NSmartPtr<NArray> m_authMethods;
    // The person at the machine may be asked to approve (agent core only).
    bool m_askAuthEnabled = false;
    // The access code's hash (64 lower-case hex digits); the access-code
    // method is offered while it is set.
    NSmartPtr<NString> m_accessCodeHash;
    // The connecting user's description from the gateway.
    NSmartPtr<NDictionary> m_sessionInfo;
    // View only: input is refused and the server information says so.
    bool m_observe = false;
    bool m_rcIntentEnabled = true;
    bool m_ftIntentEnabled = true;
    bool m_disableVideoInDD = false;
    bool m_disableOpenCL = false;
    bool m_disableDemoForge = false;
    bool m_disableHardwareCodecs = false;
    // The SHA-256 of the secret a peer-info record must carry.
    NSmartPtr<NData> m_expectedSecretHash;
    // The gateway's ticket of this connection; refreshed by the agent core.
    NSmartPtr<NString> m_ticket;
    // Copied from the gateway's action for the agent core; the server does
    // not read them.
    bool m_forcibly = false;
    bool m_disableOnDisconnect = false;

private:
    NSmartPtr<NObject> m_fileShareProvider;
    bool m_immediateMultichannel = false;
    bool m_QC = false;
    bool m_useSharedDisplayManager = true;
    NSmartPtr<NObject> m_videoIn;
    NSmartPtr<NObject> m_clipboardProvider;
    NSmartPtr<NString> m_osName;
    NSmartPtr<NString> m_osVersion;

    NMutexInlineRec m_mutex;
    NSmartPtr<NSystemEventInjection> m_eventInjection;
    NSmartPtr<NObject> m_sharedDisplayManager;
};
