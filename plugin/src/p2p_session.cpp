/*
 * Wraps one connection made through the P2P library and translates in both directions between the
 * host's parameter codes and the camera's numbered messages. Create builds the instance and
 * registers three static procedures that get `this` as user data. Those procedures run on library
 * threads, take a shared reference and ignore everything once Close has set closing_. They route
 * frames, playback data and messages to the owner or to the receivers that the SD calls swap in
 * under receiverLock_. StartVideo and the connected message share videoLock_, so the stream starts
 * once, whichever of them comes first.
 */
#include "p2p_session.h"

#include <cstring>
#include <vector>

namespace {

// Host code -> camera message for a get (no payload).
int GetMessageFor(int code)
{
    // A result of -1 means the code has no get message, and GetParam then sends nothing; every
    // mapped get goes out without a payload.
    switch (code) {
    case 0x2001: case 0x2003: case 0x2005: case 0x2007: case 0x2009: case 0x2013: case 0x2016: case 0x2018:
        return 4;
    case 0x2011: return 14;
    case 0x2014: return 20;
    case 0x2021: return 22;
    case 0x2027: return 2;
    case 0x2701: return 13;
    case 0x2834: return 52;
    case 0x2837: return 55;
    case 0x2839: return 57;
    default: return -1;
    }
}

// Host code -> camera message for a write.
int SetMessageFor(int code)
{
    // -1 marks a code the camera cannot write, and SetParam drops the call.
    switch (code) {
    case 0x2000: return 7;
    case 0x2002: return 10;
    case 0x2004: return 15;
    case 0x2006: return 17;
    case 0x2008: return 16;
    case 0x2010: return 19;
    case 0x2012: return 11;
    case 0x2015: return 12;
    case 0x2017: return 18;
    case 0x2022: return 28;
    case 0x2024: return 49;
    case 0x2702: return 39;
    case 0x2801: return 50;
    case 0x2833: return 51;
    case 0x2835: return 53;
    case 0x2836: return 54;
    case 0x2838: return 56;
    default: return -1;
    }
}

// Camera message -> host code of the data it carries.
int DataCodeFor(int type)
{
    // Many entries mirror GetMessageFor: a get of 0x2011 goes out as message 14, and the reply,
    // also message 14, reaches the owner under 0x2011 again. -1 passes the message on to
    // ResultCodeFor.
    switch (type) {
    case 2: return 0x2027;
    case 6: return 0x2028;
    case 13: return 0x2701;
    case 14: return 0x2011;
    case 20: return 0x2014;
    case 22: return 0x2021;
    case 31: return 0x2013;
    case 32: return 0x2009;
    case 33: return 0x2007;
    case 34: return 0x2001;
    case 35: return 0x2003;
    case 36: return 0x2005;
    case 37: return 0x2016;
    case 38: return 0x2018;
    case 52: return 0x2834;
    case 55: return 0x2837;
    case 57: return 0x2839;
    default: return -1;
    }
}

// Camera message -> host code of the write whose result it carries.
int ResultCodeFor(int type)
{
    // Mostly the inverse of SetMessageFor: 0x2004 goes out as 15, and its result comes back as 15.
    // The result for 0x2801, which goes out as 50, arrives as message 10241.
    switch (type) {
    case 7: return 0x2000;
    case 10: return 0x2002;
    case 11: return 0x2012;
    case 12: return 0x2015;
    case 15: return 0x2004;
    case 16: return 0x2008;
    case 17: return 0x2006;
    case 18: return 0x2017;
    case 19: return 0x2010;
    case 28: return 0x2022;
    case 39: return 0x2702;
    case 49: return 0x2024;
    case 10241: return 0x2801;
    default: return -1;
    }
}

// Copies four bytes in host byte order, so payload offsets need no alignment.
int32_t ReadI32(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

std::shared_ptr<CP2PSession> CP2PSession::Create(const TConnectRecord& Record, const std::string& ConnectID,
                                                 ISessionOwner* Owner)
{
    // The session is returned even when no instance could be made; with handle_ at 0, every later
    // call does nothing.
    std::shared_ptr<CP2PSession> s(new CP2PSession(Owner));
    s->record_ = Record;
    if (P2PAPI_CreateInstance(&s->handle_) != 0) s->handle_ = 0;
    if (s->handle_) {
        // Each procedure turns this raw pointer back into a shared reference through
        // weak_from_this, which works because s already owns the object here.
        P2PAPI_SetAVDataCallBack(s->handle_, &CP2PSession::AVProc, s.get());
        P2PAPI_SetMessageCallBack(s->handle_, &CP2PSession::MessageProc, s.get());
        P2PAPI_SetPlaybackAVDataCallBack(s->handle_, &CP2PSession::PlaybackProc, s.get());
        // The outcome is not read here: connState_ changes only when message 0 arrives.
        P2PAPI_Connect(s->handle_, ConnectID.c_str(), s->record_.User, s->record_.Password, s->record_.Flags);
    }
    return s;
}

CP2PSession::~CP2PSession()
{
    std::memset(&record_, 0, sizeof(record_));   // the account does not outlive the session
}

void CP2PSession::Close()
{
    // The exchange lets only the first call proceed; from then on the procedures and Send ignore
    // the session.
    if (closing_.exchange(true)) return;
    if (!handle_) return;
    // The procedures are cleared before the instance is closed and destroyed, so the library has
    // nothing left to call into.
    P2PAPI_SetAVDataCallBack(handle_, nullptr, this);
    P2PAPI_SetMessageCallBack(handle_, nullptr, this);
    P2PAPI_SetPlaybackAVDataCallBack(handle_, nullptr, this);
    P2PAPI_Close(handle_);
    P2PAPI_DestroyInstance(handle_);
}

void CP2PSession::Send(int Type, const void* Data, int Len)
{
    if (!handle_ || closing_.load()) return;
    P2PAPI_SendMessage(handle_, Type, static_cast<const uint8_t*>(Len > 0 ? Data : nullptr), Len > 0 ? Len : 0);
}

void CP2PSession::StartVideo(int Stream)
{
    // This lock pairs with the connected branch of OnMessage. Whichever runs second sees the
    // other's flags, so P2PAPI_StartVideo is called once for each wanted period.
    std::lock_guard<std::mutex> g(videoLock_);
    stream_.store(Stream);
    // Until connState_ is 2, only the wish and the stream are recorded. Once video has started, a
    // new Stream is stored but the running video is not restarted.
    if (connState_.load() == 2 && !videoStarted_.load() && handle_) {
        P2PAPI_StartVideo(handle_, Stream);
        videoStarted_.store(true);
    }
    videoWanted_.store(true);
}

void CP2PSession::StopVideo()
{
    std::lock_guard<std::mutex> g(videoLock_);
    // Stops only if video was wanted, and calls the library even if the connection never came up
    // to start it.
    if (!videoWanted_.load()) return;
    videoWanted_.store(false);
    if (handle_) P2PAPI_StopVideo(handle_);
    videoStarted_.store(false);
}

void CP2PSession::StartAudio()
{
    if (handle_) P2PAPI_StartAudio(handle_);
}
void CP2PSession::StopAudio()
{
    if (handle_) P2PAPI_StopAudio(handle_);
}
void CP2PSession::TalkOpen()
{
    if (handle_) P2PAPI_StartTalk(handle_);
}
void CP2PSession::TalkClose()
{
    if (handle_) P2PAPI_StopTalk(handle_);
}
void CP2PSession::TalkData(const uint8_t* Data, int Len)
{
    if (handle_ && Data && Len > 0) P2PAPI_TalkData(handle_, Data, Len);
}

void CP2PSession::GetParam(int Code)
{
    const int type = GetMessageFor(Code);
    if (type >= 0) Send(type, nullptr, 0);
}

void CP2PSession::SetParam(int Code, const uint8_t* Data, int Len)
{
    const int type = SetMessageFor(Code);
    if (type < 0) return;
    // Null data or a negative length sends an empty message, and lengths are capped at 65535
    // bytes.
    if (!Data || Len < 0) Len = 0;
    if (Len > 65535) Len = 65535;
    // For 0x2702 the payload is treated as text and cut at its first zero byte, so padding after
    // the string is not sent.
    if (Code == 0x2702 && Len > 0)
        Len = static_cast<int>(strnlen(reinterpret_cast<const char*>(Data), static_cast<size_t>(Len)));
    Send(type, Data, Len);
    // A write sent as message 7, 10 or 11 is followed by an empty message 8.
    if (type == 7 || type == 10 || type == 11) Send(8, nullptr, 0);
}

void CP2PSession::PTZ(int Cmd, int Value, std::atomic<int>& LastCode)
{
    // code sends one int32 as message 3, and pair sends two int32s as message 6. LastCode
    // remembers what a later Cmd -1, the stop, has to undo.
    auto code = [&](int n) {
        int32_t v = n;
        Send(3, &v, 4);
    };
    auto pair = [&](int a, int b) {
        int32_t v[2] = {a, b};
        Send(6, v, 8);
    };
    switch (Cmd) {
    case 0: code(0); LastCode = 0; break;
    case 1: code(4); LastCode = 4; break;
    case 2: code(6); LastCode = 6; break;
    case 3: code(2); LastCode = 2; break;
    case 4: code(20); LastCode = 20; break;
    case 5: code(19); LastCode = 19; break;
    // A pair stores the opposite number: Cmd 6 starts with (17, 1) and keeps 18, and the stop
    // branch maps 18 back to (17, 0). Cmd 7 is the mirror case.
    case 6: pair(17, 1); LastCode = 18; break;
    case 7: pair(18, 1); LastCode = 17; break;
    case 8: code(28); LastCode = 28; break;
    // One-shot commands: a following stop must not send code + 1, which would store a preset
    // or start another movement.
    case 9: code(29); LastCode = -1; break;
    // 12 and 13 leave LastCode as it was, so a stop after them still ends an earlier movement.
    case 12: pair(14, 0); break;
    case 13: pair(14, 1); break;
    // Value picks a slot: Value 3 gives code 37 here and code 36 for Cmd 15.
    case 14: code(2 * Value + 31); LastCode = -1; break;
    case 15: code(2 * Value + 30); LastCode = -1; break;
    case 21: code(26); LastCode = 26; break;
    case 22: code(27); LastCode = -1; break;
    case 25: code(25); LastCode = -1; break;
    case 26: {
        int32_t block[10];
        // Slots 3 to 7 carry Value and the other five hold a fixed filler. The 40 bytes go out as
        // a write of 0x2010, which is message 19.
        for (int i = 0; i < 10; ++i) block[i] = (i >= 3 && i < 8) ? Value : static_cast<int32_t>(0xEEEEEEEEu);
        SetParam(0x2010, reinterpret_cast<const uint8_t*>(block), sizeof(block));
        break;
    }
    case 94: code(94); LastCode = 94; break;
    case 95: code(95); LastCode = -1; break;
    // These send Value as the second number and leave LastCode unchanged.
    case 101: pair(3, Value); break;
    case 102: pair(0, Value); break;
    case 103: pair(13, Value); break;
    case 104: pair(6, Value); break;
    case 105: pair(16, Value); break;
    case 106: pair(5, Value); break;
    // For a stop, 19 and 20 share stop code 16, any other stored code sends code + 1 (4 gives 5),
    // and -1 sends nothing. After a pair stop LastCode stays set, so a repeated stop sends (17, 0)
    // or (18, 0) again.
    case -1: {
        const int last = LastCode.load();
        if (last == 18) pair(17, 0);
        else if (last == 17) pair(18, 0);
        else if (last == 19 || last == 20) { code(16); LastCode = -1; }
        else if (last != -1) { code(last + 1); LastCode = -1; }
        break;
    }
    default: break;
    }
}

void CP2PSession::SDSearch(const TSDFileQuery& Query, TDevSDFileListProc Proc, void* User)
{
    {
        // The receiver is installed before the query goes out, so an early reply finds it.
        std::lock_guard<std::mutex> g(receiverLock_);
        listProc_ = Proc;
        listUser_ = User;
    }
    Send(23, &Query, sizeof(Query));
}

bool CP2PSession::SDStart(const char* Name, TDevDataProc Proc, void* User)
{
    // A name of 128 bytes or more gives n = 128 and is refused; shorter names are stored
    // zero-padded.
    const size_t n = Name ? strnlen(Name, 128) : 0;
    if (n >= 128) return false;
    uint8_t req[132] = {};
    {
        std::lock_guard<std::mutex> g(sdLock_);
        std::memset(sdName_, 0, sizeof(sdName_));
        std::memcpy(sdName_, Name ? Name : "", n);
        sdPos_ = 0;
        // The request is the 128-byte name followed by a zero position; SDSetPos sends the same
        // layout with its own position.
        std::memcpy(req, sdName_, 128);
    }
    {
        std::lock_guard<std::mutex> g(receiverLock_);
        playProc_ = Proc;
        playUser_ = User;
    }
    Send(41, req, sizeof(req));
    return true;
}

void CP2PSession::SDSetPos(int Pos)
{
    uint8_t req[132] = {};
    {
        std::lock_guard<std::mutex> g(sdLock_);
        sdPos_ = Pos;
        // The stored name is reused, so SDSetPos always addresses the file of the last accepted
        // SDStart.
        std::memcpy(req, sdName_, 128);
    }
    const int32_t pos = Pos;
    std::memcpy(req + 128, &pos, 4);
    Send(41, req, sizeof(req));
}

void CP2PSession::SDStop()
{
    {
        std::lock_guard<std::mutex> g(receiverLock_);
        // The receiver is cleared before the stop message, so playback data that arrives
        // afterwards is dropped.
        playProc_ = nullptr;
        playUser_ = nullptr;
    }
    Send(48, nullptr, 0);
}

void CP2PSession::AVProc(P2PHandle, int32_t, const uint8_t* data, int32_t len, void* user)
{
    auto self = static_cast<CP2PSession*>(user)->weak_from_this().lock();
    if (!self || self->closing_.load() || !data || len <= 0) return;
    // Audio and video go to the same frame handler; it tells them apart by the frame type.
    self->owner_->OnSessionFrame(data, len);
}

void CP2PSession::PlaybackProc(P2PHandle, int32_t, const uint8_t* data, int32_t len, void* user)
{
    auto self = static_cast<CP2PSession*>(user)->weak_from_this().lock();
    if (!self || self->closing_.load() || !data || len <= 0) return;
    // The pair is copied under the lock and called outside it, so SDStart or SDStop can swap
    // receivers without waiting for a running callback.
    TDevDataProc proc;
    void* procUser;
    {
        std::lock_guard<std::mutex> g(self->receiverLock_);
        proc = self->playProc_;
        procUser = self->playUser_;
    }
    if (proc) proc(data, len, procUser);
}

void CP2PSession::MessageProc(P2PHandle, int32_t type, const uint8_t* data, int32_t len, void* user)
{
    auto self = static_cast<CP2PSession*>(user)->weak_from_this().lock();
    if (!self || self->closing_.load()) return;
    // A null payload reaches OnMessage with length 0, so each handler's length check also covers
    // null data.
    if (!data) len = 0;
    self->OnMessage(type, data, len < 0 ? 0 : len);
}

void CP2PSession::OnMessage(int Type, const uint8_t* Data, int Len)
{
    switch (Type) {
    // Message 0 carries a state number in its first four bytes. States 1, 6 and 7 are also
    // recorded in errorState_, and each state goes to the owner under its own status code.
    case 0: {
        if (Len < 4) return;
        switch (ReadI32(Data)) {
        case 1: errorState_ = 1; owner_->OnSessionStatus(5, nullptr, 0); break;
        case 2: {
            // This is set before the owner is told, so ConnectionState already reads 2 inside
            // OnSessionStatus(100). Video is then started if StartVideo asked for it earlier.
            connState_ = 2;
            owner_->OnSessionStatus(100, nullptr, 0);
            std::lock_guard<std::mutex> g(videoLock_);
            if (videoWanted_.load() && !videoStarted_.load() && handle_) {
                P2PAPI_StartVideo(handle_, stream_.load());
                videoStarted_ = true;
            }
            break;
        }
        case 3: connState_ = 3; owner_->OnSessionStatus(0, nullptr, 0); break;
        case 4: owner_->OnSessionStatus(101, nullptr, 0); break;
        case 6: errorState_ = 6; owner_->OnSessionStatus(8, nullptr, 0); break;
        case 7: errorState_ = 7; owner_->OnSessionStatus(1, nullptr, 0); break;
        default: break;
        }
        return;
    }
    case 1:
        if (Len < 4) return;
        if (ReadI32(Data) == 0) owner_->OnSessionStatus(6, nullptr, 0);
        else if (ReadI32(Data) == 1) owner_->OnSessionStatus(7, nullptr, 0);
        return;
    // Message 40 is told apart by its length. Four bytes carry a kind; 96 bytes carry a record
    // whose int32 at offset 88 decides whether the whole record is forwarded.
    case 40:
        if (Len == 4) {
            const int32_t kind = ReadI32(Data);
            if (kind == 1) owner_->OnSessionStatus(32, nullptr, 0);
            else if (kind == 2) owner_->OnSessionStatus(33, nullptr, 0);
        } else if (Len == 96) {
            const int32_t event = ReadI32(Data + 88);
            if (event == 1 || event == 2 || event == 7) owner_->OnSessionStatus(36, Data, Len);
        }
        return;
    case 23:
        OnSDList(Data, Len);
        return;
    default:
        break;
    }
    // Messages not handled above are tried first as parameter data, then as write results.
    const int dataCode = DataCodeFor(Type);
    if (dataCode >= 0) {
        owner_->OnSessionParamData(dataCode, Data, Len);
        return;
    }
    const int resultCode = ResultCodeFor(Type);
    // A result needs at least two bytes, which are read as a signed 16-bit value in host byte
    // order.
    if (resultCode >= 0 && Len >= 2) {
        int16_t result;
        std::memcpy(&result, Data, 2);
        owner_->OnSessionParamResult(resultCode, result);
    }
}

void CP2PSession::OnSDList(const uint8_t* Data, int Len)
{
    // A 20-byte header comes first: the count at offset 0, the total at 4, and two int32s at 12
    // and 16 that are passed through. Bytes 8 to 11 are not read.
    if (Len < 20) return;
    TDevSDFileListProc proc;
    void* user;
    {
        std::lock_guard<std::mutex> g(receiverLock_);
        proc = listProc_;
        user = listUser_;
    }
    if (!proc) return;
    const int32_t n = ReadI32(Data);
    const int32_t total = ReadI32(Data + 4);
    const int32_t reserved1 = ReadI32(Data + 12);
    const int32_t reserved2 = ReadI32(Data + 16);
    if (n < 1) return;
    // Only whole 132-byte records are read: Len 284 holds two, so n = 5 still delivers two.
    const int fit = (Len - 20) / 132;
    const int count = n < fit ? n : fit;
    for (int i = 0; i < count; ++i) {
        const uint8_t* rec = Data + 20 + 132 * i;
        char name[128];
        // Names are cut at 127 bytes so the terminating zero always fits. folder holds the name's
        // first eight bytes, or fewer.
        const size_t nameLen = strnlen(reinterpret_cast<const char*>(rec), 127);
        std::memcpy(name, rec, nameLen);
        name[nameLen] = 0;
        char folder[9];
        const size_t folderLen = nameLen < 8 ? nameLen : 8;
        std::memcpy(folder, name, folderLen);
        folder[folderLen] = 0;
        // The int32 at offset 128 of each record, just after the name, becomes the third argument.
        proc(name, folder, ReadI32(rec + 128), total, reserved1, reserved2, user);
    }
}
