/*
 * Turns template text into a tree and renders that tree against JSON data. Parser is a
 * recursive-descent reader over the text with a single cursor. It builds Text, Output, For and If
 * nodes whose expressions are Expr trees, and it binds every function name to a registered
 * callback or a builtin, with its argument count checked, at parse time. Renderer walks the nodes
 * with a stack of loop bindings. eval() returns a Value that refers into the data where it can
 * instead of copying. Every error is a TemplateError carrying a line and column from
 * Template::position and a kind (Syntax, Render, MissingData); default() relies on the MissingData
 * kind. kMaxNesting bounds recursion both while parsing and, through Expr::height, while
 * rendering.
 */
#include "frontend/TemplateRenderer.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "foundation/MarkupText.h"

using json = nlohmann::json;

namespace {

std::string formatWhat(const std::string& message, size_t line, size_t column) {
    return message + " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
}

// A value as compact JSON. Strings from templates and data may hold bytes that are not UTF-8:
// those become U+FFFD instead of failing (the JSON library's default throws).
std::string jsonText(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Deep enough for any page; keeps a hostile or broken template from exhausting the stack.
constexpr size_t kMaxNesting = 200;

// None marks a Call that runs a registered callback rather than a builtin.
enum class Builtin { None, Length, Upper, Lower, Default, Exists, ExistsIn, At };

struct BuiltinInfo {
    const char* name;
    Builtin id;
    size_t arity;
};

// Consulted only when no registered callback has the name, so a callback registered as "length"
// replaces the builtin. The arity counts a piped value: "x | default(1)" passes 2 arguments.
constexpr BuiltinInfo kBuiltins[] = {
    {"length", Builtin::Length, 1}, {"upper", Builtin::Upper, 1},
    {"lower", Builtin::Lower, 1},   {"default", Builtin::Default, 2},
    {"exists", Builtin::Exists, 1}, {"existsIn", Builtin::ExistsIn, 2},
    {"at", Builtin::At, 2},
};

enum class BinOp { Or, And, Eq, Ne, Lt, Le, Gt, Ge, In };

// The meaning of args depends on type: Member has the base in args[0]; Index has the base and the
// key; Not has its operand; Binary has the left and right operands; Call has the arguments in
// order; Array has the items.
struct Expr {
    enum class Type { Literal, Variable, Member, Index, Call, Not, Binary, Array };
    Type type;
    size_t pos = 0;
    json literal;      // Literal
    std::string name;  // Variable: its name; Member: the key; Call: the callback name
    std::string path;  // dotted text of a Variable/Member chain, for error messages
    std::vector<std::unique_ptr<Expr>> args;  // operands, call arguments, array items
    size_t height = 1;                        // longest path to a leaf, bounded while parsing
    BinOp op = BinOp::Eq;
    Builtin builtin = Builtin::None;
    // Bound at parse time: a later addCallback under the same name does not change an already
    // parsed template.
    TemplateRenderer::Callback callback;
};
using ExprPtr = std::unique_ptr<Expr>;

// One piece of a parsed template. Text is copied out as it is, Output evaluates expr, For renders
// body once per element, and If renders the first branch whose condition is truthy, or elseBody.
struct Node {
    enum class Type { Text, Output, For, If };
    explicit Node(Type t) : type(t) {}
    Type type;
    size_t pos = 0;
    std::string text;      // Text
    ExprPtr expr;          // Output; For: the sequence
    std::string keyName;   // For over an object: the key variable (empty for arrays)
    std::string itemName;  // For: the item (or value) variable
    std::vector<Node> body;
    // The first entry is the if itself, followed by each elif in the order written.
    std::vector<std::pair<ExprPtr, std::vector<Node>>> branches;  // If
    std::vector<Node> elseBody;                                   // If
};

}  // namespace

// Holds the parsed nodes and the byte offsets where lines start, so that any offset stored in a
// node can be reported as a line and column.
class Template {
  public:
    std::vector<Node> nodes;
    std::vector<size_t> lineStarts;  // byte offset of the first byte of every line

    std::pair<size_t, size_t> position(size_t offset) const {
        auto it = std::upper_bound(lineStarts.begin(), lineStarts.end(), offset);
        size_t line = static_cast<size_t>(it - lineStarts.begin());
        return {line, offset - lineStarts[line - 1] + 1};
    }
    [[noreturn]] void fail(const std::string& message, size_t offset,
                           TemplateError::Kind kind) const {
        auto [line, column] = position(offset);
        throw TemplateError(message, line, column, kind);
    }
};

TemplateError::TemplateError(const std::string& message, size_t line, size_t column, Kind kind)
    : std::runtime_error(formatWhat(message, line, column)),
      message_(message),
      line_(line),
      column_(column),
      kind_(kind) {}

namespace {

// ---------------------------------------------------------------------------------------------
// Parsing

using CallbackMap = std::map<std::string, std::pair<size_t, TemplateRenderer::Callback>>;

// The six ASCII whitespace characters, tested without reference to the locale.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// An identifier is a letter or underscore followed by letters, digits or underscores.
bool isIdentStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool isIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Reads the whole text once, from left to right, with the cursor i_. It throws a Syntax
// TemplateError at the first error, so nothing is returned for a broken template.
class Parser {
  public:
    Parser(std::string_view text, const CallbackMap& callbacks, Template& tmpl)
        : text_(text), callbacks_(callbacks), tmpl_(tmpl) {}

