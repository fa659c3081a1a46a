#pragma once

#include <cstdint>
#include <vector>

#include "transport/QVPControlRecord.h"

// The protocol version string: "QVP" and the major, minor and patch numbers
// as three zero-padded digits each, "QVP001.004.000", then a zero byte: 15
// bytes in all. It is the body of both hello messages and the start of a
// recorded session.
class QVPRecordingHeader : public QVPControlRecord {
public:
    static constexpr uint64_t kLength = 15;

    QVPRecordingHeader() = default;
    QVPRecordingHeader(int32_t major, int32_t minor, int32_t patch);

    // Needs exactly 15 bytes from the position to the end: -10 for fewer;
    // -1 for more, or for bytes that are not the version string. Consumes
    // the 15 bytes on success.
    NResult decode(NByteReader& reader) override;
    // The 15 bytes and then the trailing bytes, if any. -5 for a number
    // outside 0 to 999, which three digits cannot show.
    NResult encode(NWriteByteBuffer& writer) const override;

    // Whether this version is above major.minor (the patch does not count).
    bool isAbove(int32_t major, int32_t minor) const;

    int32_t m_major = 0;
    int32_t m_minor = 0;
    int32_t m_patch = 0;
    // Bytes the encoder writes after the string; empty in every use.
    std::vector<uint8_t> m_trailing;
};
