/*
 * Implements the P2P library's C entry points for the tests. Each call records itself as a string
 * in one process-wide State, sent messages are copied into its sent list, and the registered data
 * and message procedures are stored so Message and Packet can call them as the library would.
 * Every access to the State takes its mutex. Message and Packet copy the procedure and user
 * pointer under the lock and call it only after releasing it, so a procedure that calls back into
 * these functions does not block on the non-recursive mutex. Reset clears the records but keeps
 * the registered procedures.
 */
#include "fake_p2p.h"

namespace fakep2p {

State& Get()
{
    // A function-local static, built on first use and shared by every test in the binary.
    static State s;
    return s;
}

void Reset()
{
    State& s = Get();
    std::lock_guard<std::mutex> l(s.m);
    s.sent.clear();
    s.calls.clear();
}

void Message(int32_t type, const std::vector<uint8_t>& payload)
{
    P2P_MessageProc p;
    void* u;
    {
        std::lock_guard<std::mutex> l(Get().m);
        p = Get().msg;
        u = Get().msgUser;
    }
    static const uint8_t empty = 0;
    // An empty payload is passed as a pointer to one zero byte with length 0, never as null; the
    // handle is always 1, the one CreateInstance hands out.
    if (p) p(1, type, payload.empty() ? &empty : payload.data(), static_cast<int32_t>(payload.size()), u);
}

void Packet(const std::vector<uint8_t>& packet, bool video)
{
    P2P_AVDataProc p;
    void* u;
    {
        std::lock_guard<std::mutex> l(Get().m);
        p = Get().av;
        u = Get().avUser;
    }
    if (p) p(1, video ? 1 : 0, packet.data(), static_cast<int32_t>(packet.size()), u);
}

}  // namespace fakep2p

using fakep2p::Get;

namespace {
void Call(const std::string& c)
{
    std::lock_guard<std::mutex> l(Get().m);
    Get().calls.push_back(c);
}
}  // namespace

extern "C" {
int32_t P2PAPI_InitialWithServer(const char*) { return 0; }
int32_t P2PAPI_DeInitial(void) { return 0; }
int32_t P2PAPI_CreateInstance(P2PHandle* out)
{
    *out = 1;
    return 0;
}
int32_t P2PAPI_DestroyInstance(P2PHandle)
{
    Call("Destroy");
    return 0;
}
int32_t P2PAPI_SetAVDataCallBack(P2PHandle, P2P_AVDataProc p, void* user)
{
    std::lock_guard<std::mutex> l(Get().m);
    Get().av = p;
    Get().avUser = user;
    return 0;
}
int32_t P2PAPI_SetMessageCallBack(P2PHandle, P2P_MessageProc p, void* user)
{
    std::lock_guard<std::mutex> l(Get().m);
    Get().msg = p;
    Get().msgUser = user;
    return 0;
}
int32_t P2PAPI_SetPlaybackAVDataCallBack(P2PHandle, P2P_PlaybackProc p, void* user)
{
    std::lock_guard<std::mutex> l(Get().m);
    Get().pb = p;
    Get().pbUser = user;
    return 0;
}
int32_t P2PAPI_Connect(P2PHandle, const char* id, const char*, const char*, uint8_t flags)
{
    Call("Connect " + std::string(id) + " " + std::to_string(flags));
    return 0;
}
int32_t P2PAPI_StartVideo(P2PHandle, int32_t stream)
{
    Call("StartVideo " + std::to_string(stream));
    return 0;
}
int32_t P2PAPI_StopVideo(P2PHandle)
{
    Call("StopVideo");
    return 0;
}
int32_t P2PAPI_StartAudio(P2PHandle)
{
    Call("StartAudio");
    return 0;
}
int32_t P2PAPI_StopAudio(P2PHandle)
{
    Call("StopAudio");
    return 0;
}
int32_t P2PAPI_StartTalk(P2PHandle) { return 0; }
int32_t P2PAPI_StopTalk(P2PHandle) { return 0; }
int32_t P2PAPI_TalkData(P2PHandle, const uint8_t*, int32_t) { return 0; }
int32_t P2PAPI_SendMessage(P2PHandle, int32_t type, const uint8_t* data, int32_t len)
{
    std::lock_guard<std::mutex> l(Get().m);
    // A null data pointer records an empty payload whatever len says.
    Get().sent.push_back({type, std::vector<uint8_t>(data, data + (data ? len : 0))});
    return 0;
}
int32_t P2PAPI_Close(P2PHandle)
{
    Call("Close");
    return 0;
}
}
