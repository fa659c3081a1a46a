// Retain/release and casts against std::shared_ptr copies and dynamic_cast.

#include <benchmark/benchmark.h>

#include <memory>

#include "ZuShared/object/NObject.h"

namespace {

class BenchInterface : public MObject {
    N_INTERFACE(BenchInterface, MObject)
public:
    virtual int value() = 0;
};

class BenchObject : public NObject, public BenchInterface {
    N_CLASS(BenchObject, NObject, BenchInterface)
public:
    int value() override { return 1; }
};

struct PlainInterface {
    virtual ~PlainInterface() = default;
    virtual int value() = 0;
};
struct PlainBase {
    virtual ~PlainBase() = default;
};
struct PlainObject : PlainBase, PlainInterface {
    int value() override { return 1; }
};

NSmartPtr<BenchObject> gShared = NMakeObject<BenchObject>();
std::shared_ptr<PlainObject> gStdShared = std::make_shared<PlainObject>();

void BM_RetainRelease(benchmark::State& state)
{
    for (auto _ : state) {
        gShared->retain();
        gShared->release();
    }
}
BENCHMARK(BM_RetainRelease)->Threads(1)->Threads(4);

void BM_SmartPtrCopy(benchmark::State& state)
{
    for (auto _ : state) {
        NSmartPtr<BenchObject> copy(gShared);
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_SmartPtrCopy)->Threads(1)->Threads(4);

void BM_StdSharedPtrCopy(benchmark::State& state)
{
    for (auto _ : state) {
        std::shared_ptr<PlainObject> copy(gStdShared);
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_StdSharedPtrCopy)->Threads(1)->Threads(4);

// Casts go through objects whose class the compiler cannot see: two
// classes, chosen at run time and laundered through DoNotOptimize, so that
// neither side is devirtualised or folded to a constant.
class OtherBenchObject : public NObject, public BenchInterface {
    N_CLASS(OtherBenchObject, NObject, BenchInterface)
public:
    int value() override { return 2; }
};
struct OtherPlainObject : PlainBase, PlainInterface {
    int value() override { return 2; }
};

NSmartPtr<OtherBenchObject> gOtherShared = NMakeObject<OtherBenchObject>();
OtherPlainObject gOtherPlain;

void BM_CastToInterface(benchmark::State& state)
{
    NObject* objects[2] = { gShared.get(), gOtherShared.get() };
    unsigned i = 0;
    for (auto _ : state) {
        NObject* object = objects[i++ & 1];
        benchmark::DoNotOptimize(object);
        BenchInterface* found = NCast<BenchInterface>(object);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_CastToInterface);

void BM_DynamicCastToInterface(benchmark::State& state)
{
    PlainBase* objects[2] = { gStdShared.get(), &gOtherPlain };
    unsigned i = 0;
    for (auto _ : state) {
        PlainBase* object = objects[i++ & 1];
        benchmark::DoNotOptimize(object);
        PlainInterface* found = dynamic_cast<PlainInterface*>(object);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_DynamicCastToInterface);

} // namespace