    void run() {
        // Line starts are collected before any parsing because every fail() needs them to report a
        // position.
        tmpl_.lineStarts.push_back(0);
        for (size_t i = 0; i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                tmpl_.lineStarts.push_back(i + 1);
            }
        }
        auto end = parseNodes(tmpl_.nodes, 0);
        // At the top level, any block keyword is a stray endfor, endif, elif or else.
        if (end.keyword != "") {
            fail("unexpected {% " + end.keyword + " %}", end.pos);
        }
    }

  private:
    // How parseNodes stopped: pos is the offset of the "{%" opener of the keyword's tag, which is
    // where error messages point.
    struct BlockEnd {
        std::string keyword;  // empty at the end of the text
        size_t pos = 0;
    };

    std::string_view text_;
    const CallbackMap& callbacks_;
    Template& tmpl_;
    size_t i_ = 0;
    // Set by a closer written with "-"; the next text emitted loses its leading whitespace.
    bool trimNextText_ = false;
    // Counts nested block bodies, expressions and "not" operators that are open at once; capped at
    // kMaxNesting.
    size_t depth_ = 0;

    [[noreturn]] void fail(const std::string& message, size_t offset) const {
        tmpl_.fail(message, offset, TemplateError::Kind::Syntax);
    }

    // Decrements in its destructor, so the count stays right while a failure unwinds.
    struct DepthGuard {
        Parser& p;
        DepthGuard(Parser& parser, size_t pos) : p(parser) {
            if (++p.depth_ > kMaxNesting) {
                p.fail("template nested too deeply", pos);
            }
        }
        ~DepthGuard() { --p.depth_; }
    };

    // Adds literal text to out, after applying the pending left trim and, with trimRight, a right
    // trim. A text that follows a comment is merged into the text before it: "a {#x#} b" becomes
    // the single Text "a  b", which keeps the first chunk's position.
    void emitText(std::vector<Node>& out, std::string_view chunk, size_t pos, bool trimRight) {
        if (trimNextText_) {
            while (!chunk.empty() && isSpace(chunk.front())) {
                chunk.remove_prefix(1);
                // Keeps pos on the first byte that is kept.
                ++pos;
            }
            trimNextText_ = false;
        }
        if (trimRight) {
            while (!chunk.empty() && isSpace(chunk.back())) {
                chunk.remove_suffix(1);
            }
        }
        if (chunk.empty()) {
            return;
        }
        // Merged so that consecutive text pieces form one node.
        if (!out.empty() && out.back().type == Node::Type::Text) {
            out.back().text.append(chunk);
            return;
        }
        Node n(Node::Type::Text);
        n.pos = pos;
        n.text.assign(chunk);
        out.push_back(std::move(n));
    }

    // Parses text and tags into `out` until a block keyword (endfor, endif, elif, else) or the
    // end of the text; returns which. The cursor is left just after the keyword.
    BlockEnd parseNodes(std::vector<Node>& out, size_t openPos) {
        DepthGuard guard(*this, openPos);
        while (true) {
            size_t start = i_;
            size_t open = std::string_view::npos;
            // Only "{{", "{%" and "{#" open a tag; a lone '{' is text, so "{x}" is output as it
            // stands.
            for (size_t j = text_.find('{', i_); j != std::string_view::npos;
                 j = text_.find('{', j + 1)) {
                if (j + 1 < text_.size() &&
                    (text_[j + 1] == '{' || text_[j + 1] == '%' || text_[j + 1] == '#')) {
                    open = j;
                    break;
                }
            }
            if (open == std::string_view::npos) {
                emitText(out, text_.substr(start), start, false);
                i_ = text_.size();
                return {};
            }
            // "{{-", "{%-" and "{#-" strip the whitespace at the end of the text before the tag.
            bool trimLeft = open + 2 < text_.size() && text_[open + 2] == '-';
            emitText(out, text_.substr(start, open - start), start, trimLeft);
            char kind = text_[open + 1];
            i_ = open + 2 + (trimLeft ? 1 : 0);
            if (kind == '#') {
                size_t close = text_.find("#}", i_);
                if (close == std::string_view::npos) {
                    fail("unclosed comment", open);
                }
                // close > i_ keeps the opener's dash from counting twice: in "{#-#}" the cursor
                // already sits at "#}", so no trim follows.
                trimNextText_ = close > i_ && text_[close - 1] == '-';
                i_ = close + 2;
            } else if (kind == '{') {
                Node n(Node::Type::Output);
                n.pos = open;
                n.expr = parseExpression();
                expectClose("}}", open);
                out.push_back(std::move(n));
            } else {
                // A statement tag: its first word decides what it is.
                skipSpace();
                size_t kwPos = i_;
                std::string keyword = readIdentifier();
                // "else if" is read as elif.
                if (keyword == "else") {
                    skipSpace();
                    size_t save = i_;
                    if (readIdentifier() == "if") {
                        keyword = "elif";
                    } else {
                        // Any other word is left unread, so expectClose reports it.
                        i_ = save;
                    }
                }
                if (keyword == "for") {
                    out.push_back(parseFor(open));
                } else if (keyword == "if") {
                    out.push_back(parseIf(open));
                } else if (keyword == "endfor" || keyword == "endif" || keyword == "elif" ||
                           keyword == "else") {
                    // The cursor is left after the keyword; the caller consumes the rest of the
                    // tag with expectClose.
                    return {keyword, open};
                } else if (keyword.empty()) {
                    fail("expected a statement", kwPos);
                } else {
                    fail("unknown statement '" + keyword + "'", kwPos);
                }
            }
        }
    }

