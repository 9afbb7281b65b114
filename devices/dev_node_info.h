#pragma once
// Identity of one device-tree node; the base of every device class.

#include <string>

#include "devices/dev_types.h"

class TDevNodeInfo {
public:
    TDevNodeInfo() = default;
    virtual ~TDevNodeInfo() = default;

    // An empty ID is replaced by a new GUID string (upper-case registry form without braces).
    virtual void SetID(const std::string& ID);
    // Label and value lines separated by carriage returns; labels from the language file.
    virtual void GetInfoText(std::string& Text) const;

    std::string GetID() const { return FID; }
    std::string GetName() const { return FName; }
    int GetDevType() const { return FDevType; }
    std::string GetDesc() const { return FDesc; }
    std::string GetGroupID() const { return FGroupID; }
    const TAttInfo& GetAttInfo() const { return FAttInfo; }
    void SetAttInfo(const TAttInfo& Info) { FAttInfo = Info; }
    void SetDesc(const std::string& Desc) { FDesc = Desc; }

protected:
    std::string FID;
    std::string FName;
    int FDevType = 0;
    std::string FDesc;
    std::string FGroupID;
    TAttInfo FAttInfo;
};

// A new GUID string, "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in upper case.
std::string NewGUIDString();
