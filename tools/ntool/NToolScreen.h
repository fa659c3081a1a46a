#pragma once

#include <cstdint>

#include "ZuShared/media/NVideoIn.h"

// The walk of the video channel: the first screen source that takes the
// sub type as its output type, or null.
void NToolFirstScreenSource(int32_t subType, NSmartPtr<NVideoIn>& out);