    // "loop" is refused because renderFor binds that name itself; "in" is refused so that "for in
    // x" is not read as a variable named in.
    std::string readLoopVariable() {
        size_t pos = i_;
        std::string name = readIdentifier();
        if (name.empty() || name == "in" || name == "loop") {
            fail("expected a loop variable", pos);
        }
        return name;
    }

    // Parses "{% for x in seq %}" or "{% for k, v in obj %}"; with two names, the first becomes
    // keyName. The body runs to a matching endfor, and an else or elif inside it is an error.
    Node parseFor(size_t open) {
        Node n(Node::Type::For);
        n.pos = open;
        skipSpace();
        n.itemName = readLoopVariable();
        skipSpace();
        if (peek() == ',') {
            ++i_;
            skipSpace();
            // The first name moves to keyName, and itemName is then read again as the second name.
            n.keyName = std::move(n.itemName);
            n.itemName = readLoopVariable();
            skipSpace();
        }
        size_t inPos = i_;
        if (readIdentifier() != "in") {
            fail("expected 'in'", inPos);
        }
        n.expr = parseExpression();
        expectClose("%}", open);
        auto end = parseNodes(n.body, open);
        if (end.keyword != "endfor") {
            fail(
                end.keyword.empty() ? "unclosed {% for %}" : "unexpected {% " + end.keyword + " %}",
                end.keyword.empty() ? open : end.pos);
        }
        expectClose("%}", end.pos);
        return n;
    }

    // Each pass of the loop parses one branch body, stopping at elif, else or endif. An elif or
    // else after the else body, or the end of the text, fails with the position of the tag
    // concerned.
    Node parseIf(size_t open) {
        Node n(Node::Type::If);
        n.pos = open;
        ExprPtr cond = parseExpression();
        expectClose("%}", open);
        while (true) {
            std::vector<Node> body;
            auto end = parseNodes(body, open);
            // cond is moved into the branch here; for an elif it is assigned afresh before the
            // next pass.
            n.branches.emplace_back(std::move(cond), std::move(body));
            if (end.keyword == "elif") {
                cond = parseExpression();
                expectClose("%}", end.pos);
                continue;
            }
            if (end.keyword == "else") {
                expectClose("%}", end.pos);
                auto last = parseNodes(n.elseBody, open);
                if (last.keyword != "endif") {
                    fail(last.keyword.empty() ? "unclosed {% if %}"
                                              : "unexpected {% " + last.keyword + " %}",
                         last.keyword.empty() ? open : last.pos);
                }
                expectClose("%}", last.pos);
                return n;
            }
            if (end.keyword == "endif") {
                expectClose("%}", end.pos);
                return n;
            }
            // Reached for endfor or for the end of the text; both fail.
            fail(end.keyword.empty() ? "unclosed {% if %}" : "unexpected {% " + end.keyword + " %}",
                 end.keyword.empty() ? open : end.pos);
        }
    }

    // --- lexical helpers over text_ at i_ ---

    char peek(size_t ahead = 0) const {
        // Returns '\0' past the end, so lookahead never reads outside the text.
        return i_ + ahead < text_.size() ? text_[i_ + ahead] : '\0';
    }
    void skipSpace() {
        while (i_ < text_.size() && isSpace(text_[i_])) {
            ++i_;
        }
    }
    // Returns an empty string and leaves the cursor in place when no identifier starts here.
    std::string readIdentifier() {
        if (!isIdentStart(peek())) {
            return {};
        }
        size_t start = i_;
        while (i_ < text_.size() && isIdentChar(text_[i_])) {
            ++i_;
        }
        return std::string(text_.substr(start, i_ - start));
    }
    // Looks ahead without consuming anything, so that an empty expression such as "{{ }}" is
    // reported as missing.
    bool atClose() const {
        size_t k = i_ < text_.size() && text_[i_] == '-' ? i_ + 1 : i_;
        return k + 1 < text_.size() && (text_[k] == '}' || text_[k] == '%') && text_[k + 1] == '}';
    }
    // Consumes the closer of the current tag ("}}" or "%}", optionally preceded by "-").
    void expectClose(std::string_view closer, size_t open) {
        skipSpace();
        if (i_ >= text_.size()) {
            fail("unclosed tag", open);
        }
        bool trim = peek() == '-';
        size_t k = i_ + (trim ? 1 : 0);
        if (text_.substr(k, closer.size()) != closer) {
            fail(std::string("expected '") + std::string(closer) + "'", i_);
        }
        i_ = k + closer.size();
        trimNextText_ = trim;
    }
    // The word must end at a non-identifier character: in "orange", "or" is not accepted.
    bool acceptWord(std::string_view word) {
        skipSpace();
        if (text_.substr(i_, word.size()) == word &&
            (i_ + word.size() >= text_.size() || !isIdentChar(text_[i_ + word.size()]))) {
            i_ += word.size();
            return true;
        }
        return false;
    }
    // No boundary check is done, so the order of the candidates matters: "<=" must be tried before
    // "<".
    bool acceptSymbol(std::string_view sym) {
        skipSpace();
        if (text_.substr(i_, sym.size()) == sym) {
            i_ += sym.size();
            return true;
        }
        return false;
    }

