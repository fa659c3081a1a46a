#include "ZuShared/net/NWebSocketClient.h"

#include "ZuShared/object/NClassFactory.h"

#define kModule "NWebSocketClient"

NWebSocketClient::~NWebSocketClient() = default;

void NWebSocketClient::newInstance(NSmartPtr<NWebSocketClient>& out)
{
    NClassFactory::newInstanceOf<NWebSocketClient>(out);
}
