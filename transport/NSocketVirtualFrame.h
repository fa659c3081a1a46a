#pragma once

#include <cstdint>

// One frame of the virtual-socket stream, in both directions:
//
//     type (1 byte), id (16 bits LE), length (16 bits LE), payload
//
// The id names a connection (chosen by the connecting side); a connect
// request carries the 16-bit virtual port (LE) it asks for.
enum NSocketVirtualFrameType : uint8_t {
    kNSocketVirtualConnect = 0,
    kNSocketVirtualAccepted = 1,
    kNSocketVirtualRejected = 2,
    kNSocketVirtualData = 3,
    kNSocketVirtualDisconnect = 4,
    // The frame named an id the sender does not know in that state; the
    // receiver gives up its whole dispatcher.
    kNSocketVirtualError = 5,
};

struct NSocketVirtualFrame {
    static constexpr uint64_t kHeaderLength = 5;

    uint8_t type = 0;
    uint16_t id = 0;
    uint16_t length = 0;

    static NSocketVirtualFrame decode(const uint8_t* header)
    {
        NSocketVirtualFrame frame;
        frame.type = header[0];
        frame.id = uint16_t(header[1] | header[2] << 8);
        frame.length = uint16_t(header[3] | header[4] << 8);
        return frame;
    }
    void encode(uint8_t* header) const
    {
        header[0] = type;
        header[1] = uint8_t(id);
        header[2] = uint8_t(id >> 8);
        header[3] = uint8_t(length);
        header[4] = uint8_t(length >> 8);
    }
};
