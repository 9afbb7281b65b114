#include "alarms/gsmfunc2.h"

#include <cstdint>
#include <algorithm>
#include <chrono>
#include <regex>

TModemTimeouts& ModemTimeouts() {
    static TModemTimeouts t;
    return t;
}

bool IsFinalResult(const std::string& L) {
    return L == "OK" || L == "ERROR" || L.rfind("+CME ERROR", 0) == 0 || L.rfind("+CMS ERROR", 0) == 0 ||
           L == "BUSY" || L == "NO CARRIER" || L == "NO ANSWER" || L == "NO DIALTONE" || L.rfind("CONNECT", 0) == 0;
}

namespace {

// The end of a dial: never the answer to another command, so one arriving then is the late
// answer of an earlier dial (or of its abort).
bool IsDialResult(const std::string& L) {
    return L == "BUSY" || L == "NO CARRIER" || L == "NO ANSWER" || L == "NO DIALTONE" || L.rfind("CONNECT", 0) == 0;
}

bool IsUnsolicited(const std::string& L) {
    return L == "RING" || L.rfind("+CMTI:", 0) == 0 || L.rfind("+CDSI:", 0) == 0 || L.rfind("+CREG:", 0) == 0 ||
           L.rfind("^", 0) == 0;
}

// GSM 03.38 default alphabet (index = septet), as Unicode code points.
const char32_t kGsm7[128] = {
    U'@', U'£', U'$', U'¥', U'è', U'é', U'ù', U'ì', U'ò', U'Ç', U'\n', U'Ø', U'ø', U'\r', U'Å', U'å',
    U'Δ', U'_', U'Φ', U'Γ', U'Λ', U'Ω', U'Π', U'Ψ', U'Σ', U'Θ', U'Ξ', 0x1B, U'Æ', U'æ', U'ß', U'É',
    U' ', U'!', U'"', U'#', U'¤', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    U'¡', U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W', U'X', U'Y', U'Z', U'Ä', U'Ö', U'Ñ', U'Ü', U'§',
    U'¿', U'a', U'b', U'c', U'd', U'e', U'f', U'g', U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w', U'x', U'y', U'z', U'ä', U'ö', U'ñ', U'ü', U'à'};

const std::pair<char32_t, uint8_t> kGsm7Ext[] = {{U'\f', 0x0A}, {U'^', 0x14}, {U'{', 0x28}, {U'}', 0x29},
                                                  {U'\\', 0x2F}, {U'[', 0x3C}, {U'~', 0x3D}, {U']', 0x3E},
                                                  {U'|', 0x40}, {U'€', 0x65}};

std::u32string Utf8ToCodePoints(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            out.push_back(U'?');
            ++i;
            continue;
        }
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (int k = 1; k < n; ++k) {
            const uint8_t cc = static_cast<uint8_t>(s[i + k]);
            if ((cc >> 6) != 2) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        out.push_back(ok ? cp : U'?');
        i += ok ? n : 1;
    }
    return out;
}

// Septets of the text in the default alphabet (escape + code for the extension); False when a
// character has none.
bool ToGsm7(const std::u32string& text, std::vector<uint8_t>& septets) {
    for (char32_t c : text) {
        bool found = false;
        for (int i = 0; i < 128; ++i)
            if (kGsm7[i] == c && i != 0x1B) {
                septets.push_back(static_cast<uint8_t>(i));
                found = true;
                break;
            }
        if (found) continue;
        for (const auto& [ch, code] : kGsm7Ext)
            if (ch == c) {
                septets.push_back(0x1B);
                septets.push_back(code);
                found = true;
                break;
            }
        if (!found) return false;
    }
    return true;
}

std::vector<uint16_t> ToUcs2(const std::u32string& text) {
    std::vector<uint16_t> u;
    for (char32_t c : text) {
        if (c < 0x10000) {
            u.push_back(static_cast<uint16_t>(c));
        } else {
            c -= 0x10000;
            u.push_back(static_cast<uint16_t>(0xD800 + (c >> 10)));
            u.push_back(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
        }
    }
    return u;
}

struct BitWriter {
    std::vector<uint8_t> out;
    size_t bits = 0;
    void Put(uint32_t v, int n) {
        for (int i = 0; i < n; ++i, ++bits) {
            if (bits % 8 == 0) out.push_back(0);
            if ((v >> i) & 1) out.back() |= static_cast<uint8_t>(1u << (bits % 8));
        }
    }
};

std::string Hex(const std::vector<uint8_t>& v) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : v) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

}  // namespace

