"""The README and the documents of docs/ hold together: every relative link
leads to a file of the repository, and a link to a heading of a Markdown
file to a heading that is there (its anchor as the repository's host makes
it). The README's example itself is run by tests/test_integrate_example.py
and type-checked by tests/test_typecheck.py."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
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