    // --- expressions: or < and < not < comparison < filter < postfix < primary ---

    // Adds an operand; long chains (a or b or ...) would otherwise build trees deep enough to
    // exhaust the stack when rendered or destroyed.
    void attach(Expr& parent, ExprPtr child) {
        // A leaf has height 1, and every parent is one taller than its tallest operand.
        parent.height = std::max(parent.height, child->height + 1);
        if (parent.height > kMaxNesting) {
            fail("expression nested too deeply", parent.pos);
        }
        parent.args.push_back(std::move(child));
    }

    ExprPtr makeBinary(BinOp op, size_t pos, ExprPtr l, ExprPtr r) {
        auto e = std::make_unique<Expr>();
        e->type = Expr::Type::Binary;
        e->op = op;
        e->pos = pos;
        attach(*e, std::move(l));
        attach(*e, std::move(r));
        return e;
    }

    // Parentheses, array items, index keys and call arguments all pass through here, so the
    // DepthGuard also bounds how deeply these can nest.
    ExprPtr parseExpression() {
        DepthGuard guard(*this, i_);
        skipSpace();
        // An expression cannot be empty or run to the end of the text.
        if (atClose() || i_ >= text_.size()) {
            fail("expected an expression", i_);
        }
        return parseOr();
    }

    // Left-associative: "a or b or c" becomes Or(Or(a, b), c). A chain of n operands has height n,
    // so one of 201 operands fails in attach.
    ExprPtr parseOr() {
        ExprPtr left = parseAnd();
        while (true) {
            skipSpace();
            size_t pos = i_;
            if (!acceptWord("or")) {
                return left;
            }
            left = makeBinary(BinOp::Or, pos, std::move(left), parseAnd());
        }
    }

    ExprPtr parseAnd() {
        ExprPtr left = parseNot();
        while (true) {
            skipSpace();
            size_t pos = i_;
            if (!acceptWord("and")) {
                return left;
            }
            left = makeBinary(BinOp::And, pos, std::move(left), parseNot());
        }
    }

    // Every "not" nests one level further, and each is counted by its own DepthGuard.
    ExprPtr parseNot() {
        skipSpace();
        size_t pos = i_;
        if (acceptWord("not")) {
            DepthGuard guard(*this, pos);
            auto e = std::make_unique<Expr>();
            e->type = Expr::Type::Not;
            e->pos = pos;
            attach(*e, parseNot());
            return e;
        }
        return parseComparison();
    }

    // At most one comparison is taken: in "a < b < c" the "< c" is left unread and fails at
    // expectClose. The position of the operator is kept for ordering errors.
    ExprPtr parseComparison() {
        ExprPtr left = parseFilter();
        skipSpace();
        size_t pos = i_;
        static const std::pair<std::string_view, BinOp> ops[] = {
            {"==", BinOp::Eq}, {"!=", BinOp::Ne}, {"<=", BinOp::Le},
            {">=", BinOp::Ge}, {"<", BinOp::Lt},  {">", BinOp::Gt},
        };
        for (auto& [sym, op] : ops) {
            if (acceptSymbol(sym)) {
                return makeBinary(op, pos, std::move(left), parseFilter());
            }
        }
        if (acceptWord("in")) {
            return makeBinary(BinOp::In, pos, std::move(left), parseFilter());
        }
        return left;
    }

    // value | name(args...) is name(value, args...)
    ExprPtr parseFilter() {
        // A filter binds tighter than a comparison: "items | length > 2" compares the length.
        ExprPtr value = parsePostfix();
        while (true) {
            skipSpace();
            if (peek() != '|') {
                return value;
            }
            ++i_;
            skipSpace();
            size_t pos = i_;
            std::string name = readIdentifier();
            if (name.empty()) {
                fail("expected a function name after '|'", pos);
            }
            std::vector<ExprPtr> args;
            args.push_back(std::move(value));
            skipSpace();
            if (peek() == '(') {
                ++i_;
                parseArguments(args);
            }
            // The piped value counts towards the arity: "x | default" fails as 1 argument where 2
            // are needed.
            value = makeCall(name, pos, std::move(args));
        }
    }

    // Called just after '('. "f()" gives no arguments, and a trailing comma as in "f(a,)" fails on
    // the ')'.
    void parseArguments(std::vector<ExprPtr>& args) {
        skipSpace();
        if (peek() == ')') {
            ++i_;
            return;
        }
        while (true) {
            args.push_back(parseExpression());
            skipSpace();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() == ')') {
                ++i_;
                return;
            }
            fail("expected ',' or ')'", i_);
        }
    }

    ExprPtr makeCall(const std::string& name, size_t pos, std::vector<ExprPtr> args) {
        auto e = std::make_unique<Expr>();
        e->type = Expr::Type::Call;
        e->pos = pos;
        e->name = name;
        size_t arity = 0;
        // Registered callbacks are looked up before builtins.
        if (auto it = callbacks_.find(name); it != callbacks_.end()) {
            arity = it->second.first;
            e->callback = it->second.second;
        } else {
            auto b = std::find_if(std::begin(kBuiltins), std::end(kBuiltins),
                                  [&](const BuiltinInfo& info) { return name == info.name; });
            if (b == std::end(kBuiltins)) {
                fail("unknown function '" + name + "'", pos);
            }
            arity = b->arity;
            e->builtin = b->id;
        }
        if (args.size() != arity) {
            fail("function '" + name + "' takes " + std::to_string(arity) + " argument" +
                     (arity == 1 ? "" : "s") + ", not " + std::to_string(args.size()),
                 pos);
        }
        for (auto& arg : args) {
            attach(*e, std::move(arg));
        }
        return e;
    }

