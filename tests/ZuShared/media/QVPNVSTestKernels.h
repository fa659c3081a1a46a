#pragma once

#include <vector>

#include "ZuShared/media/QVPNVSKernels.h"

// The kernel sets a test runs over: the reference, and SSE2 where built.
inline std::vector<const QVPNVSKernelSet*> QVPNVSTestKernelSets()
{
    std::vector<const QVPNVSKernelSet*> sets = { &QVPNVSScalarKernels() };
    if (QVPNVSSSE2Kernels())
        sets.push_back(QVPNVSSSE2Kernels());
    return sets;
}
