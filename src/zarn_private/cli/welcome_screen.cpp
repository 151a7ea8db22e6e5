// Welcome console screen: one framed panel with the product banner in block
// letters, the tagline, a short status table, a rule and the readiness line.
//
// rich's Align, Console, Group, Panel, Table and Text are bound when the
// module is loaded, with the console object (`console`) and the banner glyphs
// (`ZARN_LINES`, `GRAY`, `WHITE`); every operation reads them on the module at
// each call, so a host or a test can replace any of them there.

#include <nanobind/nanobind.h>

#include <array>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

#include "module.hpp"
#include "calls.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

// The rule under the tagline: kRuleLength light horizontal lines ("─").
constexpr int kRuleLength = 38;
// Built at compile time: each "─" takes three bytes in UTF-8, so the array holds 38 × 3 = 114
// bytes plus one, and the `{}` initializer leaves that last byte zero as the terminator that
// `kRuleText.data()` in the key list needs.
constexpr auto kRuleText = [] {
    std::array<char, kRuleLength * 3 + 1> text{};
    for (int i = 0; i < kRuleLength; ++i) {
        text[3 * i] = '\xe2';
        text[3 * i + 1] = '\x94';
        text[3 * i + 2] = '\x80';
    }
    return text;
}();

// Each X(index, text) entry pairs an index name with its text; the code reads the text's
// interpreter object as K[index], and indices also name keyword arguments in call_kw and
// call_method_kw.
#define KEYS(X)                                          \
    /* module attributes */                              \
    X(kAlign, "Align")                                   \
    X(kConsole, "Console")                               \
    X(kGroup, "Group")                                   \
    X(kPanel, "Panel")                                   \
    X(kTable, "Table")                                   \
    X(kText, "Text")                                     \
    X(kConsoleObj, "console")                            \
    X(kZarnLines, "ZARN_LINES")                          \
    X(kGray, "GRAY")                                     \
    X(kWhite, "WHITE")                                   \
    /* methods and attributes of rich objects */         \
    X(kAppend, "append")                                 \
    X(kCenter, "center")                                 \
    X(kAddColumn, "add_column")                          \
    X(kAddRow, "add_row")                                \
    X(kPrint, "print")                                   \
    X(kSize, "size")                                     \
    X(kWidth, "width")                                   \
    /* keyword names */                                  \
    X(kStyle, "style")                                   \
    X(kShowHeader, "show_header")                        \
    X(kBox, "box")                                       \
    X(kPadding, "padding")                               \
    X(kExpand, "expand")                                 \
    X(kNoWrap, "no_wrap")                                \
    X(kOverflow, "overflow")                             \
    X(kBorderStyle, "border_style")                      \
    /* texts and styles */                               \
    X(kBoldPrefix, "bold ")                              \
    X(kNewline, "\n")                                    \
    X(kEmptyText, "")                                    \
    X(kTagline, "AI RUNTIME CONTROL & GOVERNANCE LAYER") \
    X(kReadyLine, "RUNTIME PROTECTION READY.")           \
    X(kRule, kRuleText.data())                                 \
    X(kReady, "READY")                                   \
    X(kStatus, "Status")                                 \
    X(kField, "Field")                                   \
    X(kValue, "Value")                                   \
    X(kGreen, "green")                                   \
    X(kBrightBlack, "bright_black")                      \
    X(kFold, "fold")                                     \
    X(kBoldWhite, "bold white")                          \
    X(kBoldYellow, "bold yellow")
ZP_KEYS(KEYS);
// Filled by K.init(m, kKeyTexts) in the module body, which runs before anything else there reads
// K[...].
zp::KeyTable K;
zp::OwnNamespace N;

// Bounds of the panel width: a 100-column terminal gives 72, a 15-column one gives 20, and a
// 50-column one gives 50.
constexpr long long kMinWidth = 20;
constexpr long long kMaxWidth = 72;

// The banner glyphs: six rows of the slices of Z, A, R and N. All slices of
// one letter have the same width, the spacing after a letter included.
constexpr int kLetters = 4;
// zarn_lines turns this table into the tuples that become the default ZARN_LINES; the render path
// reads only that attribute, never this table.
constexpr const char *kBanner[][kLetters] = {
    {"███████╗ ", "  ████╗   ", "███████╗  ", "██╗    ██╗"},
    {"╚═══██╔╝ ", " ██╔═██╗  ", "██╔═══██╗ ", "███╗   ██║"},
    {"  ██╔═╝  ", "██╔╝ ╚██╗ ", "███████╔╝ ", "██╔██╗ ██║"},
    {"██╔═╝    ", "████████║ ", "██╔══██╗  ", "██║╚██╗██║"},
    {"███████╗ ", "██╔═══██║ ", "██║   ██╗ ", "██║ ╚████║"},
    {"╚══════╝ ", "╚═╝   ╚═╝ ", "╚═╝   ╚═╝ ", "╚═╝  ╚═══╝"},
};
constexpr int kBannerRows = (int)std::size(kBanner);
// A row written with fewer than kLetters slices leaves its trailing slots null, so this check
// stops the build instead of letting zarn_lines pass null to PyUnicode_FromString.
static_assert(
    [] {
        for (const auto &row : kBanner)
            for (const char *slice : row)
                if (!slice) return false;
        return true;
    }(),
    "one slice a letter in every row");

