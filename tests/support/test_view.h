#pragma once
// A video cell for device tests: records what its device hands it (pictures, formats, sound,
// status texts) and flags any call that comes after the test marked it detached. Visible,
// selected, never in full screen.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device_view.h"

namespace kvtest {

class TestView : public TDeviceView {
public:
    TestView() = default;
    // A test that left early (a failed assertion) destroys the view still attached: it leaves
    // its devices while the members a call in flight touches are still whole.
    ~TestView() override { DetachFromDevices(); }

    void ShowFrame(const uint8_t* Data, size_t Len, const BITMAPINFOHEADER& Format, kv::TDateTime) override {
        if (detached) ++violations;
        if (Data && Len) last = Data[Len - 1];   // touches the whole announced size under ASan
        width = Format.biWidth;
        height = Format.biHeight;
        len = Len;
        ++frames;
    }
    void PlayAudio(const uint8_t*, size_t, const WAVEFORMATEX&) override {
        if (detached) ++violations;
        ++audio;
    }
    void SetStatusText(const std::string& Text) override {
        if (detached) ++violations;
        std::lock_guard<std::mutex> g(lock);
        statuses.push_back(Text);
    }
    void VideoFormatChanged(const BITMAPINFOHEADER& Video, const WAVEFORMATEX&) override {
        if (detached) ++violations;
        formatWidth = Video.biWidth;
        formatHeight = Video.biHeight;
        ++formats;
    }
    void UpdateView() override {}
    bool IsVideoVisible() const override { return true; }
    bool IsFullScreen() const override { return false; }
    bool IsSelected() const override { return true; }

    // Every status text so far, the empty ones (a cleared line) too.
    std::vector<std::string> Statuses() {
        std::lock_guard<std::mutex> g(lock);
        return statuses;
    }
    // One status text is Text.
    bool HasStatus(const std::string& Text) {
        std::lock_guard<std::mutex> g(lock);
        return std::find(statuses.begin(), statuses.end(), Text) != statuses.end();
    }
    // One status text contains Part.
    bool StatusContains(const std::string& Part) {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& s : statuses)
            if (s.find(Part) != std::string::npos) return true;
        return false;
    }
    // The texts that were shown (not empty), and all of them joined, for failure messages.
    size_t ShownStatusCount() {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<size_t>(std::count_if(statuses.begin(), statuses.end(), [](const std::string& s) { return !s.empty(); }));
    }
    std::string AllStatuses() {
        std::lock_guard<std::mutex> g(lock);
        std::string all;
        for (const auto& s : statuses)
            if (!s.empty()) all += s + " | ";
        return all;
    }

    std::atomic<int> frames{0}, audio{0}, violations{0};
    std::atomic<int> width{0}, height{0};
    std::atomic<int> formats{0}, formatWidth{0}, formatHeight{0};   // the last format announced
    std::atomic<size_t> len{0};
    std::atomic<bool> detached{false};
    std::atomic<uint8_t> last{0};
    std::mutex lock;
    std::vector<std::string> statuses;   // under lock
};

}  // namespace kvtest
