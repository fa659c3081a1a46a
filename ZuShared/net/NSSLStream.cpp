#include "ZuShared/net/NSSLStream.h"

#include "ZuShared/object/NClassFactory.h"

#define kModule "NSSLStream"

NSSLInputStream::~NSSLInputStream() = default;
NSSLOutputStream::~NSSLOutputStream() = default;
NSSLStream::~NSSLStream() = default;

void NSSLStream::newInstance(NSmartPtr<NSSLStream>& out)
{
    NClassFactory::newInstanceOf<NSSLStream>(out);
}
