#!/usr/bin/python3
"""Makes the documents of the extraction tests with real tools, into the folder given:

    make_documents.py DIR

PDFs come from ghostscript's ps2pdf (qpdf encrypts one); the looping PDF is written here, a chain
of 40 form XObjects each drawing the next one twice (2^40 draws: it never finishes). DOCX packages
come from python3-docx; their broken and hostile variants are rebuilt from it with zipfile. CSV
files are written in the encodings a spreadsheet program saves.
"""
import io
import os
import subprocess
import sys
import zipfile
import zlib

import docx

out = sys.argv[1]


def path(name):
    return os.path.join(out, name)


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)


# ---- PDF -------------------------------------------------------------------------------------
# Page 1: a word broken at the line end; page 2: blank; page 3: text.
PAGES_PS = b"""%!PS
/Helvetica findfont 12 scalefont setfont
72 700 moveto (Opening hours of the Bucuresti office, with infor-) show
72 686 moveto (mation for callers.) show
showpage
showpage
72 700 moveto (Third page: prices.) show
showpage
"""
write("pages.ps", PAGES_PS)
subprocess.run(["ps2pdf", path("pages.ps"), path("pages.pdf")], check=True)
write("blank.ps", b"%!PS\nshowpage\n")
subprocess.run(["ps2pdf", path("blank.ps"), path("blank.pdf")], check=True)
subprocess.run(["qpdf", "--encrypt", "secret", "owner", "256", "--", path("pages.pdf"), path("locked.pdf")], check=True)
# Encrypted for its owner only: opens without a password, as such files do in every viewer.
subprocess.run(["qpdf", "--encrypt", "", "owner", "256", "--", path("pages.pdf"), path("owner_only.pdf")], check=True)


def pdf_file(objects):
    data = bytearray(b"%PDF-1.5\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(data))
        data += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(data)
    data += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for o in offsets:
        data += b"%010d 00000 n \n" % o
    data += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(data)


def pdf_stream(entries, data):
    return b"<< %s /Length %d >>\nstream\n" % (entries, len(data)) + data + b"\nendstream"


def looping_pdf(depth=40):
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /F1 5 0 R >> >>"
        b" /Contents 4 0 R >>",
        pdf_stream(b"", b"/F1 Do"),
    ]
    for i in range(1, depth + 1):
        if i < depth:
            entries = b"/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /F%d %d 0 R >> >>" % (
                i + 1, 5 + i)
            objects.append(pdf_stream(entries, b"/F%d Do /F%d Do" % (i + 1, i + 1)))
        else:
            objects.append(pdf_stream(b"/Type /XObject /Subtype /Form /BBox [0 0 10 10]", b"0 0 m 1 1 l S"))
    return pdf_file(objects)


write("looping.pdf", looping_pdf())
write("damaged.pdf", b"%PDF-1.4\nthis is no PDF body at all\n")

# ---- DOCX ------------------------------------------------------------------------------------
d = docx.Document()
p = d.add_paragraph("Hel")
p.add_run("lo")
d.add_paragraph("world")
p = d.add_paragraph()
r = p.add_run("a")
r.add_tab()
r.add_text("b")
r.add_break()
r.add_text("c")
table = d.add_table(rows=1, cols=2)
table.cell(0, 0).text = "x"
table.cell(0, 1).text = "y"
d.add_paragraph("Pe\u015fte \u0163ar\u0103")  # cedilla forms, as old Romanian keyboards type them
d.add_paragraph()
d.sections[0].header.paragraphs[0].text = "HEADER TEXT"
d.save(path("word.docx"))

with zipfile.ZipFile(path("word.docx")) as z:
    members = [(i, z.read(i.filename)) for i in z.infolist()]

W = b'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" ' \
    b'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'


def package(name, main_part, stored=False, keep_main=True):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for info, data in members:
            if info.filename == "word/document.xml":
                if not keep_main:
                    continue
                data = main_part
            z.writestr(info.filename, data, zipfile.ZIP_STORED if stored and info.filename == "word/document.xml"
                       else zipfile.ZIP_DEFLATED)
    write(name, buf.getvalue())
    return buf.getvalue()


def body(xml):
    return b"<?xml version='1.0' encoding='UTF-8'?><w:document " + W + b"><w:body>" + xml + b"</w:body></w:document>"


package("references.docx", body(
    b"<w:p><w:r><w:t>a &amp; b &lt;c&gt; &#x219;i &#537;</w:t></w:r></w:p>"
    b"<w:p><w:r><w:drawing><a:t>drawn</a:t></w:drawing></w:r><w:r><w:t/><w:br></w:br><w:t>x</w:t></w:r></w:p>"
    b"<w:p/><w:p><w:r><w:t><![CDATA[not text]]>kept</w:t></w:r></w:p>"))
package("empty.docx", body(b"<w:p/><w:p><w:r><w:rPr><w:b/></w:rPr></w:r></w:p>"))
package("laughs.docx", b"<?xml version='1.0'?><!DOCTYPE w:document [<!ENTITY a 'aaaaaaaaaa'>"
        b"<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'><!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>]>"
        b"<w:document " + W + b"><w:body><w:p><w:r><w:t>&c;</w:t></w:r></w:p></w:body></w:document>")
package("external.docx", b"<?xml version='1.0'?><!DOCTYPE w:document [<!ENTITY x SYSTEM 'file:///etc/hostname'>]>"
        b"<w:document " + W + b"><w:body><w:p><w:r><w:t>&x;</w:t></w:r></w:p></w:body></w:document>")
package("latin1.docx", body(b"<w:p><w:r><w:t>caf\xe9</w:t></w:r></w:p>"))
package("unclosed.docx", body(b"<w:p><w:r><w:t>open</w:r></w:p>"))
package("sheet.docx", b"", keep_main=False)  # a package without the main part, as an .xlsx is
crc = bytearray(package("crc.docx", body(b"<w:p><w:r><w:t>checksum</w:t></w:r></w:p>"), stored=True))
at = crc.find(b"checksum")
crc[at] = ord("C")  # stored, so only the CRC-32 can tell
write("crc.docx", bytes(crc))

# A decompression bomb: a main part of 130 MiB of spaces, about 130 KB compressed.
bomb = body(b"<w:p><w:r><w:t>" + b" " * (130 << 20) + b"</w:t></w:r></w:p>")
package("bomb.docx", bomb)
del bomb

# A package whose directory claims 3 GiB for one member (its real data is small): refused before
# anything is decompressed.
claims = bytearray(open(path("word.docx"), "rb").read())
central = claims.find(b"PK\x01\x02")
while central != -1:
    name_len = int.from_bytes(claims[central + 28:central + 30], "little")
    name = bytes(claims[central + 46:central + 46 + name_len])
    if name == b"docProps/thumbnail.jpeg":
        claims[central + 24:central + 28] = (3 << 30).to_bytes(4, "little")
    central = claims.find(b"PK\x01\x02", central + 4)
write("claims.docx", bytes(claims))

# ---- CSV -------------------------------------------------------------------------------------
write("bom.csv", "\ufeffNume;Ora\u0219\nAna;Cluj\n".encode("utf-8"))
write("cp1250.csv", "Nume,Ora\u015f\nIon,Bra\u015fov\n".encode("cp1250"))
write("quoted.csv", b'Name,Address,Note\r\nIon,"Str. Lung\xc4\x83, 3","He said ""hi""\r\nand left"\r\n\r\n,,\r\nMaria,Cluj\r\n')
