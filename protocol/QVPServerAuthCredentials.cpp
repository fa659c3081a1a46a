#include "protocol/QVPServerAuthCredentials.h"

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/text/NString.h"

QVPServerAuthCredentials::QVPServerAuthCredentials() = default;

QVPServerAuthCredentials::~QVPServerAuthCredentials() = default;