using Keywords = std::initializer_list<std::pair<int, nb::handle>>;

// obj.name(*args, **keywords)
nb::object call_method_kw(nb::handle obj, int name, std::initializer_list<nb::handle> args,
                          Keywords keywords) {
    // The method is looked up by the text of its key index, then called with the positional
    // arguments and with keyword pairs named by key indices.
    return zp::call_kw(K, zp::get_attr(obj, K[name]), args, keywords);
}

// `a + b` with the interpreter's operator.
nb::object concat(nb::handle a, nb::handle b) {
    // For two strings the add concatenates, so "bold " with the default GRAY gives "bold grey70".
    return zp::steal_or_raise(zp::run([&] { return PyNumber_Add(a.ptr(), b.ptr()); }));
}

// PyTuple_Pack takes its own references, so `first` and `second` can drop theirs on return; the
// tuple serves as rich padding, e.g. (0, 2) or (1, 2).
nb::object pair(long long a, long long b) {
    nb::object first = zp::py_int(a), second = zp::py_int(b);
    return zp::steal_or_raise(PyTuple_Pack(2, first.ptr(), second.ptr()));
}

// Text(content, style=style), or Text(content) without a style.
nb::object text(nb::handle text_type, int content, int style = -1) {
    // A negative style, the default, means no style keyword at all, so the library's own default
    // applies.
    if (style < 0) return zp::call(text_type, K[content]);
    return zp::call_kw(K, text_type, {K[content]}, {{kStyle, K[style]}});
}

// --- operations -------------------------------------------------------------------

nb::object zarn_banner() {
    nb::object text_type = N.attr(K[kText]);
    nb::object lines = N.attr(K[kZarnLines]);
    // With the default GRAY and WHITE these become "bold grey70" and "bold white"; a replaced
    // attribute must support `+` with a str.
    nb::object gray = concat(K[kBoldPrefix], N.attr(K[kGray]));
    nb::object white = concat(K[kBoldPrefix], N.attr(K[kWhite]));
    // The style of each letter of a row.
    const nb::handle styles[] = {gray, white, white, gray};
    static_assert(std::size(styles) == kLetters, "one style a letter");

    // An empty Text that every slice and newline is appended to.
    nb::object banner = zp::call(text_type);
    // A snapshot of the rows: appending runs the library's code, which must
    // not change the rows under the loop.
    nb::object rows = zp::steal_or_raise(zp::run([&] { return PySequence_Tuple(lines.ptr()); }));
    // GET_SIZE and GET_ITEM need no checks, since PySequence_Tuple always returns an exact tuple.
    Py_ssize_t count = PyTuple_GET_SIZE(rows.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::handle row = PyTuple_GET_ITEM(rows.ptr(), i);
        // Only the first kLetters items of a row are read; a row shorter than that raises the
        // interpreter's IndexError from PySequence_GetItem.
        for (int letter = 0; letter < kLetters; ++letter) {
            nb::object slice =
                zp::steal_or_raise(zp::run([&] { return PySequence_GetItem(row.ptr(), letter); }));
            call_method_kw(banner, kAppend, {slice}, {{kStyle, styles[letter]}});
        }
        // Newlines go only between rows, so the six default rows give five newlines and no
        // trailing blank line.
        if (i != count - 1) zp::call_method(banner, K[kAppend], K[kNewline]);
    }
    return banner;
}

nb::object welcome_screen_table() {
    nb::object table_type = N.attr(K[kTable]);
    nb::object text_type = N.attr(K[kText]);

    nb::object padding = pair(0, 2);
    // No header and no box leave a bare two-column grid; padding (0, 2) puts two columns of space
    // beside each cell and none above or below.
    nb::object table = zp::call_kw(K, table_type, {},
                               {{kShowHeader, Py_False}, {kBox, Py_None}, {kPadding, padding},
                                {kExpand, Py_False}});
    // The field column never wraps, and the value column folds long values onto further lines
    // instead.
    call_method_kw(table, kAddColumn, {K[kField]}, {{kStyle, K[kBrightBlack]}, {kNoWrap, Py_True}});
    call_method_kw(table, kAddColumn, {K[kValue]}, {{kOverflow, K[kFold]}});
    // An empty first row sets the status row one line below the tagline's spacer.
    zp::call_method(table, K[kAddRow], K[kEmptyText], K[kEmptyText]);
    nb::object ready = text(text_type, kReady, kGreen);
    zp::call_method(table, K[kAddRow], K[kStatus], ready);
    return table;
}

