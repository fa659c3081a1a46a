#include "filetransfer/QVFileContractRunner.h"

#include "ZuShared/object/NClassFactory.h"
#include "filetransfer/QVFileContract.h"

#define kModule "QVFileContractRunner"

QVFileContractRunner::QVFileContractRunner() = default;

QVFileContractRunner::~QVFileContractRunner() = default;

void QVFileContractRunner::create(NSmartPtr<QVFileContractRunner>& out)
{
    NClassFactory::newInstanceOf(out);
}
