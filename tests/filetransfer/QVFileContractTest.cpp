#include "filetransfer/QVFileContract.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/object/NClassFactory.h"
#include "filetransfer/MQVClipboardFileContractDataSource.h"

namespace {

// A contract that notes what contractId() answered when the hook ran.
class IdWatchingContract : public QVFileContract {
    N_CLASS(IdWatchingContract, QVFileContract)
public:
    void contractIdChanged(int32_t contractId) override { m_seen.push_back({ contractId, this->contractId() }); }
    void setIndex(NDictionary*) override { }
    NResult receiveBlock(int32_t, int32_t, int64_t, NData*) override { return NResult { kNResultOK }; }
    NResult close() override { return NResult { kNResultOK }; }
    void setDataSource(MQVClipboardFileContractDataSource*) override { }
    void dataSource(NSmartPtr<MQVClipboardFileContractDataSource>& out) override { out = nullptr; }
    void readBlock(int32_t, int64_t, int64_t, NSmartPtr<NData>& out) override { out = nullptr; }

    std::vector<std::pair<int32_t, int32_t>> m_seen;
};

TEST(QVFileContract, SetContractIdCallsTheHookFirst)
{
    NSmartPtr<IdWatchingContract> contract = NMakeObject<IdWatchingContract>();
    contract->setContractId(5);
    contract->setContractId(9);
    EXPECT_EQ(contract->m_seen, (std::vector<std::pair<int32_t, int32_t>> { { 5, -1 }, { 9, 5 } }));
    EXPECT_EQ(contract->contractId(), 9);
    NSmartPtr<NDictionary> index;
    contract->index(index);
    EXPECT_FALSE(index);
    EXPECT_EQ(contract->startDownload().m_code, kNResultNotImplemented);
}

// The receiving implementation comes from the class factory: with none
// registered the factory answers null, otherwise a new object of the first.
TEST(QVFileContract, CreateAnswersTheRegisteredImplementation)
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t contracts = factory->implementationCount(NNameMatch::ByPointer, QVFileContract::kClassName);
    NSmartPtr<QVFileContract> contract;
    QVFileContract::create(contract);
    EXPECT_EQ(bool(contract), contracts > 0);
    if (!contract)
        return;
    EXPECT_EQ(contract->contractId(), -1);
    NSmartPtr<QVFileContract> second;
    QVFileContract::create(second);
    EXPECT_NE(second.get(), contract.get()) << "a new contract per call";
}

} // namespace
