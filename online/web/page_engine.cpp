/*
 * Turns a page's text into a tree of Nodes with Parse, then walks that tree with Run to build the
 * output, a file name or a redirect target. The two passes run again on every execute call. A
 * PageInstance keeps its own variables, query parameters and form parameters. It borrows
 * everything else from its PageEngine: the source of "rec" rows, the include reader, the
 * owner-variable list and the output cap. Variables added with addVariable before execute can be
 * used by the page. Query and form parameters are parsed again from the strings passed to each
 * execute call.
 */
#include "online/web/page_engine.h"

#include "core/encodings.h"
#include "online/web/asp_web_server.h"

#include <strings.h>

namespace {
// Compares ASCII case-insensitively; strings of different lengths are never equal, so the prefix
// check never runs on them.
bool IEq(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}
// If the text is only whitespace, find_first_not_of gives npos and the result is empty; "  a b\n"
// gives "a b".
std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}
// Returns the value of the first pair whose name matches k ignoring case. When there is none, it
// returns an empty string with found false, so the caller can tell a missing name from an empty
// value.
std::string Find(const std::vector<std::pair<std::string, std::string>>& v, const std::string& k, bool& found)
{
    for (const auto& [n, val] : v)
        if (IEq(n, k)) { found = true; return val; }
    found = false;
    return {};
}
// A quoted argument: "text".
bool Quoted(const std::string& s, std::string& out)
{
    std::string t = Trim(s);
    if (t.size() < 2 || t.front() != '"' || t.back() != '"') return false;
    out = t.substr(1, t.size() - 2);
    return true;
}
}  // namespace

// Replaces the five characters that are special in HTML and XML attributes and text; all other
// bytes pass through unchanged.
std::string HtmlEscape(const std::string& s)
{
    std::string r;
    r.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': r += "&amp;"; break;
            case '<': r += "&lt;"; break;
            case '>': r += "&gt;"; break;
            case '"': r += "&quot;"; break;
            case '\'': r += "&#39;"; break;
            default: r += c;
        }
    }
    return r;
}

// The instance holds a reference to this engine, so the engine must outlive every instance it
// creates.
std::unique_ptr<PageInstance> PageEngine::initInst() const { return std::make_unique<PageInstance>(*this); }

struct PageInstance::Node {
    // body holds the If true branch and the For loop body; elseBody is used only by If.
    enum Kind { Text, Value, If, For, Redirect, SendFile } kind = Text;
    std::string text;            // text, value expression, condition, redirect template
    std::string mode;            // "", "url", "raw"
    std::vector<Node> body, elseBody;
};

// Names match ignoring case, so adding "x" and then "X" leaves one entry, spelled "x", with the
// second value.
void PageInstance::addVariable(const std::string& name, const std::string& value)
{
    for (auto& [n, v] : FVars)
        if (IEq(n, name)) { v = value; return; }
    FVars.emplace_back(name, value);
}

// "q:" and "f:" need at least one character after the colon. "rec." names are looked up in the row
// only inside a for loop, and ok turns false only when such a name is missing. Outside a loop,
// "rec.x" falls through to the page variables. A missing variable or parameter simply reads as
// empty.
std::string PageInstance::Value(const std::string& expr, const PageEngine::Row* row, bool& ok) const
{
    ok = true;
    bool found = false;
    if (expr.size() > 2 && (expr[0] == 'q' || expr[0] == 'Q') && expr[1] == ':') return Find(FQuery, expr.substr(2), found);
    if (expr.size() > 2 && (expr[0] == 'f' || expr[0] == 'F') && expr[1] == ':') return Find(FForm, expr.substr(2), found);
    if (row && expr.size() > 4 && strncasecmp(expr.c_str(), "rec.", 4) == 0) {
        std::string v = Find(*row, expr, found);
        if (!found) ok = false;
        return v;
    }
    return Find(FVars, expr, found);
}

