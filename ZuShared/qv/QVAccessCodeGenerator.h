#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NRandomStream;
class NString;

// Where the agent's new access codes come from: the system's random stream,
// made through the class factory on the first generation and kept while the
// generator lives. The agent holds one for its lifetime. Safe to use from
// any thread.
class QVAccessCodeGenerator : public NObject {
    N_CLASS(QVAccessCodeGenerator, NObject)
public:
    QVAccessCodeGenerator();
    ~QVAccessCodeGenerator() override;

    // A new code of `count` characters (generateAccessCode's alphabet and
    // digits). Fails closed: without a random stream (-9; the next call tries
    // to make one again) or when the stream fails, there is no code.
    NResult generate(int32_t count, NSmartPtr<NString>& out);

private:
    NMutexInlineRec m_mutex;
    NSmartPtr<NRandomStream> m_random;
};
