#include "ZuShared/stream/NStream.h"

NStream::~NStream() = default;
