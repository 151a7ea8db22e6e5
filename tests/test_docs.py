"""The README and the documents of docs/ hold together: every relative link
leads to a file of the repository, and a link to a heading of a Markdown
file to a heading that is there (its anchor as the repository's host makes
it); the lists of docs/development.md that name the package's modules and
their collaborator slots hold what the built package has. The README's
example itself is run by tests/test_integrate_example.py and type-checked by
tests/test_typecheck.py; the decision-service request the integrator's guide
shows is checked by tests/test_verdict_link.py."""

import fnmatch
import importlib
import importlib.machinery
import pkgutil
import re
from pathlib import Path

import pytest

import zarn_private

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
DEVELOPMENT = ROOT / "docs" / "development.md"
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def anchors(path):
    """The anchors of a Markdown file's headings: lower case, punctuation
    dropped, spaces made hyphens, a repeated one numbered."""
    seen = {}
    found = set()
    in_code = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            in_code = not in_code
        if in_code or not re.match(r"#{1,6} ", line):
            continue
        text = line.lstrip("#").strip().lower()
        slug = re.sub(r"[^\w\- ]", "", text).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        found.add(slug if n == 0 else f"{slug}-{n}")
    return found


def links(path):
    in_code = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            in_code = not in_code
        if not in_code:
            yield from LINK.findall(line)


def test_there_are_documents_to_check():
    assert len(DOCUMENTS) >= 4
    assert all(any(True for _ in links(d)) for d in DOCUMENTS)


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_relative_link_leads_somewhere(document):
    broken = []
    for target in links(document):
        if re.match(r"[a-z]+:", target):  # https:, mailto:
            continue
        path, _, anchor = target.partition("#")
        file = (document.parent / path).resolve() if path else document
        if not file.exists() or ROOT not in file.parents and file != ROOT:
            broken.append(f"{target}: no such file")
        elif anchor and file.suffix == ".md" and anchor not in anchors(file):
            broken.append(f"{target}: no such heading")
    assert not broken, "\n".join(broken)


def test_the_anchor_rule():
    # The rule the links are checked with, on headings of these documents.
    guide = anchors(ROOT / "docs" / "integrating.md")
    assert {"6-risk-and-incident-opening", "the-runtime-action-for-the-next-call",
            "a-provider-error-before-the-stream"} <= guide


def table(path, heading):
    """The rows (lists of cells) of the first table under `heading`."""
    lines = path.read_text(encoding="utf-8").splitlines()
    start = lines.index(heading)
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        if line.startswith("|"):
            rows.append([cell.strip() for cell in line.strip("|").split("|")])
        elif rows:
            break
    return [row for row in rows[1:] if not set(row[0]) <= set("-: ")]  # no header, no rule


def package_modules():
    """Every module of the built package, by its name without the package's."""
    found = {}
    for info in pkgutil.walk_packages(zarn_private.__path__, "zarn_private."):
        found[info.name.removeprefix("zarn_private.")] = importlib.import_module(info.name)
    return found


def test_the_module_map_names_every_extension_module():
    names = [name for cell, *_ in table(DEVELOPMENT, "### Module map") for name in re.findall(r"`([^`]+)`", cell)]
    extensions = {name for name, module in package_modules().items()
                  if isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)}
    missing = sorted(m for m in extensions if not any(fnmatch.fnmatchcase(m, n) for n in names))
    unknown = sorted(n for n in names if not any(fnmatch.fnmatchcase(m, n) for m in extensions))
    assert not missing and not unknown, f"not in the module map: {missing}; no such module: {unknown}"


def test_the_slot_table_is_every_modules_slots():
    documented = {re.fullmatch(r"`([^`]+)`", module).group(1): re.findall(r"`([^`]+)`", slots)
                  for module, slots in table(DEVELOPMENT, "## Direct paths and substitution")}
    built = {name: [slot[0] for slot in module._slots]
             for name, module in package_modules().items() if getattr(module, "_slots", ())}
    assert documented == built
