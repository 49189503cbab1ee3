"""Report templates: an HTML record rendered to PDF.

``ReportTemplate(template_id)`` picks a page layout and style by its
identifier; ``to_pdf(html, path)`` renders an HTML text to a PDF file with
xhtml2pdf (pure Python on top of ReportLab: it installs with pip alone and
needs no system library).  The library is imported inside the call, so
importing this module costs nothing.

Fonts.  The PDF embeds DejaVu Sans (and DejaVu Sans Mono for ``<code>``),
taken from the font files that ship inside the matplotlib package (only the
files are read; matplotlib itself is not imported).  DejaVu covers Latin,
Greek and Cyrillic text and the usual technical signs ("—", "°", "²", "Δ",
"µ", "±", "≤"), so the text of a record reads back from the PDF as it was
written.  A character outside the font (CJK text, emoji and the like) is drawn
as the font's empty box and does not read back; xhtml2pdf logs a warning
naming it.

Resources.  Rendering reads the embedded fonts and nothing else: the HTML
may not load local files or fetch anything over the network (an ``<img>`` or
stylesheet link in it is refused and logged).
"""

from __future__ import annotations

import importlib.util
import io
import os
from pathlib import Path

__all__ = ["ReportTemplate"]

#: The URI scheme under which the style sheets name the embedded font files.
_FONT_SCHEME = "velanor-font:"

#: The font files the style sheets use (DejaVu Sans and Sans Mono, as matplotlib ships them).
_FONT_FILES = (
    "DejaVuSans.ttf",
    "DejaVuSans-Bold.ttf",
    "DejaVuSans-Oblique.ttf",
    "DejaVuSans-BoldOblique.ttf",
    "DejaVuSansMono.ttf",
    "DejaVuSansMono-Bold.ttf",
)

_FONT_FACES = f"""
@font-face {{ font-family: VelanorSans; src: url('{_FONT_SCHEME}DejaVuSans.ttf'); }}
@font-face {{ font-family: VelanorSans; src: url('{_FONT_SCHEME}DejaVuSans-Bold.ttf'); font-weight: bold; }}
@font-face {{ font-family: VelanorSans; src: url('{_FONT_SCHEME}DejaVuSans-Oblique.ttf'); font-style: italic; }}
@font-face {{ font-family: VelanorSans; src: url('{_FONT_SCHEME}DejaVuSans-BoldOblique.ttf');
              font-weight: bold; font-style: italic; }}
@font-face {{ font-family: VelanorMono; src: url('{_FONT_SCHEME}DejaVuSansMono.ttf'); }}
@font-face {{ font-family: VelanorMono; src: url('{_FONT_SCHEME}DejaVuSansMono-Bold.ttf'); font-weight: bold; }}
"""

#: Style sheets by template identifier.
_TEMPLATES = {
    # The electronic batch record: A4 portrait, 2 cm margins, 10 pt text,
    # numbered section headings, ruled tables with a shaded header row.
    "fda_113": """
@page { size: a4 portrait; margin: 2cm; }
html, body, p, td, th, h1, h2, b { font-family: VelanorSans; }
html { font-size: 10pt; line-height: 1.3; }
h1 { font-size: 16pt; margin: 0 0 8pt 0; }
h2 { font-size: 12pt; margin: 12pt 0 4pt 0; }
p { margin: 0 0 4pt 0; }
code, pre { font-family: VelanorMono; font-size: 9pt; }
table { border: 0.5pt solid #666666; margin: 0 0 4pt 0; }
th { background-color: #e6e6e6; font-weight: bold; text-align: left; }
th, td { border: 0.5pt solid #666666; padding: 2pt 4pt 1pt 4pt; vertical-align: top; }
""",
}


def _font_dir() -> Path:
    """The folder of matplotlib's DejaVu font files (found without importing matplotlib)."""
    found = importlib.util.find_spec("matplotlib")
    if found is None or not found.submodule_search_locations:
        raise RuntimeError(
            "ReportTemplate embeds the DejaVu fonts that ship with matplotlib, which is not installed "
            "(pip install matplotlib)."
        )
    folder = Path(next(iter(found.submodule_search_locations))) / "mpl-data" / "fonts" / "ttf"
    missing = [name for name in _FONT_FILES if not (folder / name).is_file()]
    if missing:
        raise RuntimeError(f"ReportTemplate cannot find the font files {missing} in {folder}.")
    return folder


class ReportTemplate:
    """A page layout and style for rendering an HTML record to PDF.

    template_id: the layout's identifier; "fda_113" is the electronic batch
        record (A4, 2 cm margins, DejaVu Sans 10 pt, ruled tables).
    """

    def __init__(self, template_id: str) -> None:
        """The template of the identifier (text); an unknown one is a ValueError naming the known ones."""
        if not isinstance(template_id, str):
            raise TypeError(f"template_id must be a str, not {type(template_id).__name__}")
        if template_id not in _TEMPLATES:
            raise ValueError(f"Unknown report template {template_id!r}; known: {', '.join(_TEMPLATES)}.")
        self.template_id = template_id

    def __repr__(self) -> str:
        return f"ReportTemplate({self.template_id!r})"

    def to_pdf(self, html: str, path: str | os.PathLike[str]) -> Path:
        """Renders the HTML text to a PDF file at path (replaced when it exists) and returns path.

        The page is laid out by this template's style sheet with the embedded
        DejaVu fonts; the HTML may carry its own inline styles but can load no
        other file or URL.  The PDF is complete in memory before the file is
        written, so a failed rendering writes nothing: it raises RuntimeError.
        The folder holding path must exist.
        """
        from velanor._args import path as path_arg
        from velanor._args import text

        text(html, "html")
        out = path_arg(path, "path")

        from xhtml2pdf import pisa
        from xhtml2pdf.config.resources import ResourceAccessPolicy
        from xhtml2pdf.default import DEFAULT_CSS

        fonts = _font_dir()

        def resolve(uri: str, rel: str) -> str:
            # The style sheet's font names map to the font files; anything else
            # is left to the policy, which refuses it.
            if uri.startswith(_FONT_SCHEME) and uri[len(_FONT_SCHEME):] in _FONT_FILES:
                return str(fonts / uri[len(_FONT_SCHEME):])
            return uri

        policy = ResourceAccessPolicy(allow_remote=False, base_dir=None, extra_roots=(fonts,))
        buffer = io.BytesIO()
        status = pisa.CreatePDF(
            html,
            dest=buffer,
            default_css=DEFAULT_CSS + _FONT_FACES + _TEMPLATES[self.template_id],
            encoding="utf-8",
            link_callback=resolve,
            resource_policy=policy,
        )
        if status.err:
            raise RuntimeError(f"The HTML could not be rendered to PDF ({status.err} errors); {out} was not written.")
        from velanor._files import write_atomic

        write_atomic(out, buffer.getvalue())
        return out