    // '.' and '[' must follow without spaces, because peek() does not skip whitespace. A member
    // name may start with a digit: "items.0" is turned into an array index when rendered.
    ExprPtr parsePostfix() {
        ExprPtr e = parsePrimary();
        while (true) {
            if (peek() == '.') {
                ++i_;
                size_t start = i_;
                while (i_ < text_.size() && isIdentChar(text_[i_])) {
                    ++i_;
                }
                if (start == i_) {
                    fail("expected a member name after '.'", start);
                }
                auto m = std::make_unique<Expr>();
                m->type = Expr::Type::Member;
                m->pos = e->pos;  // errors point at the start of the whole chain
                m->name.assign(text_.substr(start, i_ - start));
                // The readable path used in messages, e.g. "user.name"; a base with no path, such
                // as a call, shows as "(value)".
                m->path = (e->path.empty() ? std::string("(value)") : e->path) + "." + m->name;
                attach(*m, std::move(e));
                e = std::move(m);
                continue;
            }
            // '[' indexes only after a name, member, index or call. After a literal or an array
            // literal it is left unread, and parsing then fails on it.
            if (peek() == '[' &&
                (e->type == Expr::Type::Variable || e->type == Expr::Type::Member ||
                 e->type == Expr::Type::Index || e->type == Expr::Type::Call)) {
                ++i_;
                auto m = std::make_unique<Expr>();
                m->type = Expr::Type::Index;
                m->pos = e->pos;
                ExprPtr key = parseExpression();
                skipSpace();
                if (peek() != ']') {
                    fail("expected ']'", i_);
                }
                ++i_;
                // Literal keys appear in messages as JSON, e.g. a["b"] or a[0]; computed keys
                // appear as "[...]".
                std::string keyText =
                    key->type == Expr::Type::Literal ? jsonText(key->literal) : "[...]";
                m->path =
                    (e->path.empty() ? std::string("(value)") : e->path) + "[" + keyText + "]";
                attach(*m, std::move(e));
                // args[0] is the base and args[1] the key, which is the layout eval() expects.
                attach(*m, std::move(key));
                e = std::move(m);
                continue;
            }
            return e;
        }
    }

    ExprPtr parsePrimary() {
        skipSpace();
        size_t pos = i_;
        char c = peek();
        auto e = std::make_unique<Expr>();
        e->pos = pos;
        // The inner expression is returned as it is, without a wrapping node; the depth of
        // parentheses is bounded by the DepthGuard in parseExpression.
        if (c == '(') {
            ++i_;
            ExprPtr inner = parseExpression();
            skipSpace();
            if (peek() != ')') {
                fail("expected ')'", i_);
            }
            ++i_;
            return inner;
        }
        if (c == '[') {
            ++i_;
            e->type = Expr::Type::Array;
            skipSpace();
            if (peek() == ']') {
                ++i_;
                return e;
            }
            while (true) {
                attach(*e, parseExpression());
                skipSpace();
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                if (peek() == ']') {
                    ++i_;
                    return e;
                }
                fail("expected ',' or ']'", i_);
            }
        }
        if (c == '"' || c == '\'') {
            e->type = Expr::Type::Literal;
            e->literal = parseString();
            return e;
        }
        // '-' is read only as the sign of a number followed directly by a digit; there is no other
        // unary minus, so "-x" fails.
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            (c == '-' && std::isdigit(static_cast<unsigned char>(peek(1))))) {
            e->type = Expr::Type::Literal;
            e->literal = parseNumber();
            return e;
        }
        // A name followed by '(', even after spaces, is a call. true/True, false/False and
        // null/none/None are literals, and any other name is a variable.
        if (isIdentStart(c)) {
            std::string word = readIdentifier();
            skipSpace();
            if (peek() == '(') {
                ++i_;
                std::vector<ExprPtr> args;
                parseArguments(args);
                return makeCall(word, pos, std::move(args));
            }
            e->type = Expr::Type::Literal;
            if (word == "true" || word == "True") {
                e->literal = true;
            } else if (word == "false" || word == "False") {
                e->literal = false;
            } else if (word == "null" || word == "none" || word == "None") {
                e->literal = nullptr;
            } else if (word == "and" || word == "or" || word == "not" || word == "in") {
                fail("unexpected '" + word + "'", pos);
            } else {
                e->type = Expr::Type::Variable;
                e->name = word;
                e->path = word;
            }
            return e;
        }
        if (i_ >= text_.size()) {
            fail("unexpected end of template", pos);
        }
        fail(std::string("unexpected '") + c + "'", pos);
    }

    // Either quote character opens a string and must also close it. \n, \t and \r are translated,
    // and any other escaped character stands for itself: 'it\'s' gives it's.
    json parseString() {
        size_t pos = i_;
        char quote = text_[i_++];
        std::string out;
        while (true) {
            if (i_ >= text_.size()) {
                fail("unterminated string", pos);
            }
            char c = text_[i_++];
            if (c == quote) {
                return out;
            }
            if (c == '\\') {
                if (i_ >= text_.size()) {
                    fail("unterminated string", pos);
                }
                char esc = text_[i_++];
                switch (esc) {
                    case 'n':
                        out += '\n';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    default:
                        out += esc;  // \\, \", \' and anything else stand for themselves
                }
                continue;
            }
            out += c;
        }
    }

    // Scans the number's span and hands it to json::parse without exceptions. A fraction needs a
    // digit after '.', and an exponent needs a digit after "e" or its sign. An integer beyond the
    // 64-bit range comes back from json::parse as a floating-point number and is refused here.
    json parseNumber() {
        size_t start = i_;
        if (peek() == '-') {
            ++i_;
        }
        bool isFloat = false;
        while (std::isdigit(static_cast<unsigned char>(peek()))) {
            ++i_;
        }
        if (peek() == '.' && std::isdigit(static_cast<unsigned char>(peek(1)))) {
            isFloat = true;
            ++i_;
            while (std::isdigit(static_cast<unsigned char>(peek()))) {
                ++i_;
            }
        }
        if ((peek() == 'e' || peek() == 'E') &&
            (std::isdigit(static_cast<unsigned char>(peek(1))) ||
             ((peek(1) == '-' || peek(1) == '+') &&
              std::isdigit(static_cast<unsigned char>(peek(2)))))) {
            isFloat = true;
            // Skips the 'e' together with the sign or first digit that the check above found.
            i_ += 2;
            while (std::isdigit(static_cast<unsigned char>(peek()))) {
                ++i_;
            }
        }
        json value = json::parse(text_.substr(start, i_ - start), nullptr, false);
        if (value.is_discarded() ||
            (!isFloat && !value.is_number_integer() && !value.is_number_unsigned())) {
            fail("number out of range", start);
        }
        return value;
    }
};

