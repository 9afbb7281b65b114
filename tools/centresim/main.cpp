// centresim [--port N]: a local alarm centre. Prints the bound port on its first line, then
// reads commands on standard input: "push ID TYPE VALUE", "list", "quit".
#include "tools/centresim/centre_sim.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

int main(int argc, char** argv)
{
    uint16_t port = 30000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--port") == 0) port = uint16_t(std::atoi(argv[i + 1]));
    centresim::CentreSim sim(port);
    if (!sim.Start()) {
        std::fprintf(stderr, "centresim: cannot bind UDP port %u\n", port);
        return 1;
    }
    std::printf("%u\n", sim.Port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream ls(line);
        std::string cmd;
        ls >> cmd;
        if (cmd == "push") {
            std::string id;
            int type = 1, value = 1;
            ls >> id >> type >> value;
            std::printf("pushed %d\n", sim.Push(id, type, value));
        } else if (cmd == "list") {
            for (const auto& [ep, e] : sim.Endpoints()) {
                std::printf("%s als=%d ech=%d ids=", ep.c_str(), e.als, e.ech);
                for (const auto& id : e.ids) std::printf("%s ", id.c_str());
                std::printf("\n");
            }
        } else if (cmd == "quit") {
            break;
        }
        std::fflush(stdout);
    }
    return 0;
}
