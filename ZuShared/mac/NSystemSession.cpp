#include "ZuShared/mac/NSystemSession.h"

NSystemSession::~NSystemSession() = default;
