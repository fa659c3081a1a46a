#include "filetransfer/QVPClipboardServer.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NGUID.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"
#include "ZuShared/thread/NSelector.h"
#include "filetransfer/MQVClipboardProvider.h"
#include "filetransfer/QVAgentUserPBHelper.h"
#include "filetransfer/QVClipboard.h"
#include "filetransfer/QVFileContract.h"
#include "filetransfer/QVFileContractRunner.h"
#include "filetransfer/QVFileSendContract.h"
#include "filetransfer/QVPClipboardFileIndexator.h"
#include "filetransfer/QVPClipboardMessages.h"
#include "filetransfer/QVPClipboardSendContracts.h"
#include "platform/machine/Threads.h"
#include "protocol/QVPConnectionAllowance.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerParams.h"

#define kModule "QVPCbServer"

namespace {

// The failure the viewer hears of for capabilities refused while too much
// waits behind the clipboard's reads.
constexpr char kQVPClipboardCapsRefused[] = "capabilities refused: too much waits behind the clipboard's reads";
// The reading thread looks at its stop and its queue this often while it
// waits for the connection's output to drain.
constexpr double kAnswerRoomSlice = 0.25;

} // namespace

// Under its own name; the module list puts it first among the channel
// modules (QVPServerModulesRegister).
N_REGISTER_CLASS_NAME(QVPClipboardServer);

QVPClipboardServer::QVPClipboardServer()
    : m_contractOwner(QVPClipboardSendContracts::newOwner())
{
    NGUID::create(m_serverId);
    NSmartPtr<NMutableDictionary> none;
    NMutableDictionary::create(none);
    m_clientCaps = none.get();
    // Its own until start() gives it the connection's.
    m_allowance = NMakeObject<QVPConnectionAllowance>();
    QVPClipboardSendContracts::forConnection(m_allowance.get(), m_sendContracts);
    NLog(kModule, this, kNLogLevelDebug, "ctor.");
}

QVPClipboardServer::~QVPClipboardServer()
{
    NLog(kModule, this, kNLogLevelDebug, "dtor.");
    // The sending contracts stay until now; their places go with them.
    std::vector<NSmartPtr<QVFileContract>> contracts;
    m_sendContracts->removeOwner(m_contractOwner, contracts);
}

void QVPClipboardServer::serverId(NSmartPtr<NGUID>& out)
{
    out = m_serverId;
}

void QVPClipboardServer::setContractFactoryForTesting(std::function<void(NSmartPtr<QVFileContract>&)> factory)
{
    NMutexLocker locker(m_mutex);
    m_contractFactoryForTesting = std::move(factory);
}

bool QVPClipboardServer::acceptsChannel(int64_t channel, NData* name)
{
    NMutexLocker locker(m_mutex);
    // A started server answers on its own channel's stream and ends with
    // that channel: a second channel taken here would be answered on the
    // first one's number and lose its server when either closes.
    if (m_started || !QVPServer::isClipboardChannelName(name))
        return false;
    setChannel(channel);
    return true;
}

NResult QVPClipboardServer::start(QVPChannelParams* params)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelDebug, "starting.");
    m_stopped = false;
    m_started = true;
    NSmartPtr<NOutputStream> stream;
    channelOutputStream(params, stream);
    setChannelStream(stream, params);
    m_runLoop = params ? params->m_runLoop.get() : nullptr;
    connectionAllowance(params, m_allowance);
    QVPClipboardSendContracts::forConnection(m_allowance.get(), m_sendContracts);

    NSmartPtr<NObject> given;
    if (params && params->m_params)
        params->m_params->clipboardProvider(given);
    m_provider = NCast<MQVClipboardProvider>(given.get());
    if (!m_provider) {
        NSmartPtr<QVAgentUserPBHelper> shared;
        NClassFactory::sharedInstanceOf(shared);
        m_provider = shared.get();
    }
    if (!m_provider) {
        NLog(kModule, this, kNLogLevelWarn, "no clipboard provider.");
        return NResult { kNResultFail };
    }
    m_acceptsEmptyPromiseData = m_provider->acceptsEmptyPromiseData();
    // Held weakly and delivered on the run loop: the provider notices on its
    // own thread (the main thread) and must not wait for this server.
    m_provider->addClipboardModifiedListener(
        QVClipboardProviderListener::createWeak(this, &QVPClipboardServer::clipboardModified, m_runLoop.get()));
    m_provider->addStatusChangedListener(
        QVClipboardProviderListener::createWeak(this, &QVPClipboardServer::statusChanged, m_runLoop.get()));
    return NResult { kNResultOK };
}

void QVPClipboardServer::stop()
{
    std::map<int32_t, NSmartPtr<QVFileContract>> receiving;
    std::vector<NSmartPtr<QVFileContractRunner>> runners;
    NSmartPtr<QVPClipboardFileIndexator> indexer;
    {
        NMutexLocker locker(m_mutex);
        NLog(kModule, this, kNLogLevelDebug, "stopping.");
        // A read under way ends unanswered; the waiting messages are
        // dropped. Its place is given back now, so that the viewer's next
        // channel reads at once: the thread may wait for the clipboard's
        // owner a while yet, counted among the connection's reading
        // threads until it ends.
        m_stopped = true;
        clearWaiting();
        if (m_holdsReader)
            m_allowance->give(QVPConnectionAllowance::Kind::ClipboardReaders);
        m_holdsReader = false;
        receiving.swap(m_receiveContracts);
        runners.swap(m_runners);
        indexer = m_indexer;
        m_indexer = nullptr;
        if (m_provider) {
            m_provider->cancel(this);
            m_provider->removeClipboardModifiedListeners(this);
            m_provider->removeStatusChangedListeners(this);
        }
        setChannelStream(nullptr);
    }
    // With the mutex released: a contract's close and the indexer's cancel
    // wait for threads that call back into this server.
    for (auto& entry : receiving) {
        entry.second->setDataSource(nullptr);
        (void)entry.second->close();
    }
    if (indexer)
        indexer->cancel();
}

