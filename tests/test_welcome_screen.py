"""Welcome console screen: the banner, the status table and the panel as
printed on the module's console."""

import io

import pytest
from rich import box as rich_box
from rich.align import Align
from rich.cells import cell_len
from rich.console import Console, Group
from rich.panel import Panel
from rich.table import Table
from rich.text import Text

from zarn_private.cli import welcome_screen as ws

TAGLINE = "AI RUNTIME CONTROL & GOVERNANCE LAYER"
READY_LINE = "RUNTIME PROTECTION READY."
RULE = "─" * 38
GLYPH_CHARS = set("█═║╔╗╚╝ ")


def put_console(monkeypatch, width):
    console = Console(file=io.StringIO(), width=width)
    monkeypatch.setattr(ws, "console", console)
    return console


@pytest.fixture
def panels(monkeypatch):
    """Every Panel the screen builds, recorded as it is made."""
    made = []

    def recording_panel(*args, **kwargs):
        panel = Panel(*args, **kwargs)
        made.append(panel)
        return panel

    monkeypatch.setattr(ws, "Panel", recording_panel)
    return made


def test_names_bound_at_load():
    assert (ws.Align, ws.Console, ws.Group, ws.Panel, ws.Table, ws.Text) == (Align, Console, Group, Panel,
                                                                           Table, Text)
    assert ws.GRAY == "grey70" and ws.WHITE == "white"


def test_default_console_is_made_at_load_and_prints_to_stdout(run_python):
    result = run_python("""
        from rich.console import Console
        from zarn_private.cli import welcome_screen as ws
        assert type(ws.console) is Console
        ws.render_welcome_screen()
    """, env={"COLUMNS": "100", "TERM": "dumb"})
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert "AI RUNTIME CONTROL & GOVERNANCE LAYER" in result.stdout
    assert "RUNTIME PROTECTION READY." in result.stdout


