#pragma once

#include <cstdint>

#include "ZuShared/system/NCPUInfo.h"

// The processor facts of this machine, read with the CPUID instruction once
// at construction (on other processors every flag stays false).
class NCPUInfoPosix : public NCPUInfo {
    N_CLASS(NCPUInfoPosix, NCPUInfo)
public:
    // What CPUID reported; the decoding is separate so that other
    // processors' answers can be checked.
    struct Registers {
        uint32_t maximumLeaf = 0;         // leaf 0, EAX
        uint32_t leaf1EDX = 0;            // leaf 1, EDX
        uint32_t maximumExtendedLeaf = 0; // leaf 0x80000000, EAX
        uint32_t extendedLeaf1EDX = 0;    // leaf 0x80000001, EDX
    };

    NCPUInfoPosix();
    explicit NCPUInfoPosix(const Registers& registers);
    ~NCPUInfoPosix() override;

    // Runs CPUID; false (all registers 0) where the instruction is missing.
    static bool readRegisters(Registers& out);

    int32_t architecture() override;
    bool hasMMX() override { return m_mmx; }
    bool hasSSE() override { return m_sse; }
    bool hasSSE2() override { return m_sse2; }
    bool hasMMXExtensions() override { return m_mmxExtensions; }
    bool has3DNow() override { return m_3DNow; }
    bool has3DNowExtensions() override { return m_3DNowExtensions; }

private:
    void decode(const Registers& registers);

    bool m_mmx = false;
    bool m_sse = false;
    bool m_sse2 = false;
    bool m_mmxExtensions = false;
    bool m_3DNow = false;
    bool m_3DNowExtensions = false;
};