void QVPClipboardServer::cancelIndexerLocked()
{
    NSmartPtr<QVPClipboardFileIndexator> indexer = m_indexer;
    if (!indexer)
        return;
    // The indexer's thread ends by calling indexingFinished, which takes the
    // mutex: held here, the cancel would wait for ever. The framing, the one
    // caller, holds it exactly once.
    m_mutex.unlock();
    indexer->cancel();
    m_mutex.lock();
    if (m_indexer == indexer)
        m_indexer = nullptr;
}

// Sending.

NResult QVPClipboardServer::sendMessage(MDataCoding* message)
{
    NMutexLocker locker(m_mutex);
    NResult encoded = m_encodeBuffer.encode(message);
    if (encoded.failed())
        return encoded;
    // What the transport does with the bytes is not reported back.
    (void)sendMessageData(m_encodeBuffer.bytes(), m_encodeBuffer.length());
    return encoded;
}

NResult QVPClipboardServer::sendStatus(uint32_t transactionId, uint8_t status)
{
    NSmartPtr<QVPClipboardMessageStatus> message = NMakeObject<QVPClipboardMessageStatus>(transactionId, status);
    return sendMessage(message.get());
}

NResult QVPClipboardServer::sendServerCaps()
{
    NLog(kModule, this, kNLogLevelDebug, "sending server caps.");
    NSmartPtr<NMutableDictionary> caps;
    NMutableDictionary::create(caps);
    caps->setBoolForKey(true, kQVPClipboardCapFileContract);
    caps->setBoolForKey(true, kQVPClipboardCapShowsDialogForFileSaving);
    caps->setBoolForKey(m_provider->isAutoSyncAvailable(), kQVPClipboardCapAutoSyncAvailable);
    caps->setBoolForKey(m_provider->isGetSetAvailable(), kQVPClipboardCapGetSetAvailable);
    caps->setBoolForKey(m_provider->supportsPromises(), kQVPClipboardCapSupportsPromises);
    caps->setBoolForKey(false, kQVPClipboardCapFiles);
    NSmartPtr<QVPClipboardMessageServerCaps> message = NMakeObject<QVPClipboardMessageServerCaps>(caps.get());
    return sendMessage(message.get());
}

bool QVPClipboardServer::clientCap(NString* key)
{
    return m_clientCaps && m_clientCaps->boolForKey(key);
}

void QVPClipboardServer::removeFileTypesUnlessAccepted(QVClipboard* clipboard)
{
    if (clientCap(kQVPClipboardCapFiles))
        return;
    clipboard->removeType(kQVClipboardTypeFiles);
    clipboard->removeType(kQVClipboardTypeFileURL);
}

// Provider notices.

void QVPClipboardServer::statusChanged()
{
    NMutexLocker locker(m_mutex);
    if (!m_provider)
        return;
    NLog(kModule, this, kNLogLevelDebug, "cb provider: status changed.");
    (void)sendServerCaps();
}

void QVPClipboardServer::clipboardModified()
{
    NMutexLocker locker(m_mutex);
    if (!m_provider)
        return;
    NLog(kModule, this, kNLogLevelDebug, "cb provider: clipboard modified.");
    if (!clientCap(kQVPClipboardCapAutoSyncAvailable)) {
        NLog(kModule, this, kNLogLevelDebug, "autosync disabled, ignoring.");
        return;
    }
    NSmartPtr<QVClipboard> clipboard;
    m_provider->promisedClipboard(clipboard);
    NLog(kModule, this, kNLogLevelDebug, "got promises: %N", clipboard.get());
    // A clipboard that is not this server's own took the place of the
    // viewer's promises: the pasteboard may be read again.
    if (!clipboard || !clipboard->hasSourceId(m_serverId))
        m_boardHoldsPromises = false;
    if (!clipboard)
        return;
    if (clipboard->hasSourceId(m_serverId)) {
        NLog(kModule, this, kNLogLevelWarn, "Received SELF CB --> EPIC FAIL.");
        return;
    }
    if (!clientCap(kQVPClipboardCapFiles)) {
        NLog(kModule, this, kNLogLevelDebug, "removing file promise.");
        removeFileTypesUnlessAccepted(clipboard);
    }
    NSmartPtr<NArray> types;
    clipboard->types(types);
    if (clientCap(kQVPClipboardCapFileContract) && types
        && types->containsObject(kQVClipboardTypeFileContractProposal)) {
        m_proposalClipboard = clipboard;
        ++m_proposalCopy;
        NSmartPtr<QVPClipboardMessageFileContractProposalNew> proposal
            = NMakeObject<QVPClipboardMessageFileContractProposalNew>();
        (void)sendMessage(proposal.get());
        NLog(kModule, this, kNLogLevelDebug, "sending: File contract proposal new.");
        return;
    }
    ++m_promisesTransaction;
    NLog(kModule, this, kNLogLevelDebug, "sending: [%d] Promises.", m_promisesTransaction);
    NSmartPtr<QVPClipboardMessagePromises> promises
        = NMakeObject<QVPClipboardMessagePromises>(uint32_t(m_promisesTransaction), clipboard.get());
    (void)sendMessage(promises.get());
}

// Receiving.

// Called by the framing, which holds the mutex once: the indexer's cancel
// releases it (cancelIndexerLocked).
QVPMessageTurn QVPClipboardServer::messageTurn(const uint8_t* bytes, uint64_t length)
{
    NBinaryDecoder decoder;
    uint8_t type = 0;
    if (QVPChannelMessageOpen(decoder, bytes, length, type).failed())
        return QVPMessageTurn::AtOnce;
    if (type == kQVPClipboardMessageFileContractBlockRequest)
        return QVPMessageTurn::InTurn;
    if (type == kQVPClipboardMessageFileContractClose)
        return holdsMessage([](const uint8_t*, uint64_t) { return true; }) ? QVPMessageTurn::InTurn
                                                                             : QVPMessageTurn::AtOnce;
    return QVPMessageTurn::AtOnce;
}

