// A P2P camera's device information record, of any length, through the capability tables.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devices/dev_func.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An own copy of exactly the input's length, so a read past it is caught.
    std::vector<uint8_t> rec(data, data + size);
    auto f = CreateDevFuncForType(922);
    f->LoadDevInfo(rec.data(), rec.size());
    int sum = f->GetModelClass() + f->IsResolutionOnlyModel() + f->HasSensorMatching() + f->HasFixedSensors() +
              f->HasSecondText() + f->HasCapBit(0x8000) + f->IsSeriesA() + f->IsSeriesB();
    (void)sum;
    return 0;
}
