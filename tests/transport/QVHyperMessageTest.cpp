#include "transport/QVHyperMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/coding/NAESCryptorECB.h"
#include "ZuShared/coding/NJSON.h"
#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/text/NString.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"
#include "transport/QVHyperConnection.h"
#include "transport/QVHyperPeerInfo.h"
#include "transport/QVHyperSettings.h"

namespace {

NSmartPtr<NObject> hyperJSON(const std::string& json)
{
    NSmartPtr<NString> text;
    NString::withStdString(json, kNStringEncodingUTF8, text);
    NSmartPtr<NObject> object;
    EXPECT_EQ(NJSON::parse(text, object).m_code, 0) << json;
    return object;
}

std::string hypertestString(NDictionary* dictionary, const char* key)
{
    NSmartPtr<NString> name, value;
    NString::withUTF8String(key, name);
    dictionary->getString(name, value);
    return value ? value->stdString() : std::string();
}

std::string hyperJSONOf(NObject* object)
{
    NSmartPtr<NString> json;
    NJSON::stringWithObject(object, json);
    return json ? json->stdString() : "(none)";
}

NSmartPtr<NString> hyperString(const char* text)
{
    NSmartPtr<NString> out;
    NString::withUTF8String(text, out);
    return out;
}

const uint8_t kHyperKey[16] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
    0xee, 0xff };

// A broker whose peer (`peer`) offers encryption, keyed with kHyperKey.
NSmartPtr<QVHyperConnection> hyperBroker(const char* machine, const char* peer, bool client, const char* token = "T")
{
    NSmartPtr<QVHyperSettings> settings;
    QVHyperSettings::create(settings);
    NData::withBytes(kHyperKey, sizeof kHyperKey, settings->streamKey);
    NSmartPtr<QVHyperConnection> broker = NMakeObject<QVHyperConnection>(hyperString(token).get(), nullptr,
        hyperString(machine).get(), client ? hyperString(peer).get() : nullptr, settings.get(), nullptr);
    NSmartPtr<NObject> info = hyperJSON(std::string("{\"type\":\"response\",\"message\":\"peerinfo\","
                                                    "\"peerinfo\":{\"machineuid\":\"")
        + peer + "\",\"hyperversion\":\"1.1\",\"crypt_methods\":[\"aes128_cbc\"]}}");
    NSmartPtr<QVHyperMessage> message;
    QVHyperMessage::withDictionary(info.get(), message);
    broker->takePeerInfo(message.get());
    broker->makeCryptor();
    return broker;
}

// The plain block `plist` framed as a hello: its length (or `declared`),
// the list, zero padding to 1024 bytes, encrypted with kHyperKey.
NSmartPtr<NMutableData> hyperSealed(NData* plist, uint32_t declared)
{
    NSmartPtr<NMutableData> block;
    NMutableData::withLength(1024, block);
    uint8_t* p = block->mutableBytes();
    p[0] = uint8_t(declared);
    p[1] = uint8_t(declared >> 8);
    p[2] = uint8_t(declared >> 16);
    p[3] = uint8_t(declared >> 24);
    if (plist)
        memcpy(p + 4, plist->bytes(), std::min<uint64_t>(plist->length(), 1020));
    NSmartPtr<NAESCryptorECB> cryptor;
    EXPECT_EQ(NAESCryptorECB::create(kHyperKey, 128, cryptor).m_code, 0);
    EXPECT_EQ(cryptor->encrypt(p, 1024, nullptr).m_code, 0);
    return block;
}

} // namespace