NResult QVPClipboardServer::handleMessage(const uint8_t* bytes, uint64_t length)
{
    NBinaryDecoder decoder;
    uint8_t type = 0;
    NResult opened = QVPChannelMessageOpen(decoder, bytes, length, type);
    if (opened.failed())
        return opened;
    if (type != kQVPClipboardMessageFileContractBlock && type != kQVPClipboardMessageFileContractBlockRequest)
        NLog(kModule, this, kNLogLevelDebug, "got message from client: %d.", int(type));
    if (!m_provider) {
        NLog(kModule, this, kNLogLevelWarn, "message before start refused.");
        return NResult { kNResultFail };
    }
    if (type == kQVPClipboardMessageClientCaps) {
        NSmartPtr<QVPClipboardMessageClientCaps> caps = NMakeObject<QVPClipboardMessageClientCaps>();
        NResult decoded = caps->decode(&decoder);
        if (decoded.failed())
            return decoded;
        if (m_reading)
            return waitBehindReads(type, caps.get(), length);
        return handleClientCaps(caps.get());
    }

    NSmartPtr<QVPClipboardMessage> message;
    QVPClipboardMessageCreate(type, message);
    if (!message || type == kQVPClipboardMessageServerCaps || type == kQVPClipboardMessageStatus
        || type == kQVPClipboardMessageFileContractProposalNew) {
        NLog(kModule, this, kNLogLevelWarn, "unsupported message type %d.", int(type));
        return NResult { kNResultFail };
    }
    NResult decoded = message->decode(&decoder);
    if (decoded.failed())
        return decoded;
    // Behind reads that wait, whatever changes the pasteboard (or reads it)
    // waits too: handled now, it would change what those reads see.
    if (m_reading
        && (type == kQVPClipboardMessagePromises || type == kQVPClipboardMessageDataRequest
            || type == kQVPClipboardMessageData))
        return waitBehindReads(type, message.get(), length);

    switch (type) {
    case kQVPClipboardMessagePromises:
        return handlePromises(static_cast<QVPClipboardMessagePromises*>(message.get()));
    case kQVPClipboardMessageDataRequest:
        return handleDataRequest(static_cast<QVPClipboardMessageDataRequest*>(message.get()));
    case kQVPClipboardMessageData: {
        auto* data = static_cast<QVPClipboardMessageData*>(message.get());
        if (clientCap(kQVPClipboardCapAutoSyncAvailable))
            return handleData(data);
        // A write waits for the desktop's clipboard to take it: made on
        // the reading thread, like a read.
        Waiting waiting;
        if (prepareWrite(data, waiting.read))
            return startReading(waiting);
        return NResult { kNResultOK };
    }
    case kQVPClipboardMessageFileContractBlock:
        return handleBlock(static_cast<QVPClipboardMessageFileContractBlock*>(message.get()));
    case kQVPClipboardMessageFileContractBlockRequest:
        return handleBlockRequest(static_cast<QVPClipboardMessageFileContractBlockRequest*>(message.get()));
    case kQVPClipboardMessageFileContractClose:
        handleContractClose(static_cast<QVPClipboardMessageFileContractClose*>(message.get())->m_contractId);
        return decoded;
    case kQVPClipboardMessageFileContractProposalAccept:
        NLog(kModule, this, kNLogLevelDebug, "got: FileContract ProposalAccept.");
        startIndexing();
        return decoded;
    case kQVPClipboardMessageFileContractProposalCancel:
        NLog(kModule, this, kNLogLevelDebug, "got: FileContract ProposalCancel.");
        cancelIndexerLocked();
        return decoded;
    default:
        return NResult { kNResultFail };
    }
}

NResult QVPClipboardServer::handleClientCaps(QVPClipboardMessageClientCaps* message)
{
    NLog(kModule, this, kNLogLevelDebug, "got: ClientCaps: %N", message->m_capabilities.get());
    bool wasAutoSync = clientCap(kQVPClipboardCapAutoSyncAvailable);
    m_clientCaps = message->m_capabilities;
    if (!m_clientCaps) {
        NSmartPtr<NMutableDictionary> none;
        NMutableDictionary::create(none);
        m_clientCaps = none.get();
    }
    if (wasAutoSync && !clientCap(kQVPClipboardCapAutoSyncAvailable)) {
        NLog(kModule, this, kNLogLevelDebug, "client disables autosync, canceling promise keeping.");
        m_keptTransaction = 0;
        m_boardHoldsPromises = false;
        m_provider->cancel(this);
    }
    return sendServerCaps();
}

NResult QVPClipboardServer::handlePromises(QVPClipboardMessagePromises* message)
{
    uint32_t transaction = message->m_transactionId;
    QVClipboard* clipboard = message->m_clipboard.get();
    NLog(kModule, this, kNLogLevelDebug, "got: [%d] Promises: %N", int(transaction), clipboard);
    if (!clipboard || !clipboard->addSourceId(m_serverId))
        return NResult { kNResultOK };
    if (!clientCap(kQVPClipboardCapAutoSyncAvailable)) {
        NLog(kModule, this, kNLogLevelDebug, "Promises in manual mode!");
        return sendStatus(transaction, QVPClipboardMessageStatus::kFailed);
    }

    NSmartPtr<QVFileContract> contract;
    int32_t contractId = message->m_fileContractId;
    if (clientCap(kQVPClipboardCapFileContract) && contractId >= 0) {
        if (m_contractFactoryForTesting)
            m_contractFactoryForTesting(contract);
        else
            QVFileContract::create(contract);
        if (!contract) {
            // The offer still reaches the pasteboard, as promised types.
            NLog(kModule, this, kNLogLevelWarn, "no receiving file contract for %d, going on without one.",
                contractId);
        } else {
            endReceivingContractsBefore(contractId);
            contract->setContractId(contractId);
            NSmartPtr<NDictionary> index;
            clipboard->fileContractInfo(index);
            contract->setIndex(index);
            contract->setDataSource(this);
            m_receiveContracts[contractId] = contract;
        }
    }

    NSmartPtr<NArray> types;
    clipboard->types(types);
    NSmartPtr<NArray> sourceIds;
    clipboard->sourceIds(sourceIds);
    NResult made = m_provider->makePromises(this, types, contract, sourceIds);
    if (contract)
        return NResult { kNResultOK };
    if (made.m_code == 0) {
        m_keptTransaction = int32_t(transaction);
        m_boardHoldsPromises = true;
        return NResult { kNResultOK };
    }
    m_boardHoldsPromises = false;
    uint8_t status = made.m_code == kNResultNotReady ? QVPClipboardMessageStatus::kDone
                                                      : QVPClipboardMessageStatus::kFailed;
    if (sendStatus(transaction, status).ok())
        m_keptTransaction = 0;
    return NResult { kNResultOK };
}

