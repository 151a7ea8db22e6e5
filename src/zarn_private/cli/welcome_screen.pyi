"""Welcome console screen: the banner and readiness panel."""

from rich.align import Align as Align
from rich.console import Console as Console
from rich.console import Group as Group
from rich.panel import Panel as Panel
from rich.table import Table as Table
from rich.text import Text as Text

console: Console
ZARN_LINES: tuple[tuple[str, ...], ...]
GRAY: str
WHITE: str

def render_welcome_screen() -> None:
    """Print the welcome panel on the console, framed by blank lines."""