// ---------------------------------------------------------------------------------------------
// Rendering

// An evaluated expression: a reference into the data (no copy) or a computed value.
class Value {
  public:
    // An empty Value refers to nothing and holds a null owned_. A referenced value points into the
    // data, a template literal or a loop's locals, all of which outlive the expression's
    // evaluation.
    Value() = default;
    explicit Value(const json* ref) : ref_(ref) {}
    explicit Value(json owned) : owned_(std::move(owned)) {}
    const json& get() const { return ref_ ? *ref_ : owned_; }
    const json* operator->() const { return &get(); }
    // Narrows to a member/element without copying a referenced value.
    Value child(const json& element) && {
        if (ref_) {
            return Value(&element);
        }
        return Value(json(element));
    }

  private:
    const json* ref_ = nullptr;
    json owned_;
};

// false, any number equal to 0, null, "" and empty arrays and objects are false; everything else
// is true.
bool truthy(const json& v) {
    if (v.is_boolean()) {
        return v.get<bool>();
    }
    if (v.is_number()) {
        return v != 0;
    }
    if (v.is_null()) {
        return false;
    }
    if (v.is_string()) {
        return !v.get_ref<const std::string&>().empty();
    }
    return !v.empty();
}

// Strings are appended raw, without escaping, which is left to html_encode. Other values are
// written as compact JSON: true, null, [1,2].
void appendValue(std::string& out, const json& v) {
    if (v.is_string()) {
        out += v.get_ref<const std::string&>();
    } else {
        out += jsonText(v);
    }
}

// Exists for a single render: it reads the Template and the data without changing them, and builds
// its output in out_.
class Renderer {
  public:
    Renderer(const Template& tmpl, const json& data) : tmpl_(tmpl), data_(data) {}

    std::string run() {
        renderNodes(tmpl_.nodes);
        return std::move(out_);
    }

  private:
    // name views a string held by the Node, or the literal "loop".
    struct Binding {
        std::string_view name;
        const json* value;
    };

    const Template& tmpl_;
    const json& data_;
    std::vector<Binding> scope_;
    std::string out_;

    [[noreturn]] void fail(const std::string& message, size_t pos,
                           TemplateError::Kind kind = TemplateError::Kind::Render) const {
        tmpl_.fail(message, pos, kind);
    }

