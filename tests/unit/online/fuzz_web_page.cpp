// Page templates and request parameters as a client or a page author could write them: any bytes
// are read without a crash. The first line is the query, the rest the page.
#include <cstdint>
#include <string>

#include "online/web/asp_web_server.h"
#include "online/web/page_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t nl = text.find('\n');
    std::string query = text.substr(0, nl), page = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    std::vector<std::pair<std::string, std::string>> params;
    kv::ParseParams(query, params);
    std::string decoded;
    kv::PercentDecode(query, decoded, true);
    PageEngine engine;
    engine.SetMaxOutput(1 << 16);
    engine.SetRows([] {
        return std::vector<PageEngine::Row>{{{"rec.devid", "<x>"}, {"rec.name", "a b"}}};
    });
    engine.SetInclude([&](const std::string&, std::string& out) { out = page.substr(0, 64); return true; });
    auto inst = engine.initInst();
    inst->addVariable("AUTHACC", "a&b");
    std::string out;
    inst->execute(page, query, query, out);
    return 0;
}