std::string CleanDialNumber(const std::string& Number) {
    std::string n;
    for (char c : Number)
        if (c != ' ' && c != '-' && c != '(' && c != ')') n += c;
    static const std::regex ok("^\\+?[0-9*#,]{1,40}$");
    return std::regex_match(n, ok) ? n : std::string();
}

std::string CleanSmsNumber(const std::string& Number) {
    std::string n;
    for (char c : Number)
        if (c != ' ' && c != '-') n += c;
    static const std::regex ok("^\\+?[0-9]{1,20}$");
    return std::regex_match(n, ok) ? n : std::string();
}

std::string CutUtf8(const std::string& Text, size_t MaxBytes) {
    if (Text.size() <= MaxBytes) return Text;
    size_t n = MaxBytes;
    while (n > 0 && (static_cast<uint8_t>(Text[n]) & 0xC0) == 0x80) --n;
    return Text.substr(0, n);
}

std::vector<TSmsPdu> EncodeSmsPdus(const std::string& Number, const std::string& Text, int Id) {
    std::vector<TSmsPdu> out;
    const std::string num = CleanSmsNumber(Number);
    if (num.empty()) return out;
    const bool intl = num[0] == '+';
    const std::string digits = intl ? num.substr(1) : num;
    std::vector<uint8_t> addr = {static_cast<uint8_t>(digits.size()), static_cast<uint8_t>(intl ? 0x91 : 0x81)};
    for (size_t i = 0; i < digits.size(); i += 2) {
        const uint8_t lo = static_cast<uint8_t>(digits[i] - '0');
        const uint8_t hi = i + 1 < digits.size() ? static_cast<uint8_t>(digits[i + 1] - '0') : 0xF;
        addr.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    const std::u32string cps = Utf8ToCodePoints(Text);
    std::vector<uint8_t> septets;
    const bool gsm7 = ToGsm7(cps, septets);
    const std::vector<uint16_t> ucs = gsm7 ? std::vector<uint16_t>{} : ToUcs2(cps);
    const size_t units = gsm7 ? septets.size() : ucs.size();
    const size_t single = gsm7 ? 160 : 70, per = gsm7 ? 153 : 67;
    // Parts never split an escape pair or a surrogate pair.
    std::vector<std::pair<size_t, size_t>> parts;   // [begin, end) in units
    if (units <= single) {
        parts.push_back({0, units});
    } else {
        for (size_t b = 0; b < units;) {
            size_t e = std::min(units, b + per);
            if (e < units) {
                if (gsm7 && e > b && septets[e - 1] == 0x1B) --e;
                if (!gsm7 && e > b && ucs[e - 1] >= 0xD800 && ucs[e - 1] < 0xDC00) --e;
            }
            parts.push_back({b, e});
            b = e;
        }
    }
    const bool multi = parts.size() > 1;
    for (size_t p = 0; p < parts.size(); ++p) {
        std::vector<uint8_t> t = {static_cast<uint8_t>(multi ? 0x51 : 0x11), 0x00};
        t.insert(t.end(), addr.begin(), addr.end());
        t.push_back(0x00);
        t.push_back(gsm7 ? 0x00 : 0x08);
        t.push_back(0xAA);
        const std::vector<uint8_t> udh = {0x05, 0x00, 0x03, static_cast<uint8_t>(Id & 0xFF),
                                          static_cast<uint8_t>(parts.size()), static_cast<uint8_t>(p + 1)};
        const auto [b, e] = parts[p];
        if (gsm7) {
            BitWriter w;
            size_t udl = e - b;
            if (multi) {
                for (uint8_t x : udh) w.Put(x, 8);
                w.Put(0, 1);   // fill to a septet boundary
                udl += 7;
            }
            for (size_t i = b; i < e; ++i) w.Put(septets[i], 7);
            t.push_back(static_cast<uint8_t>(udl));
            t.insert(t.end(), w.out.begin(), w.out.end());
        } else {
            std::vector<uint8_t> ud;
            if (multi) ud = udh;
            for (size_t i = b; i < e; ++i) {
                ud.push_back(static_cast<uint8_t>(ucs[i] >> 8));
                ud.push_back(static_cast<uint8_t>(ucs[i] & 0xFF));
            }
            t.push_back(static_cast<uint8_t>(ud.size()));
            t.insert(t.end(), ud.begin(), ud.end());
        }
        out.push_back({static_cast<int>(t.size()), "00" + Hex(t)});
    }
    return out;
}

namespace {

// The final result this exchange takes as its own within TimeoutMs; "" on time-out or stop.
std::string ReadFinal(kv::SerialPort& Port, const std::string& Echo, bool Dial, int TimeoutMs,
                      std::vector<std::string>* Lines, const std::function<bool()>& Stopped) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        const int left = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) return {};
        std::string line;
        if (!Port.ReadLine(line, left, Stopped)) return {};
        if (line == Echo || IsUnsolicited(line)) continue;
        if (IsFinalResult(line)) {
            if (Dial || !IsDialResult(line)) return line;
            continue;
        }
        if (Lines && Lines->size() < 64) Lines->push_back(line.substr(0, 512));
    }
}