void QVPClipboardServer::endReceivingContractsBefore(int32_t contractId)
{
    std::vector<NSmartPtr<QVFileContract>> replaced;
    std::vector<NSmartPtr<QVFileContract>> ended;
    for (auto each = m_receiveContracts.begin(); each != m_receiveContracts.end();) {
        if (each->first == contractId)
            replaced.push_back(each->second);
        else if (!each->second->isDownloading())
            ended.push_back(each->second);
        else {
            ++each;
            continue;
        }
        each = m_receiveContracts.erase(each);
    }
    if (!replaced.empty() || !ended.empty())
        NLog(kModule, this, kNLogLevelDebug, "a newer offer ends %zu earlier ones.", replaced.size() + ended.size());
    // The viewer names its new contract by the id of the one it replaces:
    // a close of the old one would reach the new one.
    for (NSmartPtr<QVFileContract>& contract : replaced) {
        contract->setDataSource(nullptr);
        (void)contract->close();
    }
    // The viewer may let go of these (closeContract tells it).
    for (NSmartPtr<QVFileContract>& contract : ended)
        (void)contract->close();
}

NResult QVPClipboardServer::keepPromise(NString* type, bool isLast, bool notifyUser)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelDebug, "helper: system requests to keep promise for [%N], isLast: %d, notify user: %d.",
        type, int(isLast), int(notifyUser));
    m_isLastPromise = isLast;
    m_notifyUser = notifyUser;
    NSmartPtr<QVClipboard> clipboard;
    QVClipboard::create(clipboard);
    NSmartPtr<NArray> types;
    NArray::withObject(type, types);
    clipboard->setPromisedTypes(types);
    NLog(kModule, this, kNLogLevelDebug, "sending: [%d] DataRequest.", m_keptTransaction);
    NSmartPtr<QVPClipboardMessageDataRequest> request
        = NMakeObject<QVPClipboardMessageDataRequest>(uint32_t(m_keptTransaction), clipboard.get());
    return sendMessage(request.get());
}

NResult QVPClipboardServer::promiseKeepingCancelled()
{
    // Told on the thread that ended the keeping: this server's own, or that
    // of another viewer's server whose promises or write replaced this
    // one's, which holds its own lock meanwhile. Waiting for ours there
    // could wait for ever while this server, holding ours, waits in the
    // provider to tell that one of its own: told on the run loop instead.
    if (!m_mutex.tryLock()) {
        NSmartPtr<NRunLoop> loop = m_runLoop;
        if (loop) {
            loop->performSelector(NSelectorWithTarget::create(this, &QVPClipboardServer::promisesReplaced), false);
            return NResult { kNResultOK };
        }
        m_mutex.lock();
    }
    NResult result = promiseKeepingCancelledLocked();
    m_mutex.unlock();
    return result;
}

void QVPClipboardServer::promisesReplaced()
{
    NMutexLocker locker(m_mutex);
    if (m_stopped)
        return;
    (void)promiseKeepingCancelledLocked();
}

NResult QVPClipboardServer::promiseKeepingCancelledLocked()
{
    NLog(kModule, this, kNLogLevelDebug, "helper: promise keeping canceled.");
    m_boardHoldsPromises = false;
    if (m_keptTransaction == 0)
        return NResult { kNResultOK };
    return sendStatus(uint32_t(m_keptTransaction), QVPClipboardMessageStatus::kFailed);
}

bool QVPClipboardServer::prepareRead(QVPClipboardMessageDataRequest* message, PendingRead& out)
{
    uint32_t transaction = message->m_transactionId;
    QVClipboard* requested = message->m_clipboard.get();
    NLog(kModule, this, kNLogLevelDebug, "got: [%d] DataRequest: %N", int(transaction), requested);
    if (m_boardHoldsPromises) {
        // The pasteboard holds the viewer's own promises: reading them would
        // only ask the viewer, through the promise keeper, for its own
        // clipboard (and its answer would wait behind this read).
        NLog(kModule, this, kNLogLevelWarn, "clipboard holds the client's promises, not read.");
        (void)sendStatus(transaction, QVPClipboardMessageStatus::kReadFailed);
        return false;
    }
    out.transaction = transaction;
    out.types = nullptr;
    if (!requested || requested->isEmpty()) {
        NLog(kModule, this, kNLogLevelDebug, "requesting entire clipboard.");
        return true;
    }
    NSmartPtr<NArray> given;
    requested->types(given);
    NLog(kModule, this, kNLogLevelDebug, "requesting clipboard with types: %N.", given.get());
    if (!given || given->count() == 0) {
        NLog(kModule, this, kNLogLevelWarn, "clipboard retrieving failed.");
        (void)sendStatus(transaction, QVPClipboardMessageStatus::kReadFailed);
        return false;
    }
    NMutableArray::withArray(given, out.types);
    if (!clientCap(kQVPClipboardCapFiles)) {
        out.types->removeObject(kQVClipboardTypeFiles);
        out.types->removeObject(kQVClipboardTypeFileURL);
    }
    return true;
}

NResult QVPClipboardServer::handleDataRequest(QVPClipboardMessageDataRequest* message)
{
    Waiting waiting;
    if (!prepareRead(message, waiting.read))
        return NResult { kNResultOK };
    return startReading(waiting);
}

