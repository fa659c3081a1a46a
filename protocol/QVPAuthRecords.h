#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ZuShared/object/NResult.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/text/NString.h"
#include "transport/QVPControlRecord.h"

// The bodies of the authentication exchange on channel zero: the client's
// intent, the methods the server offers and the one the client picks, the
// two Diffie-Hellman responses and the result. Plain values, coded as the
// records of QVPControlRecords.h are.

// QVPCmd_Intents: a byte list of intent codes, of which only the first
// counts.
class QVPCmdIntents : public QVPControlRecord {
public:
    static constexpr int32_t kIntentNone = 100;
    static constexpr int32_t kIntentRemoteControl = 101;
    static constexpr int32_t kIntentFileTransfer = 102;

    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    // The first code; kIntentNone for an empty list.
    int32_t intent() const;

    std::vector<uint8_t> m_intents;
};

// QVPCmd_AuthMethods: a byte list of the method numbers the server offers,
// in its order.
class QVPCmdAuthMethods : public QVPControlRecord {
public:
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    std::vector<uint8_t> m_methods;
};

// QVPCmd_AuthMethodRequest: the method the client chose, one byte.
class QVPCmdAuthMethodRequest : public QVPControlRecord {
public:
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    uint8_t m_method = 0;
};

// The Diffie-Hellman numbers travel as unsigned big-endian bytes of one
// length, 128 for the group in use.
constexpr uint64_t kQVPDHKeyLength = 128;

// QVPCmd_DHParameters: the generator (16 bits), the length L (16 bits), the
// prime and the server's public key, each L bytes. The encoder takes L from
// the prime and pads the public key on the left with zero bytes; -5 for a
// key longer than the prime or a prime longer than 65535 bytes.
class QVPCmdDHParameters : public QVPControlRecord {
public:
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    uint16_t m_generator = 2;
    std::vector<uint8_t> m_prime;
    std::vector<uint8_t> m_publicKey;
};

// QVPCmd_DHResponse (the first version): 128 bytes of encrypted credentials
// and the client's 128-byte public key; 256 bytes in all, anything after
// them ignored.
class QVPCmdDHResponse : public QVPControlRecord {
public:
    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    std::array<uint8_t, kQVPDHKeyLength> m_credentials {};
    std::array<uint8_t, kQVPDHKeyLength> m_publicKey {};
};

// QVPCmd_DHResponse2 (the second version): a byte list of at most 65535
// bytes whose last 128 are the client's public key; the encrypted
// credentials before them are a whole number of 128-byte units. The
// decoder refuses with -4 a count above 65535 or below 0, and a block
// shorter than 128 bytes or not a multiple of 128; -10 when fewer bytes
// follow than the count.
class QVPCmdDHResponse2 : public QVPControlRecord {
public:
    static constexpr uint64_t kMaxBlockLength = 65535;

    NResult decode(NByteReader& reader) override;
    // -5 for credentials that are not whole units or too long for one block.
    NResult encode(NWriteByteBuffer& writer) const override;

    std::vector<uint8_t> m_credentials;
    std::array<uint8_t, kQVPDHKeyLength> m_publicKey {};
};

// QVPCmd_AuthResult: the result (0 accepted), the 64-byte session token when
// has-token is set, and a text when has-text is set. A refusal is 6 bytes,
// an acceptance with its token 70.
class QVPCmdAuthResult : public QVPControlRecord {
public:
    static constexpr uint64_t kTokenLength = 64;

    QVPCmdAuthResult();
    ~QVPCmdAuthResult() override;

    NResult decode(NByteReader& reader) override;
    NResult encode(NWriteByteBuffer& writer) const override;

    int32_t m_result = 0;
    bool m_hasToken = false;
    std::array<uint8_t, kTokenLength> m_token {};
    // Sent with has-text set when present; a has-text of 1 followed by an
    // empty string reads back as none.
    NSmartPtr<NString> m_text;
};
