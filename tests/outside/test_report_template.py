"""Report template: HTML rendered to PDF with embedded fonts and no outside resources."""

from __future__ import annotations

from pathlib import Path

import pypdf  # comes with the PDF library
import pytest

from velanor.compliance.report_template import ReportTemplate


def fonts_of(reader):
    names = set()
    for page in reader.pages:
        for ref in page["/Resources"]["/Font"].values():
            names.add(str(ref.get_object()["/BaseFont"]))
    return names


def test_template_identifier():
    assert ReportTemplate("fda_113").template_id == "fda_113"
    with pytest.raises(ValueError) as err:
        ReportTemplate("fda_114")
    assert str(err.value) == "Unknown report template 'fda_114'; known: fda_113."
    with pytest.raises(TypeError, match="^template_id must be a str, not NoneType$"):
        ReportTemplate(None)


def test_text_reads_back_in_the_embedded_fonts(tmp_path):
    html = ("<html><body><h1>Record — Δ</h1><p><b>Bold</b>: 5 °C, 2 m², ±0.5 µm, T ≤ −30</p>"
            "<table><tr><th>Key</th><th>Value</th></tr><tr><td>a &lt;b&gt; &amp; 'c'</td><td>Ωmega</td></tr></table>"
            "<p>Code: <code>{'x': 1e-05}</code> 中</p></body></html>")
    out = ReportTemplate("fda_113").to_pdf(html, str(tmp_path / "r.pdf"))
    assert out == tmp_path / "r.pdf" and isinstance(out, Path)
    reader = pypdf.PdfReader(out)
    lines = reader.pages[0].extract_text().splitlines()
    for line in ["Record — Δ", "Bold: 5 °C, 2 m², ±0.5 µm, T ≤ −30", "Key Value", "a <b> & 'c' Ωmega"]:
        assert line in lines
    assert any(line.startswith("Code: {'x': 1e-05}") for line in lines)
    # A character outside the font is drawn as a box and does not read back.
    assert "中" not in "".join(lines)
    assert {name.split("+")[-1] for name in fonts_of(reader)} >= {"DejaVuSans", "DejaVuSans-Bold", "DejaVuSansMono"}


def test_html_can_read_no_other_file(tmp_path):
    from PIL import Image

    picture = tmp_path / "secret.png"
    Image.new("RGB", (4, 4), (255, 0, 0)).save(picture)
    out = ReportTemplate("fda_113").to_pdf(f"<html><body><p>x</p><img src='{picture}'/></body></html>",
                                           tmp_path / "r.pdf")
    assert len(pypdf.PdfReader(out).pages[0].images) == 0


@pytest.mark.parametrize(
    "html, path, message",
    [(b"<p/>", "r.pdf", "html must be a str, not bytes"), ("<p/>", 3, "path must be a str or os.PathLike, not int")],
)
def test_argument_kinds(tmp_path, html, path, message):
    with pytest.raises(TypeError) as err:
        ReportTemplate("fda_113").to_pdf(html, tmp_path / path if isinstance(path, str) else path)
    assert str(err.value) == message
    assert list(tmp_path.iterdir()) == []
