#include "filetransfer/QVFileContractRunner.h"

#include <gtest/gtest.h>

#include "ZuShared/object/NClassFactory.h"
#include "filetransfer/QVFileContract.h"

namespace {

class FinishedRunner : public QVFileContractRunner {
    N_CLASS(FinishedRunner, QVFileContractRunner)
public:
    bool isFinished() override { return true; }
    NResult run(QVFileContract*) override { return NResult { kNResultOK }; }
};

TEST(QVFileContractRunner, AbandonIsRemembered)
{
    NSmartPtr<FinishedRunner> runner = NMakeObject<FinishedRunner>();
    EXPECT_FALSE(runner->isAbandoned());
    runner->abandon();
    EXPECT_TRUE(runner->isAbandoned());
}

// The runner comes from the class factory too: null while no implementation
// is registered, otherwise a new runner of the first.
TEST(QVFileContractRunner, CreateAnswersTheRegisteredImplementation)
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t runners = factory->implementationCount(NNameMatch::ByPointer, QVFileContractRunner::kClassName);
    NSmartPtr<QVFileContractRunner> runner;
    QVFileContractRunner::create(runner);
    EXPECT_EQ(bool(runner), runners > 0);
    if (runner) {
        EXPECT_FALSE(runner->isAbandoned());
    }
}

} // namespace