NResult QVPClipboardServer::startReading(const Waiting& waiting)
{
    if (m_reading) {
        m_waiting.push_back(waiting);
        return NResult { kNResultOK };
    }
    // Each reading thread waits on the clipboard's owner: a viewer that
    // reads on many channels at once would hold a thread on each, and so
    // would one that closes its channel while a read waits and reads again
    // on a new one, again and again.
    using Kind = QVPConnectionAllowance::Kind;
    const char* refused = nullptr;
    if (!m_allowance->take(Kind::ClipboardReaders)) {
        refused = "the connection's other clipboard channels read already";
    } else if (!m_allowance->take(Kind::ClipboardReadingThreads)) {
        m_allowance->give(Kind::ClipboardReaders);
        refused = "reads of the connection's closed clipboard channels still wait";
    }
    if (refused) {
        // A flood is one event: said once until a reading thread starts.
        NLog(kModule, this, m_refusedReader ? kNLogLevelDebug : kNLogLevelWarn, "clipboard retrieving failed: %s.",
            refused);
        m_refusedReader = true;
        (void)sendStatus(waiting.read.transaction, waiting.read.write ? QVPClipboardMessageStatus::kWriteFailed
                                                                      : QVPClipboardMessageStatus::kReadFailed);
        return NResult { kNResultOK };
    }
    m_refusedReader = false;
    m_holdsReader = true;
    m_waiting.push_back(waiting);
    // The thread keeps this server alive until it has answered.
    NSmartPtr<QVPClipboardServer> self(this);
    std::thread reader;
    if (vmac::startThread("clipboard.readThread", "reading the clipboard", [self] { self->readRequests(); }, reader)
            .failed()) {
        NLog(kModule, this, kNLogLevelWarn, "clipboard retrieving failed.");
        clearWaiting();
        m_holdsReader = false;
        m_allowance->give(Kind::ClipboardReaders);
        m_allowance->give(Kind::ClipboardReadingThreads);
        (void)sendStatus(waiting.read.transaction, waiting.read.write ? QVPClipboardMessageStatus::kWriteFailed
                                                                      : QVPClipboardMessageStatus::kReadFailed);
        return NResult { kNResultOK };
    }
    reader.detach();
    m_reading = true;
    return NResult { kNResultOK };
}

uint64_t QVPClipboardServer::waitingCost(uint8_t type, QVPClipboardMessage* message, uint64_t length)
{
    uint64_t entries = 0;
    QVClipboard* clipboard = nullptr;
    switch (type) {
    case kQVPClipboardMessagePromises:
        clipboard = static_cast<QVPClipboardMessagePromises*>(message)->m_clipboard.get();
        break;
    case kQVPClipboardMessageDataRequest:
        clipboard = static_cast<QVPClipboardMessageDataRequest*>(message)->m_clipboard.get();
        break;
    case kQVPClipboardMessageData:
        clipboard = static_cast<QVPClipboardMessageData*>(message)->m_clipboard.get();
        break;
    case kQVPClipboardMessageClientCaps: {
        NDictionary* caps = static_cast<QVPClipboardMessageClientCaps*>(message)->m_capabilities.get();
        entries = caps ? caps->count() : 0;
        break;
    }
    default:
        break;
    }
    if (clipboard) {
        NSmartPtr<NArray> types;
        clipboard->types(types);
        entries = types ? types->count() : 0;
    }
    return length + entries * kQVPClipboardDecodedEntryBytes;
}

NResult QVPClipboardServer::waitBehindReads(uint8_t type, QVPClipboardMessage* message, uint64_t length)
{
    uint64_t cost = waitingCost(type, message, length);
    bool tooMany = m_waiting.size() + (m_readUnderWay ? 1 : 0) >= kQVPClipboardMostWaiting;
    bool tooLarge = cost > kQVPClipboardMostWaitingBytes - m_waitingBytes;
    // The connection's other clipboard channels draw on the same bounds.
    bool connectionFull = false;
    if (!tooMany && !tooLarge) {
        using Kind = QVPConnectionAllowance::Kind;
        connectionFull = !m_allowance->take(Kind::ClipboardWaiting);
        if (!connectionFull && !m_allowance->take(Kind::ClipboardWaitingBytes, cost)) {
            m_allowance->give(Kind::ClipboardWaiting);
            connectionFull = true;
        }
    }
    if (!tooMany && !tooLarge && !connectionFull) {
        Waiting waiting;
        waiting.type = type;
        waiting.message = message;
        waiting.bytes = cost;
        m_waiting.push_back(waiting);
        m_waitingBytes += cost;
        return NResult { kNResultOK };
    }
    // A flood is one event: said once until the queue has emptied.
    if (!m_refusedWaiting && tooMany)
        NLog(kModule, this, kNLogLevelWarn, "%d messages wait behind the clipboard's reads; refusing more.",
            int(kQVPClipboardMostWaiting));
    else if (!m_refusedWaiting && tooLarge)
        NLog(kModule, this, kNLogLevelWarn, "%llu bytes wait behind the clipboard's reads; refusing more.",
            (unsigned long long)m_waitingBytes);
    else if (!m_refusedWaiting)
        NLog(kModule, this, kNLogLevelWarn,
            "the connection's clipboard channels hold %llu messages of %llu bytes behind their reads; refusing more.",
            (unsigned long long)m_allowance->held(QVPConnectionAllowance::Kind::ClipboardWaiting),
            (unsigned long long)m_allowance->held(QVPConnectionAllowance::Kind::ClipboardWaitingBytes));
    m_refusedWaiting = true;
    switch (type) {
    case kQVPClipboardMessageDataRequest:
        (void)sendStatus(static_cast<QVPClipboardMessageDataRequest*>(message)->m_transactionId,
            QVPClipboardMessageStatus::kReadFailed);
        return NResult { kNResultOK };
    case kQVPClipboardMessagePromises:
        (void)sendStatus(static_cast<QVPClipboardMessagePromises*>(message)->m_transactionId,
            QVPClipboardMessageStatus::kFailed);
        return NResult { kNResultOK };
    case kQVPClipboardMessageData:
        // Not written, or not kept, by the status each mode answers with.
        (void)sendStatus(static_cast<QVPClipboardMessageData*>(message)->m_transactionId,
            clientCap(kQVPClipboardCapAutoSyncAvailable) ? QVPClipboardMessageStatus::kFailed
                                                         : QVPClipboardMessageStatus::kWriteFailed);
        return NResult { kNResultOK };
    default: {
        // Capabilities answer no transaction: the viewer hears of them as
        // of a message that failed, without a log line of each.
        NSmartPtr<NString> detail;
        NString::withUTF8String(kQVPClipboardCapsRefused, detail);
        reportFailure(kNResultBufferFull, detail);
        return NResult { kNResultOK };
    }
    }
}