    // The innermost binding wins, so loop variables shadow top-level data keys of the same name.
    // Only an object's keys are found in the data.
    const json* lookup(std::string_view name) const {
        for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
            if (it->name == name) {
                return it->value;
            }
        }
        if (data_.is_object()) {
            auto it = data_.find(name);
            if (it != data_.end()) {
                return &*it;
            }
        }
        return nullptr;
    }

    // Member access used by both "a.b" and a["b"] / a[0] / a.0.
    static const json* member(const json& base, const json& key) {
        if (base.is_object() && (key.is_string() || key.is_number_integer())) {
            auto it = base.find(key.is_string() ? key.get<std::string>() : key.dump());
            return it == base.end() ? nullptr : &*it;
        }
        if (base.is_array() && key.is_number_integer()) {
            auto index = key.get<long long>();
            if (index < 0) {
                index += static_cast<long long>(base.size());
            }
            if (index < 0 || static_cast<size_t>(index) >= base.size()) {
                return nullptr;
            }
            return &base[static_cast<size_t>(index)];
        }
        return nullptr;
    }

    // A name made only of digits becomes an integer, so "items.0" indexes an array; on an object,
    // member() turns it back into "0". A value too large to be an integer stays a string.
    static json memberKey(const std::string& name) {
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            })) {
            json index = json::parse(name, nullptr, false);
            if (index.is_number_integer() || index.is_number_unsigned()) {
                return index;
            }
        }
        return name;
    }

    void renderNodes(const std::vector<Node>& nodes) {
        for (const Node& n : nodes) {
            switch (n.type) {
                case Node::Type::Text:
                    out_ += n.text;
                    break;
                case Node::Type::Output:
                    appendValue(out_, eval(*n.expr).get());
                    break;
                case Node::Type::If:
                    renderIf(n);
                    break;
                case Node::Type::For:
                    renderFor(n);
                    break;
            }
        }
    }

    // Conditions are evaluated in order only until the first truthy one.
    void renderIf(const Node& n) {
        for (const auto& [cond, body] : n.branches) {
            if (truthy(eval(*cond).get())) {
                renderNodes(body);
                return;
            }
        }
        renderNodes(n.elseBody);
    }

    // A single loop name needs an array, and two names need an object, whose keys come in
    // nlohmann::json's sorted order. seq keeps the sequence alive, so the item pointers stay
    // valid. resize(loopSlot) removes the loop, key and item bindings together.
    void renderFor(const Node& n) {
        Value seq = eval(*n.expr);
        const json& list = seq.get();
        bool overObject = !n.keyName.empty();
        if (overObject ? !list.is_object() : !list.is_array()) {
            fail(overObject ? "for over key, value needs an object" : "for needs an array",
                 n.expr->pos);
        }
        size_t count = list.size();
        // For three items, the third has index 2, index1 3, is_first false and is_last true.
        json loop = json::object();
        json key;
        size_t index = 0;
        scope_.push_back({"loop", &loop});
        size_t loopSlot = scope_.size() - 1;
        if (overObject) {
            scope_.push_back({n.keyName, &key});
        }
        scope_.push_back({n.itemName, nullptr});
        size_t itemSlot = scope_.size() - 1;
        for (auto it = list.begin(); it != list.end(); ++it, ++index) {
            loop["index"] = index;
            loop["index1"] = index + 1;
            loop["is_first"] = index == 0;
            loop["is_last"] = index + 1 == count;
            if (overObject) {
                key = it.key();
            }
            scope_[itemSlot].value = &*it;
            scope_[loopSlot].value = &loop;
            renderNodes(n.body);
        }
        scope_.resize(loopSlot);
    }

    Value eval(const Expr& e) {
        switch (e.type) {
            case Expr::Type::Literal:
                // Points at the template's own json, with no copy.
                return Value(&e.literal);
            case Expr::Type::Array: {
                json array = json::array();
                for (const auto& item : e.args) {
                    array.push_back(eval(*item).get());
                }
                return Value(std::move(array));
            }
            case Expr::Type::Variable: {
                const json* v = lookup(e.name);
                if (!v) {
                    fail("variable '" + e.path + "' not found", e.pos,
                         TemplateError::Kind::MissingData);
                }
                return Value(v);
            }
            case Expr::Type::Member:
            case Expr::Type::Index: {
                // A missing member or index fails as MissingData with the whole path, e.g.
                // "variable 'user.name' not found", which default() can catch.
                Value base = eval(*e.args[0]);
                json key =
                    e.type == Expr::Type::Member ? memberKey(e.name) : eval(*e.args[1]).get();
                const json* v = member(base.get(), key);
                if (!v) {
                    fail("variable '" + e.path + "' not found", e.pos,
                         TemplateError::Kind::MissingData);
                }
                return std::move(base).child(*v);
            }
            case Expr::Type::Not:
                // Not and Binary always give an owned boolean.
                return Value(json(!truthy(eval(*e.args[0]).get())));
            case Expr::Type::Binary:
                return Value(json(binary(e)));
            case Expr::Type::Call:
                return call(e);
        }
        // Reached only for a type outside the enum.
        fail("bad expression", e.pos);
    }

    bool binary(const Expr& e) {
        // and/or short-circuit and give a boolean rather than an operand: in "a and a.b", a.b is
        // never evaluated when a is falsy.
        if (e.op == BinOp::And) {
            return truthy(eval(*e.args[0]).get()) && truthy(eval(*e.args[1]).get());
        }
        if (e.op == BinOp::Or) {
            return truthy(eval(*e.args[0]).get()) || truthy(eval(*e.args[1]).get());
        }
        Value lv = eval(*e.args[0]);
        Value rv = eval(*e.args[1]);
        const json& l = lv.get();
        const json& r = rv.get();
        switch (e.op) {
            case BinOp::Eq:
                // json equality: 1 == 1.0 is true, 1 == '1' is false.
                return l == r;
            case BinOp::Ne:
                return l != r;
            // Membership by equality in an array, key presence in an object, or substring in a
            // string: 'ell' in 'hello' is true. Any other pairing fails.
            case BinOp::In:
                if (r.is_array()) {
                    return std::find(r.begin(), r.end(), l) != r.end();
                }
                if (r.is_object() && l.is_string()) {
                    return r.contains(l.get_ref<const std::string&>());
                }
                if (r.is_string() && l.is_string()) {
                    return r.get_ref<const std::string&>().find(l.get_ref<const std::string&>()) !=
                           std::string::npos;
                }
                fail("'in' needs an array, an object or a string on its right", e.pos);
            default:
                break;
        }
        // Only two numbers or two strings can be ordered; strings compare byte by byte.
        bool comparable = (l.is_number() && r.is_number()) || (l.is_string() && r.is_string());
        if (!comparable) {
            fail("cannot order " + std::string(l.type_name()) + " and " + r.type_name(), e.pos);
        }
        switch (e.op) {
            case BinOp::Lt:
                return l < r;
            case BinOp::Le:
                return l <= r;
            case BinOp::Gt:
                return l > r;
            case BinOp::Ge:
                return l >= r;
            default:
                return false;
        }
    }

    const std::string& needString(const json& v, const Expr& e) const {
        if (!v.is_string()) {
            fail("function '" + e.name + "' needs a string, not " + v.type_name(), e.pos);
        }
        return v.get_ref<const std::string&>();
    }

    // Looks up a dotted name ("a.b.0") without failing; used by exists().
    const json* lookupPath(const std::string& path) const {
        size_t dot = path.find('.');
        const json* v = lookup(std::string_view(path).substr(0, dot));
        while (v && dot != std::string::npos) {
            size_t next = path.find('.', dot + 1);
            v = member(*v, memberKey(path.substr(dot + 1, next - dot - 1)));
            dot = next;
        }
        return v;
    }

    // default() evaluates its first argument and falls back to the second only on MissingData:
    // "user.nick | default('anon')". Any other failure is passed on.
    Value call(const Expr& e) {
        if (e.builtin == Builtin::Default) {
            try {
                return eval(*e.args[0]);
            } catch (const TemplateError& err) {
                if (err.kind() != TemplateError::Kind::MissingData) {
                    throw;
                }
            }
            return eval(*e.args[1]);
        }
        if (e.builtin != Builtin::None) {
            // Every other builtin evaluates its first argument once, here.
            Value a = eval(*e.args[0]);
            const json& v = a.get();
            switch (e.builtin) {
                case Builtin::Length:
                    if (v.is_string()) {
                        // The size of a string counts bytes, so "é" in UTF-8 has length 2.
                        return Value(json(v.get_ref<const std::string&>().size()));
                    }
                    if (v.is_array() || v.is_object()) {
                        return Value(json(v.size()));
                    }
                    fail(std::string("function 'length' needs a string, an array or an object, "
                                     "not ") +
                             v.type_name(),
                         e.pos);
                case Builtin::Upper:
                case Builtin::Lower: {
                    // Converted byte by byte with std::toupper or std::tolower.
                    std::string s = needString(v, e);
                    for (char& c : s) {
                        c = static_cast<char>(e.builtin == Builtin::Upper
                                                  ? std::toupper(static_cast<unsigned char>(c))
                                                  : std::tolower(static_cast<unsigned char>(c)));
                    }
                    return Value(json(std::move(s)));
                }
                case Builtin::Exists:
                    // exists() takes a dotted path as a string, e.g. exists('user.name'), and
                    // never fails for a missing path.
                    return Value(json(lookupPath(needString(v, e)) != nullptr));
                case Builtin::ExistsIn: {
                    Value k = eval(*e.args[1]);
                    // false for anything that is not an object; a key that is not a string fails.
                    return Value(json(v.is_object() && v.contains(needString(k.get(), e))));
                }
                case Builtin::At: {
                    Value k = eval(*e.args[1]);
                    // Uses the same rules as [], including negative array indexes.
                    const json* m = member(v, k.get());
                    if (!m) {
                        fail("at(): no member " + jsonText(k.get()), e.pos,
                             TemplateError::Kind::MissingData);
                    }
                    return std::move(a).child(*m);
                }
                default:
                    break;
            }
        }
        // Callbacks receive copies of their evaluated arguments.
        std::vector<json> args;
        args.reserve(e.args.size());
        for (const auto& arg : e.args) {
            args.push_back(eval(*arg).get());
        }
        try {
            return Value(e.callback(args));
        } catch (const TemplateError&) {
            throw;
        } catch (const std::exception& err) {
            fail("function '" + e.name + "': " + err.what(), e.pos);
        }
    }
};

}  // namespace

// Every renderer starts with html_encode; addCallback under the same name replaces it.
TemplateRenderer::TemplateRenderer() {
    addCallback("html_encode", 1, [](const std::vector<json>& args) {
        // A non-string argument raises the JSON library's type error ("type must be string").
        return json(htmlEscape(args.at(0).get<std::string>()));
    });
}

void TemplateRenderer::addCallback(const std::string& name, size_t argumentCount,
                                   Callback callback) {
    // Assignment into the map, so a second registration of a name replaces the first. Templates
    // already parsed keep what they were bound to.
    callbacks_[name] = {argumentCount, std::move(callback)};
}

// Throws a Syntax TemplateError for bad text; the template returned is never changed afterwards.
std::shared_ptr<const Template> TemplateRenderer::parse(std::string_view text) const {
    auto tmpl = std::make_shared<Template>();
    Parser(text, callbacks_, *tmpl).run();
    return tmpl;
}

// All render state lives in the Renderer made for this call.
std::string TemplateRenderer::render(const Template& tmpl, const json& data) const {
    return Renderer(tmpl, data).run();
}

// Parses the text again on every call; a parsed Template skips that work.
std::string TemplateRenderer::render(std::string_view text, const json& data) const {
    return render(*parse(text), data);
}
