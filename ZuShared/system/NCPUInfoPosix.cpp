#include "ZuShared/system/NCPUInfoPosix.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "ZuShared/object/NClassFactory.h"

N_REGISTER_CLASS(NCPUInfoPosix, NCPUInfo, 1);

NCPUInfoPosix::NCPUInfoPosix()
{
    Registers registers;
    if (readRegisters(registers))
        decode(registers);
}

NCPUInfoPosix::NCPUInfoPosix(const Registers& registers)
{
    decode(registers);
}

NCPUInfoPosix::~NCPUInfoPosix() = default;

bool NCPUInfoPosix::readRegisters(Registers& out)
{
    out = Registers();
#if defined(__x86_64__) || defined(__i386__)
    // __get_cpuid_max answers 0 for both leaves when the identification flag
    // (bit 21 of the flags register) cannot be toggled, that is, without
    // CPUID; the registers then stay 0 and no flag is set.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    out.maximumLeaf = __get_cpuid_max(0, nullptr);
    if (out.maximumLeaf >= 1) {
        __cpuid(1, eax, ebx, ecx, edx);
        out.leaf1EDX = edx;
    }
    out.maximumExtendedLeaf = __get_cpuid_max(0x80000000, nullptr);
    if (out.maximumExtendedLeaf >= 0x80000001) {
        __cpuid(0x80000001, eax, ebx, ecx, edx);
        out.extendedLeaf1EDX = edx;
    }
    return true;
#else
    return false;
#endif
}

void NCPUInfoPosix::decode(const Registers& registers)
{
    if (registers.maximumLeaf) {
        m_mmx = registers.leaf1EDX & (1u << 23);
        m_sse = registers.leaf1EDX & (1u << 25);
        m_sse2 = registers.leaf1EDX & (1u << 26);
        // SSE brings the integer instructions that AMD calls MMX extensions.
        m_mmxExtensions = registers.leaf1EDX & (1u << 25);
    }
    if (registers.maximumExtendedLeaf >= 0x80000001) {
        // The extended leaf adds what AMD reports there; it never takes away
        // what leaf 1 reported, since Intel leaves these bits clear (reserved)
        // on processors that do have MMX.
        uint32_t edx = registers.extendedLeaf1EDX;
        m_mmx = m_mmx || (edx & (1u << 23));
        m_mmxExtensions = m_mmxExtensions || (edx & (1u << 22));
        m_3DNow = edx & (1u << 31);
        m_3DNowExtensions = edx & (1u << 30);
    }
}

int32_t NCPUInfoPosix::architecture()
{
#if defined(__x86_64__)
    return kNCPUArchitectureX86_64;
#elif defined(__i386__)
    return kNCPUArchitectureX86;
#elif defined(__aarch64__)
    return kNCPUArchitectureARM64;
#elif defined(__arm__)
    return kNCPUArchitectureARM;
#else
    return kNCPUArchitectureUnknown;
#endif
}