bool QVPClipboardServer::handleInTurn(const Waiting& waiting, PendingRead& read)
{
    if (!waiting.message) {
        read = waiting.read;
        return true;
    }
    NResult handled;
    switch (waiting.type) {
    case kQVPClipboardMessageDataRequest:
        return prepareRead(static_cast<QVPClipboardMessageDataRequest*>(waiting.message.get()), read);
    case kQVPClipboardMessageClientCaps:
        handled = handleClientCaps(static_cast<QVPClipboardMessageClientCaps*>(waiting.message.get()));
        break;
    case kQVPClipboardMessagePromises:
        handled = handlePromises(static_cast<QVPClipboardMessagePromises*>(waiting.message.get()));
        break;
    case kQVPClipboardMessageData: {
        auto* data = static_cast<QVPClipboardMessageData*>(waiting.message.get());
        if (!clientCap(kQVPClipboardCapAutoSyncAvailable))
            return prepareWrite(data, read);
        handled = handleData(data);
        break;
    }
    default:
        break;
    }
    if (handled.m_code < 0) {
        // Reported as the framing reports a message handled at once.
        NLog(kModule, this, kNLogLevelWarn, "decoding message failed");
        NSmartPtr<NString> detail;
        NString::withUTF8String(kQVPServerModuleDecodingFailed, detail);
        reportFailure(handled.m_code, detail);
    }
    return false;
}

void QVPClipboardServer::releaseWaiting(const Waiting& waiting)
{
    m_waitingBytes -= std::min(m_waitingBytes, waiting.bytes);
    if (!waiting.message)
        return;
    m_allowance->give(QVPConnectionAllowance::Kind::ClipboardWaiting);
    m_allowance->give(QVPConnectionAllowance::Kind::ClipboardWaitingBytes, waiting.bytes);
}

void QVPClipboardServer::clearWaiting()
{
    for (const Waiting& waiting : m_waiting)
        releaseWaiting(waiting);
    m_waiting.clear();
    m_waitingBytes = 0;
}

bool QVPClipboardServer::waitForRoomToAnswer()
{
    for (;;) {
        if (m_stopped)
            return true;
        NResult room = waitForOutputRoom(kAnswerRoomSlice);
        if (room.ok())
            return true;
        if (room.m_code == kNResultCancelled)
            return false;
    }
}

void QVPClipboardServer::readRequests()
{
    pthread_setname_np(pthread_self(), "QVPCbRead");
    NMutexLocker locker(m_mutex);
    for (;;) {
        // Each answer is made only once the connection's output has room
        // for it: a viewer that reads nothing holds the budget and one
        // answer, not one for each request waiting here. The mutex is
        // released meanwhile (held exactly once here).
        bool open = true;
        if (!m_stopped && !m_waiting.empty() && m_provider)
            open = waitForRoomToAnswer();
        if (m_stopped || !open || m_waiting.empty() || !m_provider) {
            clearWaiting();
            m_reading = false;
            m_refusedWaiting = false;
            if (m_holdsReader)
                m_allowance->give(QVPConnectionAllowance::Kind::ClipboardReaders);
            m_holdsReader = false;
            m_allowance->give(QVPConnectionAllowance::Kind::ClipboardReadingThreads);
            return;
        }
        Waiting waiting = m_waiting.front();
        m_waiting.pop_front();
        releaseWaiting(waiting);
        PendingRead read;
        if (!handleInTurn(waiting, read))
            continue;
        NSmartPtr<MQVClipboardProvider> provider = m_provider;
        // Still counted among the waiting while the owner is asked; what
        // comes meanwhile queues behind it.
        m_readUnderWay = true;
        // The owner may take long, and so may the desktop's clipboard to
        // take a write: the other entry points (the main thread's promise
        // keeper among them) must not wait for it. Held exactly once here.
        m_mutex.unlock();
        NSmartPtr<QVClipboard> clipboard;
        NResult written;
        if (read.write) {
            written = provider->setClipboard(read.write);
            provider->cancel(this);
        } else if (read.types) {
            provider->clipboardWithTypes(read.types, clipboard);
        } else {
            provider->clipboard(clipboard);
        }
        m_mutex.lock();
        m_readUnderWay = false;
        // A read or write under way when the server stopped ends unanswered.
        if (m_stopped)
            continue;
        if (read.write)
            (void)sendStatus(read.transaction,
                written.m_code != 0 ? QVPClipboardMessageStatus::kWriteFailed : QVPClipboardMessageStatus::kDone);
        else
            answerRead(read, clipboard);
    }
}

void QVPClipboardServer::answerRead(const PendingRead& read, QVClipboard* clipboard)
{
    if (!clipboard) {
        NLog(kModule, this, kNLogLevelWarn, "clipboard retrieving failed.");
        (void)sendStatus(read.transaction, QVPClipboardMessageStatus::kReadFailed);
        return;
    }
    if (!clientCap(kQVPClipboardCapFiles)) {
        NLog(kModule, this, kNLogLevelDebug, "removing files data.");
        removeFileTypesUnlessAccepted(clipboard);
    }
    NLog(kModule, this, kNLogLevelDebug, "sending: [%d] Data.", int(read.transaction));
    NSmartPtr<QVPClipboardMessageData> data = NMakeObject<QVPClipboardMessageData>(read.transaction, clipboard);
    (void)sendMessage(data.get());
}

