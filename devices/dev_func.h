#pragma once
// Capability tests of a device, as data: which settings a camera model offers. The P2P camera
// (type 922) computes them from the device information record it sends; every other type has the
// base set. Forms ask; nothing here talks to a camera.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "devices/device_services.h"

class TDevFunc_Base : public TDevFuncIntf {
public:
    ~TDevFunc_Base() override = default;
    // Reads the record (bounded by Len) and caches the model class.
    void LoadDevInfo(const void* Data, size_t Len) override;
    int GetModelClass() const { return FModelClass; }
    bool IsLoaded() const { return FLoaded; }

    virtual int CalcModelClass() const { return -1; }
    // One flag bit (0x40000000 ... 0x8000): the base set offers everything.
    virtual bool HasCapBit(uint32_t Mask) const { (void)Mask; return true; }
    virtual bool IsSeriesA() const { return true; }    // series 0, 3 or 63
    virtual bool IsSeriesB() const { return false; }   // series 63
    virtual bool IsResolutionOnlyModel() const { return true; }
    virtual bool HasSecondText() const { return false; }
    virtual bool HasSensorMatching() const { return false; }
    virtual bool HasFixedSensors() const { return false; }

protected:
    virtual void ReadRecord(const uint8_t* Data, size_t Len) { (void)Data, (void)Len; }
    bool FLoaded = false;
    int FModelClass = 0;
};

class TDevFunc_925 : public TDevFunc_Base {
public:
    int CalcModelClass() const override;
    bool HasCapBit(uint32_t Mask) const override { return FFlags == 0 || (FFlags & Mask) != 0; }
    bool IsSeriesA() const override;
    bool IsSeriesB() const override { return GetSeriesNumber() == 63; }
    bool IsResolutionOnlyModel() const override;
    bool HasSecondText() const override { return !FSecond.empty(); }
    bool HasSensorMatching() const override;
    bool HasFixedSensors() const override;
    int GetSeriesNumber() const;
    uint32_t Flags() const { return FFlags; }
    const std::string& Version() const { return FVersion; }
    const std::string& SecondText() const { return FSecond; }
    const std::string& ThirdText() const { return FThird; }

protected:
    void ReadRecord(const uint8_t* Data, size_t Len) override;

private:
    uint32_t FFlags = 0x7FFFFFFF;
    std::string FVersion, FSecond, FThird;
};

// The set of a device type: the P2P camera's for 922, the base set for any other.
std::unique_ptr<TDevFunc_Base> CreateDevFuncForType(int DevType);
