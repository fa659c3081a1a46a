#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NString;

// Architecture codes of NCPUInfo::architecture.
enum : int32_t {
    kNCPUArchitectureUnknown = 0,
    kNCPUArchitectureX86 = 1,
    kNCPUArchitectureX86_64 = 2,
    kNCPUArchitectureARM = 3,
    kNCPUArchitectureARM64 = 4,
    kNCPUArchitecture68k = 5,
};

// Facts about the processor: its architecture and the vector instruction
// sets the screen encoder chooses its code by. One shared instance, made by
// the class factory from the implementation registered under "NCPUInfo";
// it decides everything at construction and never changes, so any thread
// may ask.
class NCPUInfo : public NObject {
    N_CLASS(NCPUInfo, NObject)
public:
    ~NCPUInfo() override;

    // The shared instance, retained; null when nothing is registered.
    static void sharedInstance(NSmartPtr<NCPUInfo>& out);

    virtual int32_t architecture() = 0;
    // "x86", "x86_64", "ARM", "ARM64", "68k", or "Unknown" for other codes.
    virtual void architectureName(NSmartPtr<NString>& out);
    // The base answers false for every flag.
    virtual bool hasMMX() { return false; }
    virtual bool hasSSE() { return false; }
    virtual bool hasSSE2() { return false; }
    virtual bool hasMMXExtensions() { return false; }
    virtual bool has3DNow() { return false; }
    virtual bool has3DNowExtensions() { return false; }
};