def test_loading_needs_rich(run_python):
    result = run_python("""
        import sys
        sys.modules["rich.panel"] = None
        try:
            import zarn_private.cli.welcome_screen
        except ImportError as e:
            print("ImportError", e)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ("ImportError zarn_private.cli.welcome_screen needs rich.panel.Panel: "
                                     "import of rich.panel halted; None in sys.modules")


# --- banner ----------------------------------------------------------------------

def test_glyphs_stand_in_columns():
    assert len(ws.ZARN_LINES) == 6
    assert all(len(row) == 4 for row in ws.ZARN_LINES)
    for letter in range(4):
        slices = [row[letter] for row in ws.ZARN_LINES]
        assert all(type(s) is str for s in slices)
        assert len({len(s) for s in slices}) == 1, f"letter {letter} has slices of several widths"
        assert len({cell_len(s) for s in slices}) == 1
        assert set("".join(slices)) <= GLYPH_CHARS
        assert "█" in "".join(slices)
    # Letters are separated: every letter but the last ends in a blank column.
    for letter in range(3):
        assert all(row[letter].endswith(" ") for row in ws.ZARN_LINES)


def test_banner_lines_and_styles():
    banner = ws._zarn_banner()
    assert isinstance(banner, Text)
    lines = banner.plain.split("\n")
    assert len(lines) == 6 and not banner.plain.endswith("\n")
    assert lines == ["".join(row) for row in ws.ZARN_LINES]
    assert banner.style == ""

    # One span per slice, in order, and none for the newlines.
    styles = ["bold grey70", "bold white", "bold white", "bold grey70"]
    expected = []
    offset = 0
    for row in ws.ZARN_LINES:
        for piece, style in zip(row, styles):
            expected.append((offset, offset + len(piece), style))
            offset += len(piece)
        offset += 1
    assert [(s.start, s.end, str(s.style)) for s in banner.spans] == expected
    for span in banner.spans:
        assert "\n" not in banner.plain[span.start:span.end]


def test_banner_reads_colours_and_glyphs_on_the_module(monkeypatch):
    monkeypatch.setattr(ws, "GRAY", "red")
    monkeypatch.setattr(ws, "ZARN_LINES", [["a", "b", "c", "d"], ["e", "f", "g", "h"]])
    banner = ws._zarn_banner()
    assert banner.plain == "abcd\nefgh"
    assert [str(s.style) for s in banner.spans][:4] == ["bold red", "bold white", "bold white", "bold red"]


# --- table ---------------------------------------------------------------------

def test_status_table():
    table = ws._welcome_screen_table()
    assert isinstance(table, Table)
    assert table.show_header is False
    assert table.box is None
    assert table.padding == (0, 2, 0, 2)
    assert table.expand is False
    assert table.row_count == 2
    field, value = table.columns
    assert (field.header, field.style, field.no_wrap) == ("Field", "bright_black", True)
    assert (value.header, value.overflow) == ("Value", "fold")
    assert field._cells == ["", "Status"]
    assert value._cells[0] == ""
    ready = value._cells[1]
    assert isinstance(ready, Text) and ready.plain == "READY" and ready.style == "green"


# --- the panel -------------------------------------------------------------------

@pytest.mark.parametrize("width, panel_width", [
    (10, 20), (19, 20), (20, 20), (21, 21), (40, 40), (50, 50), (71, 71), (72, 72), (73, 72), (100, 72),
])
def test_panel_width(monkeypatch, panels, width, panel_width):
    put_console(monkeypatch, width)
    assert ws.render_welcome_screen() is None
    assert [p.width for p in panels] == [panel_width]


@pytest.mark.parametrize("width, line_width", [(10, 10), (40, 40), (100, 72)])
def test_printed_panel_framed_by_blank_lines(monkeypatch, width, line_width):
    # The library draws a panel no wider than its console: at width 10 the
    # 20-character panel is drawn 10 wide.
    console = put_console(monkeypatch, width)
    ws.render_welcome_screen()
    out = console.file.getvalue()
    assert out.startswith("\n") and out.endswith("\n\n")
    lines = out.split("\n")
    assert lines[0] == "" and lines[-2:] == ["", ""]
    frame = lines[1:-2]
    assert frame[0].startswith("╭") and frame[-1].startswith("╰")
    assert all(cell_len(line) == line_width for line in frame)
    assert all(line[0] in "╭│╰" and line[-1] in "╮│╯" for line in frame)


def test_display_order_at_full_width(monkeypatch):
    console = put_console(monkeypatch, 100)
    ws.render_welcome_screen()
    inner = [line[1:-1].strip() for line in console.file.getvalue().split("\n")[2:-3]]
    banner = ["".join(row).strip() for row in ws.ZARN_LINES]
    assert inner == ["", *banner, "", TAGLINE, "", "", "Status    READY", "", RULE, "", READY_LINE, ""]


def test_panel_renderables_and_styles(monkeypatch, panels):
    put_console(monkeypatch, 100)
    ws.render_welcome_screen()
    (panel,) = panels
    assert panel.border_style == "bright_black"
    assert panel.padding == (1, 2)
    assert panel.width == 72
    # Every other setting is the library's default.
    default = Panel("x")
    assert (panel.box, panel.expand, panel.title, panel.subtitle, panel.style, panel.highlight) == (
        default.box, default.expand, default.title, default.subtitle, default.style, default.highlight)
    assert panel.box is rich_box.ROUNDED

    group = panel.renderable
    assert isinstance(group, Group)
    items = list(group.renderables)
    assert len(items) == 9
    spacers = items[1::2]
    assert all(type(s) is Text and s.plain == "" and s.style == "" and not s.spans for s in spacers)
    assert len({id(s) for s in spacers}) == 4

    banner, tagline, table, rule, ready = items[0::2]
    for element in (banner, tagline, table, rule, ready):
        assert isinstance(element, Align) and element.align == "center"
        assert element.vertical is None and element.width is None and element.style is None
    assert isinstance(banner.renderable, Text) and banner.renderable.plain == ws._zarn_banner().plain
    assert (tagline.renderable.plain, tagline.renderable.style) == (TAGLINE, "bold white")
    assert isinstance(table.renderable, Table) and table.renderable.row_count == 2
    assert (rule.renderable.plain, rule.renderable.style) == (RULE, "bright_black")
    assert (ready.renderable.plain, ready.renderable.style) == (READY_LINE, "bold yellow")


def test_colours_reach_the_terminal(monkeypatch):
    console = Console(file=io.StringIO(), width=100, force_terminal=True, color_system="256")
    monkeypatch.setattr(ws, "console", console)
    ws.render_welcome_screen()
    out = console.file.getvalue()
    # bold yellow ready line, bold white tagline, green READY, bold grey70 Z.
    assert "\x1b[1;33mRUNTIME PROTECTION READY." in out
    assert "\x1b[1;97mAI RUNTIME CONTROL" in out or "\x1b[1;37mAI RUNTIME CONTROL" in out
    assert "\x1b[32mREADY" in out
    assert "\x1b[1;38;5;249m" + ws.ZARN_LINES[0][0] in out


def test_console_is_looked_up_at_each_call(monkeypatch):
    first = put_console(monkeypatch, 60)
    ws.render_welcome_screen()
    second = put_console(monkeypatch, 30)
    ws.render_welcome_screen()
    assert first.file.getvalue().split("\n")[1].startswith("╭" + "─" * 58)
    assert second.file.getvalue().split("\n")[1] == "╭" + "─" * 28 + "╮"


class BrokenPanel:
    def __init__(self, *args, **kwargs):
        raise RuntimeError("no panel")


def test_failure_before_printing_prints_nothing(monkeypatch):
    console = put_console(monkeypatch, 80)
    monkeypatch.setattr(ws, "Panel", BrokenPanel)
    with pytest.raises(RuntimeError, match="no panel"):
        ws.render_welcome_screen()
    assert console.file.getvalue() == ""


class Sizeless:
    @property
    def size(self):
        raise OSError("no terminal")


def test_console_errors_reach_the_caller(monkeypatch):
    monkeypatch.setattr(ws, "console", Sizeless())
    with pytest.raises(OSError, match="no terminal"):
        ws.render_welcome_screen()
