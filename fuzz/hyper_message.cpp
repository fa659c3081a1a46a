// fuzz-link: zu_transport
// Reads arbitrary bytes the way the peer broker reads what the tunnel
// service, the peer and the network send it. The first byte chooses the
// reader: 0, a frame body as a broker message (and, for "peerinfo", the
// peer's description); 1, a direct stream's hello; 2, a hole-punching
// datagram, sealed and plain. Checks that a message keeps the whole
// dictionary, that the hello check answers only its codes, and that an
// opened datagram is a dictionary.

#include <cstdint>
#include <cstdlib>

#include "ZuShared/coding/NAESCryptorECB.h"
#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"
#include "transport/QVHyperConnection.h"
#include "transport/QVHyperMessage.h"
#include "transport/QVHyperP2P.h"
#include "transport/QVHyperPeerInfo.h"
#include "transport/QVHyperSettings.h"

namespace {

const uint8_t kFuzzKey[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };

// A host broker whose peer "viewer-1" offers encryption.
QVHyperConnection* fuzzBroker()
{
    static NSmartPtr<QVHyperConnection> broker;
    if (broker)
        return broker.get();
    NSmartPtr<QVHyperSettings> settings;
    QVHyperSettings::create(settings);
    NData::withBytes(kFuzzKey, sizeof kFuzzKey, settings->streamKey);
    broker = NMakeObject<QVHyperConnection>(NSTR("T"), nullptr, NSTR("host-1"), nullptr, settings.get(), nullptr);
    NSmartPtr<NMutableDictionary> peer, frame;
    NMutableDictionary::create(peer);
    peer->setObjectForKey(NSTR("viewer-1"), NSTR("machineuid"));
    NSmartPtr<NArray> methods;
    NArray::withObject(NSTR("aes128_cbc"), methods);
    peer->setObjectForKey(methods.get(), NSTR("crypt_methods"));
    NMutableDictionary::create(frame);
    frame->setObjectForKey(NSTR("response"), NSTR("type"));
    frame->setObjectForKey(NSTR("peerinfo"), NSTR("message"));
    frame->setObjectForKey(peer.get(), NSTR("peerinfo"));
    NSmartPtr<QVHyperMessage> message;
    QVHyperMessage::withDictionary(frame.get(), message);
    broker->takePeerInfo(message.get());
    broker->makeCryptor();
    fuzzCheck(broker->cryptorForTesting() != nullptr);
    return broker.get();
}

void fuzzMessage(const uint8_t* data, size_t size)
{
    NSmartPtr<NObject> object;
    NPropertyList::withBinaryBytes(data, size, object);
    NSmartPtr<QVHyperMessage> message;
    QVHyperMessage::withDictionary(object.get(), message);
    if (!message)
        return;
    NDictionary* dictionary = NCast<NDictionary>(object.get());
    fuzzCheck(dictionary && message->payload() == dictionary);
    NSmartPtr<NString> type;
    dictionary->getString(NSTR("type"), type);
    fuzzCheck(message->isRequest() == type->isEqual(NSTR("request")));
    NSmartPtr<NMutableDictionary> form;
    message->dictionary(form);
    fuzzCheck(form->count() == dictionary->count());
    NSmartPtr<NDictionary> peer;
    dictionary->getDictionary(NSTR("peerinfo"), peer);
    if (peer) {
        NSmartPtr<QVHyperPeerInfo> info;
        QVHyperPeerInfo::withDictionary(peer.get(), info);
        fuzzCheck(info != nullptr);
    }
    // A broker of its own: the fuzzed peer must not change the hello key's.
    NSmartPtr<QVHyperConnection> broker
        = NMakeObject<QVHyperConnection>(NSTR("T"), nullptr, NSTR("host-1"), nullptr, nullptr, nullptr);
    broker->takePeerInfo(message.get());
    (void)broker->comparePeerVersion(1, 1);
}

void fuzzHello(const uint8_t* data, size_t size)
{
    NSmartPtr<NData> bytes;
    NData::withBytes(data, size, bytes);
    int32_t code = fuzzBroker()->checkHello(bytes.get()).m_code;
    fuzzCheck(code == 0 || code == -1 || code == -10);
}

void fuzzDatagram(const uint8_t* data, size_t size)
{
    NSmartPtr<NMutableDictionary> opened;
    QVHyperP2P::openDatagram(data, size, fuzzBroker()->cryptorForTesting(), 16, opened);
    fuzzCheck(!opened || NCast<NDictionary>(opened.get()));
    QVHyperP2P::openDatagram(data, size, nullptr, 16, opened);
    fuzzCheck(!opened || NCast<NDictionary>(opened.get()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size < 1)
        return 0;
    switch (data[0] % 3) {
    case 0:
        fuzzMessage(data + 1, size - 1);
        break;
    case 1:
        fuzzHello(data + 1, size - 1);
        break;
    default:
        fuzzDatagram(data + 1, size - 1);
        break;
    }
    return 0;
}