void render_welcome_screen() {
    nb::object console = N.attr(K[kConsoleObj]);

    // max(console.size.width, 20), then min(that, 72).
    nb::object width = zp::get_attr(zp::get_attr(console, K[kSize]), K[kWidth]);
    nb::object lower = zp::py_int(kMinWidth), upper = zp::py_int(kMaxWidth);
    // Keeps the larger of 20 and the console width: a width of 15 gives 20.
    nb::object terminal_width = zp::compare(lower, width, Py_GT) ? lower : width;
    // Keeps the smaller of 72 and that result: a width of 100 gives 72.
    nb::object panel_width = zp::compare(upper, terminal_width, Py_LT) ? upper : terminal_width;

    nb::object align = N.attr(K[kAlign]);
    nb::object text_type = N.attr(K[kText]);
    // Each part is centered on its own, so the banner, the tagline, the table, the rule and the
    // readiness line line up on the panel's middle.
    nb::object banner = zp::call_method(align, K[kCenter], zarn_banner());
    nb::object tagline = zp::call_method(align, K[kCenter], text(text_type, kTagline, kBoldWhite));
    nb::object table = zp::call_method(align, K[kCenter], welcome_screen_table());
    nb::object ready = zp::call_method(align, K[kCenter], text(text_type, kReadyLine, kBoldYellow));
    nb::object rule = zp::call_method(align, K[kCenter], text(text_type, kRule, kBrightBlack));

    // Four distinct empty Texts give the blank lines between the five parts; the group prints its
    // items in the order given.
    nb::object spacers[4];
    for (nb::object &spacer : spacers) spacer = text(text_type, kEmptyText);
    nb::object group = zp::call(N.attr(K[kGroup]), banner, spacers[0], tagline, spacers[1],
                                table, spacers[2], rule, spacers[3], ready);

    // One blank line above and below the group, two columns on each side.
    nb::object padding = pair(1, 2);
    nb::object panel = zp::call_kw(K, N.attr(K[kPanel]), {group},
                               {{kBorderStyle, K[kBrightBlack]}, {kWidth, panel_width},
                                {kPadding, padding}});

    // A bare print before and after frames the panel with blank lines.
    zp::call_method(console, K[kPrint]);
    zp::call_method(console, K[kPrint], panel);
    zp::call_method(console, K[kPrint]);
}

nb::object zarn_lines() {
    // PyTuple_SET_ITEM steals the reference it is given, so each string and each row is released
    // into its slot instead of being dropped here.
    nb::object rows = zp::steal_or_raise(PyTuple_New(kBannerRows));
    for (int r = 0; r < kBannerRows; ++r) {
        nb::object row = zp::steal_or_raise(PyTuple_New(kLetters));
        for (int letter = 0; letter < kLetters; ++letter)
            PyTuple_SET_ITEM(row.ptr(), letter,
                             zp::steal_or_raise(PyUnicode_FromString(kBanner[r][letter])).release().ptr());
        PyTuple_SET_ITEM(rows.ptr(), r, row.release().ptr());
    }
    return rows;
}

} // namespace

ZP_MODULE(welcome_screen, m) {
    m.doc() = "Welcome console screen: the banner and readiness panel.";
    K.init(m, kKeyTexts);

    zp::import_names(m, "rich.align", {"Align"});
    zp::import_names(m, "rich.console", {"Console", "Group"});
    zp::import_names(m, "rich.panel", {"Panel"});
    zp::import_names(m, "rich.table", {"Table"});
    zp::import_names(m, "rich.text", {"Text"});

    // K must be initialized and Console imported before this line, because Console is read back
    // from the module through K[kConsole].
    m.attr("console") = zp::call(zp::attr(m, K[kConsole]));
    m.attr("ZARN_LINES") = zarn_lines();
    // Defaults for the banner styles; zarn_banner prefixes "bold " to whatever these hold at call
    // time.
    m.attr("GRAY") = "grey70";
    m.attr("WHITE") = "white";

    // Only these three names are exposed as functions; the helpers above stay unexported.
    m.def("_zarn_banner", &zarn_banner, nb::sig("def _zarn_banner() -> rich.text.Text"),
          "The banner: six lines of block letters, Z and N bold grey70, A and R bold white.");
    m.def("_welcome_screen_table", &welcome_screen_table,
          nb::sig("def _welcome_screen_table() -> rich.table.Table"),
          "The status table: no header, no borders, an empty row and \"Status\" / \"READY\".");
    m.def("render_welcome_screen", &render_welcome_screen,
          nb::sig("def render_welcome_screen() -> None"),
          "Print the welcome panel on the console, framed by blank lines.");
}
