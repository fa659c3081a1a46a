#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "filetransfer/MQVClipboardFileContractDataSource.h"
#include "filetransfer/MQVClipboardPromiseKeeperDataSource.h"
#include "filetransfer/MQVClipboardStateAlert.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPServerModule.h"

class MQVClipboardProvider;
class NDictionary;
class NGUID;
class NMutableArray;
class NRunLoop;
class QVClipboard;
class QVFileContract;
class QVPClipboardSendContracts;
class QVPConnectionAllowance;
class QVFileContractRunner;
class QVPClipboardFileIndexator;
class QVPClipboardMessage;
class QVPClipboardMessageClientCaps;
class QVPClipboardMessageData;
class QVPClipboardMessageDataRequest;
class QVPClipboardMessageFileContractBlock;
class QVPClipboardMessageFileContractBlockRequest;
class QVPClipboardMessagePromises;

// The channel module of "CLIPBOARD…" channels: exchanges capabilities with
// the viewer, announces local clipboard changes to it as promises (types
// without data) while the viewer wants automatic synchronisation, answers
// its data requests, writes the clipboards it sends to the local pasteboard,
// keeps its promises on the local pasteboard (a local paste fetches the data
// from the viewer at that moment), and moves copied files both ways through
// file contracts. All pasteboard work goes through the clipboard provider of
// the connection's parameters, else the shared "QVAgentUserPBHelper".
//
// Every entry point takes the module's recursive mutex: messages arrive on
// the transport's reader thread (with the mutex held by the framing), the
// provider's notices on the channel's run loop, keepPromise on the main
// thread (the local reader then waits for the viewer's data, which arrives
// on the reader thread; the main thread does not), indexingFinished on the indexer's thread,
// requestBlock and closeContract on the contracts' threads. The mutex is
// released around every cancellation of the indexer, whose thread ends by
// calling indexingFinished.
//
// A data request is read on a thread of its own ("QVPCbRead"), one request
// after another in the order they came, without the mutex: the read waits
// for the program that owns the clipboard (up to the promise timeout), and
// the transport's reader thread also carries the viewer's other channels,
// its input among them, which must not wait behind it. A manual write of
// the viewer's Data is made there too, in turn, as it waits for the
// desktop's clipboard to take it (up to 10 s). While reads wait,
// the viewer's later messages that change the pasteboard or what a read
// answers (ClientCaps, Promises, Data, and DataRequest itself) wait behind
// them on the same queue and are handled on that thread in their turn, so
// that every read sees the pasteboard as it was when the viewer asked. The
// file-contract messages are not held: their answers may leave before the
// Data of an earlier request. At most kQVPClipboardMostWaiting messages
// wait (the read under way among them), of kQVPClipboardMostWaitingBytes
// at most together; beyond that each is refused at once, a request with
// the read-failed status. The connection's other clipboard channels draw on
// the same bounds (QVPConnectionAllowance), and so does the reading thread:
// a request that would need a third read at once for the connection's open
// channels is refused with the read-failed status too, as is one while the
// reads of channels already closed still hold the connection's reading
// threads (a stopped server gives its read's place back at once, its thread
// ends when the read returns). Before each read, and before each
// waiting message in its turn, the reading thread waits while the
// connection's output holds more than its budget: the answers of a viewer
// that does not read are not made faster than it reads them.
// Messages that may wait behind the clipboard's reads, as many as the X
// clipboard lets wait for its board: without a bound a viewer whose
// requests the owner never answers would grow the queue without end (the
// transport no longer holds it back).
constexpr size_t kQVPClipboardMostWaiting = 64;
// The bytes of the messages waiting so: a message may carry 16 MiB, and
// 63 of them would hold a gigabyte while one owner does not answer. A
// message counts with what it holds once decoded: its bytes, and for each
// type of its clipboard (or key of its capabilities)
// kQVPClipboardDecodedEntryBytes more, the objects a decoded type takes
// (about 260 bytes measured) beside its name and data; counted by its bytes
// alone, a few bytes a type on the wire, 64 MiB of small types held 1.5 GiB.
constexpr size_t kQVPClipboardMostWaitingBytes = 64 * 1024 * 1024;
constexpr size_t kQVPClipboardDecodedEntryBytes = 320;
// Sending file contracts are kept at most QVPConnectionAllowance::
// kSendContracts at once for all the clipboard channels of a connection
// (QVPClipboardSendContracts): each holds the index of the copied files
// until the viewer closes it. At the bound a new contract ends the one of
// any of the connection's clipboard channels that the viewer asked for a
// block least recently; when every one was asked within a minute (or made
// within it), the acceptance is answered as an indexing that failed.
// Contracts of the copy offered now that the viewer has asked no block of,
// kept at once: each acceptance answers with a contract of its own, and
// a viewer may accept again before its person has chosen where to save the
// first. Beyond them the oldest such contract ends.
constexpr size_t kQVPClipboardMostUnfetchedOfACopy = 4;

