#pragma once
// A group node of the device tree; the main window keeps one as the data of each group node.

#include <string>

class TDevGroup {
public:
    TDevGroup() = default;
    TDevGroup(std::string id, std::string name, std::string options)
        : ID(std::move(id)), Name(std::move(name)), Options(std::move(options)) {}

    std::string ID;
    std::string Name;
    std::string Options;   // the text of the group's Devs row (devtype 0)
};
