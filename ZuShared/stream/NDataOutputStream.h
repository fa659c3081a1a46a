#pragma once

#include <cstdint>

#include "ZuShared/stream/NOutputStream.h"

class NMutableData;

// An output stream that appends to an NMutableData. Its caller serialises
// access; it neither checks the closed flag nor counts bytes.
class NDataOutputStream : public NOutputStream {
    N_CLASS(NDataOutputStream, NOutputStream)
public:
    explicit NDataOutputStream(NMutableData* data);
    ~NDataOutputStream() override;

    // Over `data` (retained; must not be null).
    static void withData(NMutableData* data, NSmartPtr<NDataOutputStream>& out);

    // Appends the bytes; answers 0.
    NResult write(const void* buffer, uint64_t length) override;

    NMutableData* data() const { return m_data.get(); }

private:
    NSmartPtr<NMutableData> m_data;
};