bool QVPClipboardServer::prepareWrite(QVPClipboardMessageData* message, PendingRead& out)
{
    uint32_t transaction = message->m_transactionId;
    QVClipboard* clipboard = message->m_clipboard.get();
    NLog(kModule, this, kNLogLevelDebug, "got: [%d] Data:", int(transaction));
    if (!clipboard || !clipboard->addSourceId(m_serverId))
        return false;
    NLog(kModule, this, kNLogLevelDebug, "%N", clipboard);
    NLog(kModule, this, kNLogLevelDebug, "manual, filling clipboard.");
    out.transaction = transaction;
    out.types = nullptr;
    out.write = clipboard;
    return true;
}

NResult QVPClipboardServer::handleData(QVPClipboardMessageData* message)
{
    uint32_t transaction = message->m_transactionId;
    QVClipboard* clipboard = message->m_clipboard.get();
    NLog(kModule, this, kNLogLevelDebug, "got: [%d] Data:", int(transaction));
    if (!clipboard || !clipboard->addSourceId(m_serverId))
        return NResult { kNResultOK };
    NLog(kModule, this, kNLogLevelDebug, "%N", clipboard);

    if (int32_t(transaction) != m_keptTransaction) {
        NLog(kModule, this, kNLogLevelWarn, "terminated trx, ignoring.");
        return NResult { kNResultOK };
    }

    NLog(kModule, this, kNLogLevelDebug, "autosync, keeping promise.");
    NResult kept = m_provider->keepPromise(this, clipboard);
    if (m_isLastPromise) {
        NLog(kModule, this, kNLogLevelDebug, "was last promise.");
        NResult sent = sendStatus(transaction,
            kept.m_code != 0 ? QVPClipboardMessageStatus::kFailed : QVPClipboardMessageStatus::kDone);
        if (sent.failed())
            return sent;
        m_keptTransaction = 0;
        m_boardHoldsPromises = false;
        m_provider->cancel(this);
        m_notifyUser = false;
        return NResult { kNResultOK };
    }
    if (kept.m_code == kNResultIncomplete && m_acceptsEmptyPromiseData)
        kept = NResult { kNResultOK };
    if (kept.m_code != 0) {
        NLog(kModule, this, kNLogLevelWarn, "error while keeping promise, failing.");
        NResult sent = sendStatus(transaction, QVPClipboardMessageStatus::kFailed);
        if (sent.failed())
            return sent;
        m_keptTransaction = 0;
        m_boardHoldsPromises = false;
        m_provider->cancel(this);
    }
    if (m_notifyUser) {
        NResult sent = sendStatus(transaction, QVPClipboardMessageStatus::kDone);
        if (sent.failed())
            return sent;
        m_notifyUser = false;
    }
    return NResult { kNResultOK };
}

// File contracts: the sending side.

void QVPClipboardServer::startIndexing()
{
    cancelIndexerLocked();
    QVPClipboardFileIndexator::create(this, m_proposalClipboard, m_indexer);
}

void QVPClipboardServer::endSendContract(int32_t contractId)
{
    NSmartPtr<QVFileContract> contract;
    m_sendContracts->remove(m_contractOwner, contractId, contract);
    if (contract)
        (void)contract->close();
}

bool QVPClipboardServer::makeRoomForSendContract()
{
    // The viewer is not told of a contract that ends: a block it asks of
    // one is answered as of a contract this server does not hold. Those of
    // other channels are released here too: the last reference closes
    // their files, and their servers read no block of them any more.
    std::vector<QVPClipboardSendContracts::Ended> ended;
    bool placed = m_sendContracts->makeRoom(m_contractOwner, m_proposalCopy, kQVPClipboardMostUnfetchedOfACopy, ended);
    for (const QVPClipboardSendContracts::Ended& gone : ended) {
        if (gone.unfetchedOfTheCopy) {
            NLog(kModule, this, kNLogLevelDebug, "a newer acceptance of the offer ends unfetched contract %d.",
                int(gone.contractId));
            (void)gone.contract->close();
        } else if (gone.owner == m_contractOwner) {
            NLog(kModule, this, kNLogLevelDebug,
                "contract %d, not asked for a block for %.0f s, ends for a newer one.", int(gone.contractId),
                gone.idleSeconds);
            (void)gone.contract->close();
        } else {
            NLog(kModule, this, kNLogLevelDebug,
                "contract %d of another clipboard channel, not asked for a block for %.0f s, ends for a newer one.",
                int(gone.contractId), gone.idleSeconds);
        }
    }
    return placed;
}

void QVPClipboardServer::sendIndexingError()
{
    NLog(kModule, this, kNLogLevelDebug, "sending: [%d] Promises for FC indexing error", m_promisesTransaction);
    NSmartPtr<QVPClipboardMessagePromises> promises
        = NMakeObject<QVPClipboardMessagePromises>(uint32_t(m_promisesTransaction), nullptr);
    promises->m_fileContractId = -2;
    (void)sendMessage(promises.get());
}

