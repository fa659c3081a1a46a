#include "filetransfer/QVFileContract.h"

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/object/NClassFactory.h"
#include "filetransfer/MQVClipboardFileContractDataSource.h"

#define kModule "QVFileContract"

QVFileContract::QVFileContract() = default;

QVFileContract::~QVFileContract() = default;

void QVFileContract::create(NSmartPtr<QVFileContract>& out)
{
    NClassFactory::newInstanceOf(out);
}

void QVFileContract::setContractId(int32_t contractId)
{
    contractIdChanged(contractId);
    m_contractId = contractId;
}

void QVFileContract::setContext(NObject* context)
{
    m_context = context;
}

void QVFileContract::context(NSmartPtr<NObject>& out)
{
    out = m_context;
}

void QVFileContract::index(NSmartPtr<NDictionary>& out)
{
    out = nullptr;
}

NResult QVFileContract::startDownload()
{
    return NResult { kNResultNotImplemented };
}

bool QVFileContract::isDownloading()
{
    return false;
}
