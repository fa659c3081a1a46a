#include "ZuShared/system/NDLL.h"

NDLL::~NDLL() = default;
