#include "ZuShared/media/graphics/NImageEncoder.h"

NImageEncoder::~NImageEncoder() = default;