TEST(QVHyperMessage, ReadsFramesByTheirTypeAndMessage)
{
    struct Case {
        const char* json;
        bool isMessage;
        bool isRequest;
        const char* name;
    };
    const Case cases[] = {
        { R"({"type":"response","message":"candidates","candidates":["udp://1.2.3.4:5"],"nat":1})", true, false,
            "candidates" },
        { R"({"type":"request","message":"clientinfo"})", true, true, "clientinfo" },
        { R"({"type":"Request","message":"p2p"})", true, false, "p2p" },
        { R"({"type":"whatever","message":"x"})", true, false, "x" },
        { R"({"message":"candidates"})", false, false, "" },
        { R"({"type":"request","message":7})", false, false, "" },
        { R"(["type","message"])", false, false, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        NSmartPtr<NObject> object = hyperJSON(c.json);
        NSmartPtr<QVHyperMessage> message;
        QVHyperMessage::withDictionary(object.get(), message);
        ASSERT_EQ(bool(message), c.isMessage);
        if (!message)
            continue;
        EXPECT_EQ(message->isRequest(), c.isRequest);
        EXPECT_EQ(message->name()->stdString(), c.name);
        // The payload is the whole dictionary.
        EXPECT_EQ(message->payload()->count(), NCast<NDictionary>(object.get())->count());
    }
}

TEST(QVHyperMessage, DictionaryFormPutsTypeAndMessageFirst)
{
    NSmartPtr<QVHyperMessage> bare;
    QVHyperMessage::request(NSTR("starttunnel"), nullptr, bare);
    NSmartPtr<NMutableDictionary> form;
    bare->dictionary(form);
    EXPECT_EQ(form->count(), 2u);
    EXPECT_EQ(hypertestString(form.get(), "type"), "request");
    EXPECT_EQ(hypertestString(form.get(), "message"), "starttunnel");

    NSmartPtr<NObject> payload = hyperJSON(R"({"candidates":[],"nat":6})");
    NSmartPtr<QVHyperMessage> response;
    QVHyperMessage::response(NSTR("candidates"), NCast<NDictionary>(payload.get()), response);
    response->dictionary(form);
    EXPECT_EQ(form->count(), 4u);
    EXPECT_EQ(hypertestString(form.get(), "type"), "response");
    EXPECT_EQ(hypertestString(form.get(), "message"), "candidates");
    NSmartPtr<NNumber> nat;
    form->getNumber(NSTR("nat"), nat);
    ASSERT_TRUE(nat);
    EXPECT_EQ(nat->intValue(), 6);

    // The clientinfo request is 82 bytes as a binary property list.
    NSmartPtr<QVHyperMessage> clientInfo;
    QVHyperMessage::request(NSTR("clientinfo"), nullptr, clientInfo);
    clientInfo->dictionary(form);
    NSmartPtr<NMutableData> bytes;
    NPropertyList::binaryData(form.get(), bytes);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->length(), 82u);
}

TEST(QVHyperPeerInfo, ParsesVersionsAndAddresses)
{
    struct Case {
        const char* version;
        int32_t major;
        int32_t minor;
    };
    const Case cases[] = { { "1.1", 1, 1 }, { "2.7", 2, 7 }, { "1", 0, 0 }, { "1.1.1", 0, 0 }, { "x.3", 0, 3 },
        { nullptr, 0, 0 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version ? c.version : "(none)");
        QVHyperPeerInfo info(nullptr, nullptr, nullptr, nullptr, c.version ? hyperString(c.version).get() : nullptr,
            nullptr, nullptr, nullptr);
        EXPECT_EQ(info.versionMajor(), c.major);
        EXPECT_EQ(info.versionMinor(), c.minor);
    }
    NSmartPtr<NObject> peer = hyperJSON(R"({"external_ip":"203.0.113.9","internal_ip":"gw.example","machineuid":7,)"
                                        R"("udp_protocols":["nudp"],"hyperversion":"1.1"})");
    NSmartPtr<QVHyperPeerInfo> info;
    QVHyperPeerInfo::withDictionary(NCast<NDictionary>(peer.get()), info);
    ASSERT_TRUE(info->externalAddress());
    NSmartPtr<NString> text;
    info->externalAddress()->stringValue(text);
    EXPECT_EQ(text->stdString(), "203.0.113.9");
    EXPECT_FALSE(info->internalAddress()); // a host name is no address
    EXPECT_FALSE(info->machineUID());      // a number is no machine uid
    EXPECT_TRUE(info->speaksUDPProtocol(NSTR("nudp")));
    EXPECT_FALSE(info->cryptMethods());
}

