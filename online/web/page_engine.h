// Active pages (".asp", ".wsp") of the built-in web server: a small template layer of our own.
// Pages hold text with tags: <%= NAME %> (variable), <%= q:x %> / <%= f:x %> (query / form
// parameter), <%=url NAME %>, <%=raw NAME %> (owner variables only), <% if X %>..<% else %>..
// <% end %>, <% for rec %>..<% end %>, <% include "file" %>, <% redirect "url" %>,
// <% sendfile X %>. Every value is escaped for HTML/XML unless the page says otherwise; nothing a
// page says runs a program, a query text or a path outside the web root.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class PageInstance;

class PageEngine {
public:
    using Row = std::vector<std::pair<std::string, std::string>>;   // "rec.devid" -> value
    using RowsFn = std::function<std::vector<Row>()>;
    // Reads an included file of the web root (path checked by the caller); false when refused.
    using IncludeFn = std::function<bool(const std::string& name, std::string& text)>;

    void SetRows(RowsFn rows) { FRows = std::move(rows); }
    void SetInclude(IncludeFn inc) { FInclude = std::move(inc); }
    void SetOwnerVariables(std::vector<std::string> names) { FOwner = std::move(names); }
    void SetMaxOutput(size_t n) { FMaxOutput = n; }

    std::unique_ptr<PageInstance> initInst() const;

private:
    friend class PageInstance;
    RowsFn FRows;
    IncludeFn FInclude;
    std::vector<std::string> FOwner{"DDNSACC", "AUTHACC", "AUTHPWD"};
    size_t FMaxOutput = 1024000;
};

class PageInstance {
public:
    explicit PageInstance(const PageEngine& engine) : FEngine(engine) {}
    void addVariable(const std::string& name, const std::string& value);
    // Runs the page text. Result: 1 page output, 2 send the file named by the output, 3 redirect
    // to the output, -1 nothing to send (bad page, output too large).
    int execute(const std::string& pageText, const std::string& query, const std::string& form,
                std::string& out);

private:
    struct Node;
    bool Parse(const std::string& text, std::vector<Node>& nodes, int depth, std::string& err);
    bool Run(const std::vector<Node>& nodes, std::string& out, const PageEngine::Row* row, int& result);
    std::string Value(const std::string& expr, const PageEngine::Row* row, bool& ok) const;

    const PageEngine& FEngine;
    std::vector<std::pair<std::string, std::string>> FVars;
    std::vector<std::pair<std::string, std::string>> FQuery, FForm;
};

std::string HtmlEscape(const std::string& s);