// The answer to "ATS3?" (the command line's end character, 13 on every modem): a number no other
// command of this dialogue is answered with.
bool IsSyncAnswer(const std::string& L) {
    return !L.empty() && L.size() <= 3 && L.find_first_not_of("0123456789") == std::string::npos && std::stoi(L) == 13;
}

// Reads until the answer to a sync query and its final result, dropping all before; False when
// they do not come within TimeoutMs.
bool ReadSync(kv::SerialPort& Port, int TimeoutMs, const std::function<bool()>& Stopped) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    bool value = false;
    for (;;) {
        const int left = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        std::string line;
        if (!Port.ReadLine(line, left, Stopped)) return false;
        if (IsSyncAnswer(line)) value = true;
        else if (value && IsFinalResult(line)) return line == "OK";
    }
}

// Writes Text and reads its final result. A modem answers in order and without echo, so an
// answer still due from before (not waited for, or later than its wait) would pass for this one's
// and shift every later answer by one: what arrived before is dropped and a dial's result is taken
// only by a dial. An answer that does not come in time is waited for, sending nothing, up to
// LateMs; when it does not come then either (the modem dropped the command, or is slower still),
// a query whose answer no other command has is asked and all up to its answer dropped; a modem
// that answers not even that is given up (the line closed), as no later answer could be told
// for its own. A dial that runs out is not waited out: its abort follows and takes the dial's end
// as its own; an abort's own late end is a dial's result, which no other command takes.
std::string Exchange(kv::SerialPort& Port, const std::string& Text, const std::string& Echo, bool Dial, bool Abort,
                     int TimeoutMs, std::vector<std::string>* Lines, const std::function<bool()>& Stopped) {
    Port.Flush();
    if (!Port.Write(Text)) return {};
    const std::string result = ReadFinal(Port, Echo, Dial, TimeoutMs, Lines, Stopped);
    auto live = [&] { return Port.IsOpen() && !(Stopped && Stopped()); };
    if (!result.empty() || !live()) return result;
    if (Dial) {
        if (Abort) ReadFinal(Port, Echo, Dial, TimeoutMs, nullptr, Stopped);
        return result;
    }
    const int lateMs = ModemTimeouts().LateMs;
    if (!ReadFinal(Port, Echo, false, lateMs, nullptr, Stopped).empty() || !live()) return result;
    if (!Port.Write("ATS3?\r") || !ReadSync(Port, lateMs, Stopped)) {
        if (live()) Port.Close();
    }
    return result;
}

}  // namespace

std::string AtCommand(kv::SerialPort& Port, const std::string& Command, int TimeoutMs, std::vector<std::string>* Lines,
                      const std::function<bool()>& Stopped) {
    const bool dial = Command.size() >= 3 && (Command[0] == 'A' || Command[0] == 'a') &&
                      (Command[1] == 'T' || Command[1] == 't') && (Command[2] == 'D' || Command[2] == 'd');
    return Exchange(Port, Command + "\r", Command, dial, false, TimeoutMs, Lines, Stopped);
}

