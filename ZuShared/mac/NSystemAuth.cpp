#include "ZuShared/mac/NSystemAuth.h"

NSystemAuth::~NSystemAuth() = default;
