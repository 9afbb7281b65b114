#pragma once
// The stacks of the heap allocations a process makes while asked for, on every thread, and whose
// each one is: what a program's path allocates is told apart from what the libraries it calls
// allocate for their own work. Fed by whatever sees every allocation: the address sanitizer's hook
// in tests (alloc_probe.h), the counting malloc of the benchmarks. Recording allocates nothing:
// the stacks and the allocations go into fixed tables.

#include <cstdint>
#include <initializer_list>
#include <string>

namespace kvtest {

// Whose an allocation is, read from its stack: walking out from the allocation to the first frame
// of ours (the executable, the type-925 plug-in, the P2P library), the library that frame called.
enum class AllocOwner {
    Ours,            // our code itself, or the C and C++ runtime for it
    OursInLibraries, // a library for a call of ours: Qt's strings, pictures, painters and text
                     // layout, libswscale's contexts, libavutil's frames
    WindowRepaint,   // Qt's repaint of a window for a call of ours (its repaint manager's regions,
                     // the backing store's flush), which any widget showing a picture goes through
    Decoders,        // FFmpeg's decoders and libjpeg-turbo (its work memory for every picture)
    OpenSsl,         // OpenSSL (the TLS records)
    Outside,         // an outside camera library (types 910 and 913: the vendor's, or its stand-in)
    NotOurs,         // no frame of ours on the stack: a library's own thread, the runtime's
};
constexpr int kAllocOwners = 7;
const char* AllocOwnerName(AllocOwner Owner);

namespace alloc_sites {

// From Start on, every allocation fed through Record is kept with its stack and with the number
// FrameNumber(Context) answers at that moment (a frame counter of the path; none when null):
// whose allocations came in which frame. Start clears what an earlier recording kept.
void Start(uint64_t (*FrameNumber)(const void*) = nullptr, const void* Context = nullptr);
void Stop();
bool Recording();

// Called by the allocator's hook on the allocating thread, while Recording(): takes the stack.
void Record();

// Allocations recorded since Start, by owner.
struct Split {
    int64_t count[kAllocOwners] = {};
    int64_t operator[](AllocOwner Owner) const { return count[static_cast<int>(Owner)]; }
    int64_t Of(std::initializer_list<AllocOwner> Owners) const;
};
Split SplitByOwner();
// The split per frame over Frames, as a line of text: ours (what our calls cause inside Qt and the
// other libraries counted with it, and shown apart), the window's repaint inside Qt, then the
// others'. Ours is what the tests hold to none per frame.
std::string SplitText(const Split& Counts, double Frames);

// How many frame numbers saw at least one allocation of these owners: whether an allocation is
// made for every frame or once in a while, whatever the rate.
struct FrameShare {
    int64_t framesWith = 0;    // frame numbers with an allocation of the owners
    int64_t busiestSite = 0;   // the most frame numbers any one stack of theirs allocated in
    bool complete = true;      // false when more allocations came than the table holds
};
FrameShare FramesWith(std::initializer_list<AllocOwner> Owners);

// The Top commonest stacks of each owner (ours first), symbolised with file and line where the
// libraries have them, each with its count per frame over Frames; Owners limits them.
std::string Describe(int Top, double Frames, std::initializer_list<AllocOwner> Owners = {});

}  // namespace alloc_sites
}  // namespace kvtest