bool PageInstance::Parse(const std::string& text, std::vector<Node>& top, int depth, std::string& err)
{
    // The top-level page parses at depth 0, so includes can nest four deep. Run parses redirect
    // targets at depth 4, which means an include inside a redirect target always fails.
    if (depth > 4) { err = "include depth"; return false; }
    // Stack of open blocks: the node and whether its else part is being filled.
    // Only the innermost open block's list grows, so pointers to the open nodes stay valid.
    struct Open { Node* node; bool inElse; };
    std::vector<Open> stack;
    auto cur = [&]() -> std::vector<Node>& {
        if (stack.empty()) return top;
        return stack.back().inElse ? stack.back().node->elseBody : stack.back().node->body;
    };
    size_t pos = 0;
    while (pos < text.size()) {
        size_t open = text.find("<%", pos);
        if (open == std::string::npos) { cur().push_back({Node::Text, text.substr(pos), "", {}, {}}); break; }
        if (open > pos) cur().push_back({Node::Text, text.substr(pos, open - pos), "", {}, {}});
        // The end of the tag, skipping a quoted argument (a redirect target may hold tags).
        size_t close = std::string::npos;
        bool quoted = false;
        for (size_t i = open + 2; i + 1 < text.size(); ++i) {
            // Quotes are counted only in command tags. In a <%= %> value tag a '"' never hides the
            // closing %>.
            if (text[i] == '"' && text[open + 2] != '=') quoted = !quoted;
            else if (!quoted && text[i] == '%' && text[i + 1] == '>') { close = i; break; }
        }
        if (close == std::string::npos) { err = "unclosed tag"; return false; }
        std::string tag = text.substr(open + 2, close - open - 2);
        pos = close + 2;
        if (!tag.empty() && tag[0] == '=') {
            std::string e = tag.substr(1), mode;
            // The mode word must come right after '=' and be followed by exactly one space: "=raw
            // AUTHACC" gives mode "raw" and expression "AUTHACC".
            if (e.rfind("url ", 0) == 0 || e.rfind("raw ", 0) == 0) { mode = e.substr(0, 3); e = e.substr(4); }
            e = Trim(e);
            if (e.empty()) { err = "empty value"; return false; }
            if (!mode.empty()) {
                bool owner = false;
                // A mode of either kind, url or raw, is allowed only for a name on the engine's
                // owner list, matched ignoring case.
                for (const auto& n : FEngine.FOwner) owner = owner || IEq(n, e);
                if (!owner) { err = "raw value of a non-owner variable"; return false; }
            }
            cur().push_back({Node::Value, e, mode, {}, {}});
            continue;
        }
        std::string t = Trim(tag);
        // The keyword ends at the first space, and the rest, trimmed, is its argument; "if   X "
        // gives word "if" and arg "X".
        std::string word = t.substr(0, t.find(' ')), arg = t.size() > word.size() ? Trim(t.substr(word.size())) : "";
        if (word == "if" && !arg.empty()) {
            cur().push_back({Node::If, arg, "", {}, {}});
            stack.push_back({&cur().back(), false});
        } else if (word == "for" && arg == "rec") {
            cur().push_back({Node::For, arg, "", {}, {}});
            stack.push_back({&cur().back(), false});
        } else if (word == "else" && arg.empty()) {
            // An else is accepted only directly inside an If that is still filling its true
            // branch, so a second else is rejected.
            if (stack.empty() || stack.back().node->kind != Node::If || stack.back().inElse) { err = "stray else"; return false; }
            stack.back().inElse = true;
        } else if (word == "end" && arg.empty()) {
            if (stack.empty()) { err = "stray end"; return false; }
            stack.pop_back();
        } else if (word == "include") {
            std::string name, inc;
            // The included text is parsed with its own block stack, so its if and for blocks must
            // close inside it. Its nodes are then moved into the current list as if they had been
            // written in place.
            if (!Quoted(arg, name) || !FEngine.FInclude || !FEngine.FInclude(name, inc)) { err = "include"; return false; }
            std::vector<Node> sub;
            if (!Parse(inc, sub, depth + 1, err)) return false;
            for (auto& n : sub) cur().push_back(std::move(n));
        } else if (word == "redirect") {
            std::string target;
            if (!Quoted(arg, target)) { err = "redirect"; return false; }
            cur().push_back({Node::Redirect, target, "", {}, {}});
        } else if (word == "sendfile" && !arg.empty()) {
            cur().push_back({Node::SendFile, arg, "", {}, {}});
        } else {
            err = "unknown tag";
            return false;
        }
    }
    // For example, "<% if X %>a" with no end fails here.
    if (!stack.empty()) { err = "unclosed block"; return false; }
    return true;
}

// result starts at 1, which means keep going. Once a SendFile or Redirect node sets 2 or 3, every
// enclosing Run returns true at once, so no later node adds output.
bool PageInstance::Run(const std::vector<Node>& nodes, std::string& out, const PageEngine::Row* row, int& result)
{
    for (const Node& n : nodes) {
        bool ok = true;
        switch (n.kind) {
            case Node::Text: out += n.text; break;
            case Node::Value: {
                std::string v = Value(n.text, row, ok);
                if (!ok) return false;
                out += n.mode == "raw" ? v : n.mode == "url" ? URLEncode(v, false) : HtmlEscape(v);
                break;
            }
            case Node::If: {
                std::string v = Value(n.text, row, ok);
                if (!ok) return false;
                // An empty value counts as false and runs the else part; any non-empty value, "0"
                // included, runs the true part.
                if (!Run(v.empty() ? n.elseBody : n.body, out, row, result)) return false;
                if (result != 1) return true;
                break;
            }
            case Node::For: {
                // for loops cannot nest, because inside a loop row is already set. Without a row
                // source the page fails.
                if (row || !FEngine.FRows) return false;
                for (const auto& r : FEngine.FRows()) {
                    if (!Run(n.body, out, &r, result)) return false;
                    if (result != 1) return true;
                    if (out.size() > FEngine.FMaxOutput) return false;
                }
                break;
            }
            case Node::Redirect: {
                // The target may itself hold values; they are escaped for a URL.
                std::string target, err;
                std::vector<Node> sub;
                // Any text that came before the redirect is dropped, because out becomes just the
                // target.
                if (!Parse(n.text, sub, 4, err)) return false;
                for (auto& s : sub)
                    if (s.kind == Node::Value && s.mode.empty()) s.mode = "url";
                int r = 1;
                if (!Run(sub, target, row, r)) return false;
                out = target;
                result = 3;
                return true;
            }
            case Node::SendFile: {
                std::string v = Value(n.text, row, ok);
                if (!ok) return false;
                // The whole output is replaced by the value, which the caller treats as a file
                // name.
                out = v;
                result = 2;
                return true;
            }
        }
        // The cap is checked after each node, so one large value can push the output past the
        // limit by at most its own size before the page fails.
        if (out.size() > FEngine.FMaxOutput) return false;
    }
    return true;
}

int PageInstance::execute(const std::string& pageText, const std::string& query, const std::string& form,
                          std::string& out)
{
    out.clear();
    FQuery.clear();
    FForm.clear();
    kv::ParseParams(query, FQuery);
    kv::ParseParams(form, FForm);
    std::vector<Node> nodes;
    std::string err;
    if (!Parse(pageText, nodes, 0, err)) return -1;
    int result = 1;
    // Any failure, whether a parse error, a missing rec field or too much output, clears out, so a
    // partly built page is never returned.
    if (!Run(nodes, out, nullptr, result) || out.size() > FEngine.FMaxOutput) { out.clear(); return -1; }
    return result;
}