void QVPClipboardServer::indexingFinished(NData* index, int32_t result)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<QVClipboard> clipboard = m_proposalClipboard;
    if (result != 0 || !clipboard) {
        sendIndexingError();
        return;
    }
    // Each contract keeps its index until the viewer closes it.
    bool placed = index && makeRoomForSendContract();
    if (index && !placed) {
        // A flood is one event: said once until a contract is made.
        if (!m_refusedAccept)
            NLog(kModule, this, kNLogLevelWarn,
                "%zu file contracts are open for the connection, each asked for a block within the last %.0f s: "
                "no further one is made.",
                m_sendContracts->count(), QVPClipboardSendContracts::inUseSeconds());
        m_refusedAccept = true;
        sendIndexingError();
        return;
    }
    m_refusedAccept = false;
    ++m_promisesTransaction;
    if (!clientCap(kQVPClipboardCapFiles)) {
        NLog(kModule, this, kNLogLevelDebug, "removing file promise.");
        removeFileTypesUnlessAccepted(clipboard);
    }
    clipboard->setFileContractData(index);
    int32_t contractId = -1;
    if (placed && !clipboard->hasFileContract())
        m_sendContracts->giveBack();
    if (placed && clipboard->hasFileContract()) {
        NSmartPtr<QVFileSendContract> contract;
        QVFileSendContract::create(contract);
        contractId = m_nextContractId++;
        contract->setContractId(contractId);
        NSmartPtr<NDictionary> info;
        clipboard->fileContractInfo(info);
        contract->setIndex(info);
        m_sendContracts->add(m_contractOwner, contractId, m_proposalCopy, contract.get());
    }
    NLog(kModule, this, kNLogLevelDebug, "sending: [%d] Promises on Index Ready.", m_promisesTransaction);
    NSmartPtr<QVPClipboardMessagePromises> promises
        = NMakeObject<QVPClipboardMessagePromises>(uint32_t(m_promisesTransaction), clipboard.get());
    promises->m_fileContractId = contractId;
    (void)sendMessage(promises.get());
}

NResult QVPClipboardServer::handleBlockRequest(QVPClipboardMessageFileContractBlockRequest* message)
{
    // Asked now, unless the request is refused below.
    bool asked = message->m_size >= 0 && message->m_offset >= 0;
    NSmartPtr<QVFileContract> contract;
    m_sendContracts->find(m_contractOwner, message->m_contractId, asked, contract);
    if (!contract) {
        NLog(kModule, this, kNLogLevelWarn, "sending error: [%d] FileContract block.", message->m_contractId);
        NSmartPtr<QVPClipboardMessageFileContractBlock> block = NMakeObject<QVPClipboardMessageFileContractBlock>(
            message->m_fileId, message->m_contractId, message->m_blockId,
            int8_t(QVPClipboardMessageFileContractBlock::kStateNoContract), message->m_offset, nullptr);
        return sendMessage(block.get());
    }
    NSmartPtr<NData> data;
    if (message->m_size < 0 || message->m_offset < 0) {
        // Never sized or sought: the viewer's numbers are not trusted.
        NLog(kModule, this, kNLogLevelWarn, "block request of %lld bytes at %lld refused.",
            (long long)message->m_size, (long long)message->m_offset);
    } else {
        int64_t size = message->m_size > kQVFileContractMaxBlockSize ? kQVFileContractMaxBlockSize : message->m_size;
        contract->readBlock(message->m_blockId, message->m_offset, size, data);
    }
    int8_t state = data ? QVPClipboardMessageFileContractBlock::kStateData
                        : QVPClipboardMessageFileContractBlock::kStateReadFailed;
    NSmartPtr<QVPClipboardMessageFileContractBlock> block = NMakeObject<QVPClipboardMessageFileContractBlock>(
        message->m_fileId, message->m_contractId, message->m_blockId, state, message->m_offset, data.get());
    return sendMessage(block.get());
}

void QVPClipboardServer::handleContractClose(int32_t contractId)
{
    NLog(kModule, this, kNLogLevelDebug, "got: [%d] FileContract close.", contractId);
    endSendContract(contractId);
}

// File contracts: the receiving side.

NResult QVPClipboardServer::requestBlock(int32_t contractId, int32_t fileId, int32_t blockId, int64_t offset,
    int64_t size)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<QVPClipboardMessageFileContractBlockRequest> request
        = NMakeObject<QVPClipboardMessageFileContractBlockRequest>(fileId, contractId, blockId, size, offset);
    return sendMessage(request.get());
}

NResult QVPClipboardServer::handleBlock(QVPClipboardMessageFileContractBlock* message)
{
    int32_t contractId = message->m_contractId;
    auto found = m_receiveContracts.find(contractId);
    switch (message->m_state) {
    case QVPClipboardMessageFileContractBlock::kStateData:
        if (found == m_receiveContracts.end()) {
            NLog(kModule, this, kNLogLevelWarn, "Invalid FC msg #1");
            return NResult { kNResultFail };
        }
        return found->second->receiveBlock(0, message->m_fileId, message->m_offset, message->m_data);
    case QVPClipboardMessageFileContractBlock::kStateFailed:
    case QVPClipboardMessageFileContractBlock::kStateReadFailed: {
        NLog(kModule, this, kNLogLevelWarn, "Failed to request data block for contract (closing): %d", contractId);
        if (found == m_receiveContracts.end()) {
            NLog(kModule, this, kNLogLevelWarn, "Invalid FC msg #2");
            return NResult { kNResultFail };
        }
        NSmartPtr<QVFileContract> contract = found->second;
        m_receiveContracts.erase(found);
        contract->setDataSource(nullptr);
        (void)contract->close();
        return NResult { kNResultOK };
    }
    default:
        NLog(kModule, this, kNLogLevelWarn, "Invalid FC msg #3");
        return NResult { kNResultFail };
    }
}

NResult QVPClipboardServer::closeContract(int32_t contractId)
{
    NMutexLocker locker(m_mutex);
    m_receiveContracts.erase(contractId);
    NLog(kModule, this, kNLogLevelDebug, "sending close File Contract: contract: %d", contractId);
    NSmartPtr<QVPClipboardMessageFileContractClose> close
        = NMakeObject<QVPClipboardMessageFileContractClose>(contractId);
    return sendMessage(close.get());
}

void QVPClipboardServer::addRunner(QVFileContractRunner* runner)
{
    NMutexLocker locker(m_mutex);
    std::vector<NSmartPtr<QVFileContractRunner>> kept;
    for (NSmartPtr<QVFileContractRunner>& old : m_runners) {
        old->abandon();
        if (!old->isFinished())
            kept.push_back(old);
    }
    if (runner)
        kept.push_back(runner);
    m_runners.swap(kept);
}