class QVPClipboardServer : public QVPServerModule,
                           public MQVClipboardPromiseKeeperDataSource,
                           public MQVClipboardFileContractDataSource,
                           public MQVClipboardStateAlert {
    N_CLASS(QVPClipboardServer, QVPServerModule, MQVClipboardPromiseKeeperDataSource,
        MQVClipboardFileContractDataSource, MQVClipboardStateAlert)
public:
    QVPClipboardServer();
    ~QVPClipboardServer() override;

    // A name of more than 8 bytes beginning with "CLIPBOARD", while not
    // started: a further channel gets a server of its own.
    bool acceptsChannel(int64_t channel, NData* name) override;
    bool requiresRemoteControl() override { return true; }
    NResult handleMessage(const uint8_t* bytes, uint64_t length) override;
    // A file contract's block request waits while the output is over its
    // budget, and a contract's close behind what waits; everything else is
    // acted on at once (reads of the clipboard answer from their own
    // thread, as the output has room).
    QVPMessageTurn messageTurn(const uint8_t* bytes, uint64_t length) override;
    // -1 when no clipboard provider can be had.
    NResult start(QVPChannelParams* params) override;
    void stop() override;

    // MQVClipboardPromiseKeeperDataSource: a local application pastes a
    // promised type; asks the viewer for it within the kept transaction.
    NResult keepPromise(NString* type, bool isLast, bool notifyUser) override;
    NResult promiseKeepingCancelled() override;

    // MQVClipboardFileContractDataSource, for receiving contracts.
    NResult requestBlock(int32_t contractId, int32_t fileId, int32_t blockId, int64_t offset, int64_t size) override;
    NResult closeContract(int32_t contractId) override;
    void addRunner(QVFileContractRunner* runner) override;

    // MQVClipboardStateAlert: the indexing of the offered files ended.
    void indexingFinished(NData* index, int32_t result) override;

    // This server's source id in the clipboards it handles.
    void serverId(NSmartPtr<NGUID>& out);

    // Tests: makes the receiving file contracts instead of the class
    // factory; an empty function restores the factory.
    void setContractFactoryForTesting(std::function<void(NSmartPtr<QVFileContract>&)> factory);

private:
    NResult sendMessage(MDataCoding* message);
    NResult sendStatus(uint32_t transactionId, uint8_t status);
    NResult sendServerCaps();
    bool clientCap(NString* key);

    // Provider notices, delivered on the run loop.
    void clipboardModified();
    void statusChanged();
    // promiseKeepingCancelled told on the run loop.
    void promisesReplaced();
    NResult promiseKeepingCancelledLocked();

    NResult handleClientCaps(QVPClipboardMessageClientCaps* message);
    NResult handlePromises(QVPClipboardMessagePromises* message);
    NResult handleDataRequest(QVPClipboardMessageDataRequest* message);
    // A data request to read (no types: the entire clipboard), or a
    // clipboard of the viewer's to write (manual mode).
    struct PendingRead {
        uint32_t transaction = 0;
        NSmartPtr<NMutableArray> types;
        NSmartPtr<QVClipboard> write;
    };
    // A message waiting for the reading thread: a read already prepared, or
    // a message (of `type`) still to handle in its turn.
    struct Waiting {
        PendingRead read;
        uint8_t type = 0;
        NSmartPtr<QVPClipboardMessage> message;
        // What the message holds decoded (waitingCost), counted in
        // m_waitingBytes and in the connection's allowance; 0 for a read
        // that nothing waited in front of.
        uint64_t bytes = 0;
    };
    // Takes the message out of the counts (it leaves the queue).
    void releaseWaiting(const Waiting& waiting);
    // Empties the queue.
    void clearWaiting();
    // The reading thread's turn: waits while the connection's output holds
    // more than its budget. False once the channel's output has closed.
    bool waitForRoomToAnswer();
    // Logs the request and checks it; false when it was answered at once
    // (nothing to read), else `out` is the read to make.
    bool prepareRead(QVPClipboardMessageDataRequest* message, PendingRead& out);
    // A viewer's Data in manual mode: false when there is nothing to write
    // (no clipboard, or this server's own), else `out` is the write to make.
    bool prepareWrite(QVPClipboardMessageData* message, PendingRead& out);
    // Queues the read or write and starts the reading thread when it does
    // not run.
    NResult startReading(const Waiting& waiting);
    // While reads wait: queues the message behind them, or refuses it when
    // too many wait.
    NResult waitBehindReads(uint8_t type, QVPClipboardMessage* message, uint64_t length);
    // A waiting message in its turn, on the reading thread; true when it is
    // a read to make (`read` then holds it).
    bool handleInTurn(const Waiting& waiting, PendingRead& read);
    void answerRead(const PendingRead& read, QVClipboard* clipboard);
    // The reading thread's body: handles the waiting messages and makes the
    // reads until none is left, or the server stopped.
    void readRequests();
    // The viewer's Data in automatic mode: the kept promise's data.
    NResult handleData(QVPClipboardMessageData* message);
    NResult handleBlock(QVPClipboardMessageFileContractBlock* message);
    NResult handleBlockRequest(QVPClipboardMessageFileContractBlockRequest* message);
    void handleContractClose(int32_t contractId);
    // Before a newer offer's receiving contract: ends the one of the same
    // id and those whose files nobody fetches (not yet asked for, cancelled
    // or done), so that what the viewer offers without end is not kept
    // without end. Those that download go on.
    void endReceivingContractsBefore(int32_t contractId);
    void startIndexing();
    // Before a new sending contract of the copy offered now: ends the
    // oldest contracts of that copy the viewer has asked no block of beyond
    // kQVPClipboardMostUnfetchedOfACopy - 1, then takes the new one's place
    // among the connection's contracts, ending the one least recently asked
    // for a block while there is none. False when every contract kept is
    // in use.
    bool makeRoomForSendContract();
    // Closes the sending contract and gives its place back.
    void endSendContract(int32_t contractId);
    // The Promises that tell the viewer the offered files cannot be had.
    void sendIndexingError();
    // What a message waiting behind the reads holds, as counted against
    // kQVPClipboardMostWaitingBytes.
    static uint64_t waitingCost(uint8_t type, QVPClipboardMessage* message, uint64_t length);
    // Cancels and drops the indexer with the mutex released.
    void cancelIndexerLocked();
    // Removes the file-list type, and file URLs too, when the viewer takes
    // neither.
    void removeFileTypesUnlessAccepted(QVClipboard* clipboard);

    NSmartPtr<NRunLoop> m_runLoop;
    int32_t m_nextContractId = 0;
    // The sending contracts are kept with the connection's, under this
    // server's owner id.
    NSmartPtr<QVPClipboardSendContracts> m_sendContracts;
    const uint64_t m_contractOwner;
    std::map<int32_t, NSmartPtr<QVFileContract>> m_receiveContracts;
    std::vector<NSmartPtr<QVFileContractRunner>> m_runners;
    NSmartPtr<NGUID> m_serverId;
    QVPChannelMessageBuffer m_encodeBuffer { 0x8000 };
    NSmartPtr<MQVClipboardProvider> m_provider;
    NSmartPtr<NDictionary> m_clientCaps;
    int32_t m_promisesTransaction = 0;
    int32_t m_keptTransaction = 0;
    // The pasteboard holds the promises this server put there for the
    // viewer: reading it back would only ask the viewer. A local copy that
    // replaces them, or the end of their keeping, clears it; the kept
    // transaction stays for the viewer's Data.
    bool m_boardHoldsPromises = false;
    bool m_isLastPromise = true;
    bool m_notifyUser = false;
    bool m_acceptsEmptyPromiseData = false;
    NSmartPtr<QVClipboard> m_proposalClipboard;
    uint64_t m_proposalCopy = 0;    // counts the offers of m_proposalClipboard
    NSmartPtr<QVPClipboardFileIndexator> m_indexer;
    std::deque<Waiting> m_waiting;
    uint64_t m_waitingBytes = 0;    // of the messages in m_waiting
    bool m_reading = false;         // the reading thread runs
    bool m_readUnderWay = false;    // a read waits for the provider
    bool m_refusedWaiting = false;  // said once until the queue empties
    bool m_refusedAccept = false;   // said once until a contract is made
    // What this server holds is counted in its connection's allowance too
    // (its own until start()).
    NSmartPtr<QVPConnectionAllowance> m_allowance;
    bool m_holdsReader = false;     // the reading thread's place is taken
    bool m_refusedReader = false;   // said once until a reading thread starts
    bool m_stopped = false;
    bool m_started = false;
    std::function<void(NSmartPtr<QVFileContract>&)> m_contractFactoryForTesting;
};