TEST(QVHyperConnection, TakesPeerInfoAndOwnExternalEndpoint)
{
    NSmartPtr<QVHyperConnection> broker
        = NMakeObject<QVHyperConnection>(NSTR("T"), nullptr, NSTR("host-1"), nullptr, nullptr, nullptr);
    struct Step {
        const char* json;
        const char* external; // own endpoint afterwards, "" for none
    };
    const Step steps[] = {
        { R"({"type":"response","message":"peerinfo","peerinfo":{"machineuid":"v"},"external_ip":"198.51.100.4",)"
          R"("external_port":40000})",
            "198.51.100.4:40000" },
        // A host name leaves the endpoint as it was.
        { R"({"type":"response","message":"peerinfo","external_ip":"gw.example","external_port":1})",
            "198.51.100.4:40000" },
        // So does a missing port.
        { R"({"type":"response","message":"peerinfo","external_ip":"192.0.2.1"})", "198.51.100.4:40000" },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.json);
        NSmartPtr<QVHyperMessage> message;
        QVHyperMessage::withDictionary(hyperJSON(step.json).get(), message);
        broker->takePeerInfo(message.get());
        ASSERT_TRUE(broker->ownExternalEndpointForTesting());
        NSmartPtr<NString> text;
        broker->ownExternalEndpointForTesting()->description(text);
        EXPECT_EQ(text->stdString(), step.external);
    }
    EXPECT_EQ(broker->peerInfoForTesting()->machineUID()->stdString(), "v");
    // The peer lists no crypt methods: no cryptor.
    broker->makeCryptor();
    EXPECT_FALSE(broker->cryptorForTesting());
}

TEST(QVHyperConnection, ClientInfoOfEachRole)
{
    NSmartPtr<QVHyperSettings> settings;
    QVHyperSettings::create(settings);
    settings->udpEnabled = false;
    NSmartPtr<QVHyperConnection> host
        = NMakeObject<QVHyperConnection>(NSTR("T"), nullptr, NSTR("host-1"), nullptr, settings.get(), nullptr);
    NSmartPtr<NMutableDictionary> info;
    host->buildClientInfo(info);
    NSmartPtr<NObject> value;
    info->objectForKey(NSTR("targetmachineuid"), value);
    EXPECT_FALSE(value);
    info->objectForKey(NSTR("udp_protocols"), value);
    EXPECT_FALSE(value);
    EXPECT_EQ(hypertestString(info, "hyperversion"), "1.1");
    EXPECT_EQ(hypertestString(info, "machineuid"), "host-1");
    EXPECT_EQ(hypertestString(info, "token"), "T");
    NSmartPtr<NArray> crypt;
    info->getArray(NSTR("crypt_methods"), crypt);
    ASSERT_TRUE(crypt);
    EXPECT_EQ(hyperJSONOf(crypt.get()), "[\"aes128_cbc\"]");
    NSmartPtr<NArray> addresses;
    info->getArray(NSTR("internal_addresses"), addresses);
    EXPECT_TRUE(addresses);

    settings->udpEnabled = true;
    NSmartPtr<QVHyperConnection> viewer
        = NMakeObject<QVHyperConnection>(NSTR("T"), nullptr, nullptr, NSTR("host-1"), settings.get(), nullptr);
    viewer->buildClientInfo(info);
    EXPECT_EQ(hypertestString(info, "targetmachineuid"), "host-1");
    EXPECT_NE(hypertestString(info, "machineuid"), ""); // generated
    info->getArray(NSTR("udp_protocols"), crypt);
    ASSERT_TRUE(crypt);
    EXPECT_EQ(hyperJSONOf(crypt.get()), "[\"nudp\"]");
}

TEST(QVHyperConnection, ModeNames)
{
    const std::pair<int32_t, const char*> names[]
        = { { 0, "Unknown" }, { 1, "TCP" }, { 2, "NUDP" }, { 3, "Tunnel" }, { 4, "WSLocal" }, { 5, "Unknown" } };
    for (const auto& [mode, name] : names)
        EXPECT_STREQ(QVHyperConnection::modeName(mode), name);
}