std::string AbortDial(kv::SerialPort& Port, int TimeoutMs, const std::function<bool()>& Stopped) {
    return Exchange(Port, "\r", "", true, true, TimeoutMs, nullptr, Stopped);
}

bool Tgsmfunc2::Open(const std::string& PortPath, const std::function<bool()>& Stopped) {
    Close();
    if (!FPort.Open(kv::SerialPort::MapPortName(PortPath))) return false;
    const TModemTimeouts t = ModemTimeouts();
    bool alive = false;
    for (int i = 0; i < 3 && !alive; ++i) alive = AtCommand(FPort, "AT", t.CommandMs, nullptr, Stopped) == "OK";
    if (!alive || AtCommand(FPort, "ATE0", t.CommandMs, nullptr, Stopped) != "OK") {
        Close();
        return false;
    }
    AtCommand(FPort, "AT+CMEE=1", t.CommandMs, nullptr, Stopped);
    std::vector<std::string> lines;
    if (AtCommand(FPort, "AT+CPIN?", t.PinMs, &lines, Stopped) != "OK" ||
        std::find(lines.begin(), lines.end(), "+CPIN: READY") == lines.end()) {
        Close();
        return false;
    }
    if (AtCommand(FPort, "AT+CMGF=0", t.CommandMs, nullptr, Stopped) == "OK") {
        FTextMode = false;
    } else if (AtCommand(FPort, "AT+CMGF=1", t.CommandMs, nullptr, Stopped) == "OK") {
        FTextMode = true;
        AtCommand(FPort, "AT+CSCS=\"GSM\"", t.CommandMs, nullptr, Stopped);
    } else {
        Close();
        return false;
    }
    return true;
}

void Tgsmfunc2::Close() { FPort.Close(); }

bool Tgsmfunc2::SendPart(const std::string& Command, const std::string& Body, const std::function<bool()>& Stopped) {
    const TModemTimeouts t = ModemTimeouts();
    FPort.Flush();   // as for every command: what came before is no answer to this one
    if (!FPort.Write(Command + "\r")) return false;
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(t.PromptMs);
    bool prompt = false;
    while (!prompt) {
        const int left = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0 || !FPort.ReadLine(line, left, Stopped)) break;
        if (line == ">") prompt = true;
        else if (IsFinalResult(line)) return false;
    }
    // No prompt and no result while the port is still open: the modem hangs.
    if (!prompt) {
        FHung = FPort.IsOpen() && !(Stopped && Stopped());
        FPort.Write(std::string(1, '\x1B'));
        return false;
    }
    if (!FPort.Write(Body + "\x1A")) return false;
    const auto end2 = std::chrono::steady_clock::now() + std::chrono::milliseconds(t.SendMs);
    for (;;) {
        const int left = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(end2 - std::chrono::steady_clock::now()).count());
        if (left <= 0 || !FPort.ReadLine(line, left, Stopped)) {
            FHung = FPort.IsOpen() && !(Stopped && Stopped());
            return false;
        }
        if (IsFinalResult(line)) return line == "OK";
    }
}

bool Tgsmfunc2::SendMsg(const std::string& Text, const std::string& Number, int Id,
                        const std::function<bool()>& Stopped) {
    FHung = false;
    if (!FPort.IsOpen()) return false;
    const std::string text = CutUtf8(Text, 1036);
    if (!FTextMode) {
        const auto parts = EncodeSmsPdus(Number, text, Id);
        if (parts.empty()) return false;
        for (const auto& p : parts)
            if (!SendPart("AT+CMGS=" + std::to_string(p.Length), p.Hex, Stopped)) return false;
        return true;
    }
    const std::string num = CleanSmsNumber(Number);
    if (num.empty()) return false;
    std::string plain;
    for (char32_t c : Utf8ToCodePoints(text)) {
        if (c == 0x1A || c == 0x1B) continue;
        plain += (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' ? static_cast<char>(c) : '?';
    }
    for (size_t b = 0; b < plain.size() || b == 0; b += 160) {
        if (!SendPart("AT+CMGS=\"" + num + "\"", plain.substr(b, 160), Stopped)) return false;
        if (plain.empty()) break;
    }
    return true;
}