// The hello of one side passes the other's check; the oracle (openssl enc
// and plistlib) opens it to the same dictionary.
TEST(QVHyperConnection, HelloPassesThePeersCheckAndOpensInOpenSSL)
{
    NSmartPtr<QVHyperConnection> host = hyperBroker("host-1", "viewer-1", false);
    NSmartPtr<QVHyperConnection> viewer = hyperBroker("viewer-1", "host-1", true);
    ASSERT_TRUE(host->cryptorForTesting());
    NSmartPtr<NMutableData> hello;
    viewer->makeHello(hello);
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->length(), 1024u);
    EXPECT_EQ(host->checkHello(hello.get()).m_code, 0);
    // The viewer's own hello names the viewer: the viewer refuses it.
    EXPECT_EQ(viewer->checkHello(hello.get()).m_code, -1);

    if (!NOracle::available(NOracle::kPython) || !NOracle::available("/usr/bin/openssl"))
        ZU_REAL_SERVER_MISSING("no python3 or openssl");
    std::string plain;
    ASSERT_TRUE(NOracle::run("openssl enc -d -aes-128-ecb -nopad -K " + NOracle::hex(kHyperKey, 16),
        std::vector<uint8_t>(hello->bytes(), hello->bytes() + hello->length()), plain));
    ASSERT_EQ(plain.size(), 1024u);
    std::string printed;
    ASSERT_TRUE(NOracle::python("import json, plistlib, struct, sys\n"
                                "data = sys.stdin.buffer.read()\n"
                                "(n,) = struct.unpack('<I', data[:4])\n"
                                "print(json.dumps(plistlib.loads(data[4:4 + n]), sort_keys=True))\n",
        std::vector<uint8_t>(plain.begin(), plain.end()), printed));
    EXPECT_EQ(printed, "{\"machine_uid\": \"viewer-1\", \"token\": \"T\"}\n");
}

TEST(QVHyperConnection, HelloCheckRefusesBadBlocks)
{
    NSmartPtr<QVHyperConnection> host = hyperBroker("host-1", "viewer-1", false);
    NSmartPtr<NMutableDictionary> good;
    NMutableDictionary::create(good);
    good->setObjectForKey(NSTR("viewer-1"), NSTR("machine_uid"));
    good->setObjectForKey(NSTR("T"), NSTR("token"));
    NSmartPtr<NMutableData> plist;
    NPropertyList::binaryData(good.get(), plist);
    NSmartPtr<NMutableDictionary> wrongToken;
    NMutableDictionary::mutableCopyOf(good.get(), wrongToken);
    wrongToken->setObjectForKey(NSTR("U"), NSTR("token"));
    NSmartPtr<NMutableData> wrongPlist;
    NPropertyList::binaryData(wrongToken.get(), wrongPlist);
    // A list of exactly 1020 bytes: the largest length that fits.
    NSmartPtr<NMutableDictionary> padded;
    NMutableData* fullPlist = nullptr;
    NSmartPtr<NMutableData> full;
    for (int pad = 900; pad < 1020 && !fullPlist; ++pad) {
        NMutableDictionary::mutableCopyOf(good.get(), padded);
        padded->setObjectForKey(hyperString(std::string(size_t(pad), 'x').c_str()).get(), NSTR("pad"));
        NPropertyList::binaryData(padded.get(), full);
        if (full->length() == 1020)
            fullPlist = full.get();
    }
    ASSERT_TRUE(fullPlist);

    NSmartPtr<NMutableData> unaligned;
    NMutableData::withLength(1023, unaligned);
    struct Case {
        const char* what;
        NSmartPtr<NMutableData> data;
        int32_t code;
    };
    const Case cases[] = {
        { "good", hyperSealed(plist.get(), uint32_t(plist->length())), 0 },
        { "length 1020", hyperSealed(fullPlist, 1020), 0 },
        { "length 1021", hyperSealed(fullPlist, 1021), -1 },
        { "length near 2^32", hyperSealed(plist.get(), 0xFFFFFFFDu), -1 },
        { "wrong token", hyperSealed(wrongPlist.get(), uint32_t(wrongPlist->length())), -1 },
        { "no list", hyperSealed(nullptr, 16), -1 },
        { "unaligned", unaligned, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NLogCapture log;
        EXPECT_EQ(host->checkHello(c.data.get()).m_code, c.code);
        if (std::string(c.what) == "wrong token")
            EXPECT_TRUE(log.contains("Bad token or machine uid"));
        if (std::string(c.what) == "unaligned")
            EXPECT_TRUE(log.contains("Unaligned reply"));
    }
}
