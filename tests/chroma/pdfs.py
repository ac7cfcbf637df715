"""PDF files written by hand for the tests: plain, encrypted (RC4 through
PyPDF2's writer, AES-128 by hand), damaged, and with hand-made streams and
document information."""
import hashlib
import os
import random
import zlib

from PyPDF2 import PdfReader, PdfWriter

_PAD = bytes.fromhex("28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A")


def _pdf_string(text):
    return "(" + text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"


def _content(text):
    lines = text.split("\n")
    ops = ["BT /F1 11 Tf 14 TL 40 800 Td"]
    for i, line in enumerate(lines):
        ops.append(("" if i == 0 else "T* ") + _pdf_string(line) + " Tj")
    ops.append("ET")
    return "\n".join(ops).encode("latin-1")


class Ref(bytes):
    """A document-information value kept in an object of its own (PDF syntax)."""


def _info_value(value, objs, next_num):
    """The PDF syntax of one information value: text is a literal string,
    bytes are PDF syntax as they stand, a Ref becomes an indirect object."""
    if isinstance(value, Ref):
        objs[next_num] = bytes(value)
        return b"%d 0 R" % next_num, next_num + 1
    if isinstance(value, bytes):
        return value, next_num
    return _pdf_string(value).encode("latin-1"), next_num


def make_pdf(path, pages, info=None, aes=False):
    """Write a PDF whose pages show the given texts (one line per "\\n").

    `info` is the document information (keys without the slash; values as
    `_info_value` takes them); `aes` encrypts it with AES-128 and an empty
    user password."""
    n_pages = len(pages)
    page_nums = [4 + 2 * i for i in range(n_pages)]
    objs = {
        1: b"<< /Type /Catalog /Pages 2 0 R >>",
        2: ("<< /Type /Pages /Count %d /Kids [%s] >>" % (n_pages, " ".join("%d 0 R" % n for n in page_nums))).encode(),
        3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    }
    streams = {}
    for i, text in enumerate(pages):
        p, c = page_nums[i], page_nums[i] + 1
        objs[p] = (
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
            "/Contents %d 0 R >>" % c
        ).encode()
        streams[c] = _content(text)
    trailer_extra = b""
    next_num = 4 + 2 * n_pages
    file_id = hashlib.md5(str(path).encode()).digest()
    key = None
    if aes:
        key, enc_dict = _aes_setup(file_id)
        objs[next_num] = enc_dict
        trailer_extra += b" /Encrypt %d 0 R" % next_num
        next_num += 1
    if info:
        info_num = next_num
        next_num += 1
        body = []
        for k, v in info.items():
            syntax, next_num = _info_value(v, objs, next_num)
            body.append(b"/" + k.encode() + b" " + syntax)
        objs[info_num] = b"<< " + b" ".join(body) + b" >>"
        trailer_extra += b" /Info %d 0 R" % info_num
    for num, data in streams.items():
        if key is not None:
            data = _aes_encrypt(key, num, data)
        objs[num] = b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"
    trailer = b" /ID [<%s> <%s>]" % (file_id.hex().encode(), file_id.hex().encode()) + trailer_extra
    return _write_pdf(path, objs, b"%PDF-1.6\n%\xe2\xe3\xcf\xd3\n", trailer)


def _write_pdf(path, objs, header, trailer_extra=b""):
    """Write the numbered objects with their cross-reference table
    (`trailer_extra`: trailer entries, or a function of the table's offset
    that gives them)."""
    out = bytearray(header)
    offsets = {}
    for num in sorted(objs):
        offsets[num] = len(out)
        out += b"%d 0 obj\n" % num + objs[num] + b"\nendobj\n"
    xref = len(out)
    size = max(objs) + 1
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for num in range(1, size):
        out += b"%010d 00000 n \n" % offsets[num]
    out += b"trailer\n<< /Size %d /Root 1 0 R" % size
    if callable(trailer_extra):  # given the table's offset
        trailer_extra = trailer_extra(xref)
    out += trailer_extra + b" >>\nstartxref\n%d\n%%%%EOF\n" % xref
    with open(path, "wb") as fh:
        fh.write(bytes(out))
    return path


def _rc4(key, data):
    from Crypto.Cipher import ARC4

    return ARC4.new(key).encrypt(data)


def _aes_setup(file_id, owner=b"owner"):
    """Standard security handler, revision 4 with AESV2, empty user password."""
    p_value = -4
    okey = hashlib.md5((owner + _PAD)[:32]).digest()
    for _ in range(50):
        okey = hashlib.md5(okey).digest()
    o_value = _rc4(okey, _PAD)
    for i in range(1, 20):
        o_value = _rc4(bytes(b ^ i for b in okey), o_value)
    key = hashlib.md5(_PAD + o_value + p_value.to_bytes(4, "little", signed=True) + file_id).digest()
    for _ in range(50):
        key = hashlib.md5(key).digest()
    u_value = _rc4(key, hashlib.md5(_PAD + file_id).digest())
    for i in range(1, 20):
        u_value = _rc4(bytes(b ^ i for b in key), u_value)
    u_value += bytes(16)
    enc = (
        "<< /Filter /Standard /V 4 /R 4 /Length 128 /CF << /StdCF << /CFM /AESV2 /AuthEvent /DocOpen /Length 16 >> >> "
        "/StmF /StdCF /StrF /StdCF /O <%s> /U <%s> /P %d >>" % (o_value.hex(), u_value.hex(), p_value)
    ).encode()
    return key, enc


def _aes_encrypt(key, num, data):
    from Crypto.Cipher import AES
    from Crypto.Util.Padding import pad

    obj_key = hashlib.md5(key + num.to_bytes(3, "little") + (0).to_bytes(2, "little") + b"sAlT").digest()[:16]
    iv = os.urandom(16)
    return iv + AES.new(obj_key, AES.MODE_CBC, iv).encrypt(pad(data, 16))


def make_rc4_pdf(path, pages, user_password=""):
    """The same pages, encrypted (RC4-128) by PyPDF2's writer."""
    plain = str(path) + ".plain"
    make_pdf(plain, pages)
    writer = PdfWriter()
    for page in PdfReader(plain).pages:
        writer.add_page(page)
    writer.encrypt(user_password=user_password, owner_password="owner")
    with open(path, "wb") as fh:
        writer.write(fh)
    os.remove(plain)
    return path


def make_damaged_pdf(path):
    with open(path, "wb") as fh:
        fh.write(b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R\nthis is not a pdf any more\n")
    return path


def make_stream_pdf(path, content, flate=False, to_unicode=None, cut=0, lzw_run=0):
    """A one-page PDF whose content stream is `content` (PDF syntax, bytes),
    Flate-compressed when `flate` and then `cut` bytes short, or LZW-encoded
    followed by `lzw_run` ever longer runs of its last byte when `lzw_run`;
    `to_unicode` is a ToUnicode map (bytes) for its font /F1."""
    data = zlib.compress(content, 9)[: -cut or None] if flate else _lzw(content, lzw_run) if lzw_run else content
    objs = {
        1: b"<< /Type /Catalog /Pages 2 0 R >>",
        2: b"<< /Type /Pages /Count 1 /Kids [4 0 R] >>",
        3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica%s >>" % (b" /ToUnicode 6 0 R" if to_unicode else b""),
        4: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
           b"/Contents 5 0 R >>",
        5: b"<< /Length %d%s >>\nstream\n" % (len(data), b" /Filter /FlateDecode" if flate else
                                                b" /Filter /LZWDecode" if lzw_run else b"") + data
           + b"\nendstream",
    }
    if to_unicode:
        objs[6] = b"<< /Length %d >>\nstream\n" % len(to_unicode) + to_unicode + b"\nendstream"
    return _write_pdf(path, objs, b"%PDF-1.4\n")


def to_unicode_map(code, utf16_hex):
    """A ToUnicode map giving the one-byte `code` the UTF-16 units `utf16_hex`."""
    return (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /T def /CMapType 2 def\n"
            b"1 begincodespacerange <00> <FF> endcodespacerange\n"
            b"1 beginbfchar <%02X> <%s> endbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end"
            % (code, utf16_hex))


def _lzw(literal, run):
    """LZW codes (PDF's early change) of each byte of `literal` as itself,
    then `run` codes each naming the entry about to be made: the output grows
    by one more copy of the last byte each time."""
    codes = [256] + list(literal) + [258 + len(literal) - 1 + i for i in range(run)] + [257]
    out, acc, nbits, bits, size = bytearray(), 0, 0, 9, 258
    for i, code in enumerate(codes):
        acc = (acc << bits) | code
        nbits += bits
        while nbits >= 8:
            nbits -= 8
            out.append((acc >> nbits) & 0xFF)
        if i >= 2 and code != 257:  # every code after the first adds an entry
            size += 1
            if size >= (1 << bits) - 1 and bits < 12:
                bits += 1
    if nbits:
        out.append((acc << (8 - nbits)) & 0xFF)
    return bytes(out)


# ---------------------------------------------------------------------------
# Hostile files: each a few objects that cost PyPDF2 unbounded time or memory.

_PAGE = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >>%s >> "
         b"/Contents 5 0 R >>")
_FONT = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica%s >>"


def _stream(data, extra=b""):
    return b"<< /Length %d%s >>\nstream\n" % (len(data), extra) + data + b"\nendstream"


def _one_page(path, content, page_extra=b"", font_extra=b"", more=None, trailer_extra=b""):
    """A one-page file: catalog 1, pages 2, font 3, page 4, content 5, then `more`."""
    objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>", 2: b"<< /Type /Pages /Count 1 /Kids [4 0 R] >>",
            3: _FONT % font_extra, 4: _PAGE % page_extra, 5: content if content.startswith(b"<<") else _stream(content)}
    objs.update(more or {})
    return _write_pdf(path, objs, b"%PDF-1.4\n", trailer_extra)


def prev_loop_pdf(path):
    """The trailer's /Prev names the file's own cross-reference table."""
    return _one_page(path, b"BT /F1 12 Tf 40 800 Td (Beta) Tj ET", trailer_extra=lambda xref: b" /Prev %d" % xref)


def self_drawing_form_pdf(path):
    """A form whose content draws itself twice."""
    return _one_page(path, b"/X Do", page_extra=b" /XObject << /X 6 0 R >>", more={
        6: _stream(b"/X Do /X Do", b" /Type /XObject /Subtype /Form /BBox [0 0 9 9] /Resources << /XObject << /X 6 0 R >> >>")})


def form_chain_pdf(path, depth=30):
    """Forms each drawing the next one twice: no loop, 2^depth drawings."""
    more = {}
    for i in range(depth):
        num = 6 + i
        body = b"/N Do /N Do" if i < depth - 1 else b"BT /F1 12 Tf (Beta) Tj ET"
        res = b"/XObject << /N %d 0 R >>" % (num + 1) if i < depth - 1 else b"/Font << /F1 3 0 R >>"
        more[num] = _stream(body, b" /Type /XObject /Subtype /Form /BBox [0 0 9 9] /Resources << %s >>" % res)
    return _one_page(path, b"/N Do", page_extra=b" /XObject << /N 6 0 R >>", more=more)


def _cmap(body, space=b"<00> <FF>"):
    return (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /T def /CMapType 2 def\n"
            b"1 begincodespacerange " + space + b" endcodespacerange\n" + body +
            b"\nendcmap CMapName currentdict /CMap defineresource pop end end")


def wide_to_unicode_pdf(path, width=4096, shown=20_000):
    """Code <01> maps to `width` characters and is shown `shown` times."""
    cmap = _cmap(b"1 beginbfchar <01> <" + b"0041" * width + b"> endbfchar")
    return _one_page(path, b"BT /F1 12 Tf 40 800 Td (" + b"\x01" * shown + b") Tj ET",
                     font_extra=b" /ToUnicode 6 0 R", more={6: _stream(cmap)})


def huge_bfrange_pdf(path):
    """A ToUnicode range over every four-byte code."""
    cmap = _cmap(b"1 beginbfrange <00000000> <FFFFFFFF> <00000041> endbfrange", space=b"<00000000> <FFFFFFFF>")
    return _one_page(path, b"BT /F1 12 Tf 40 800 Td (Beta) Tj ET", font_extra=b" /ToUnicode 6 0 R",
                     more={6: _stream(cmap)})


def doubling_page_tree_pdf(path, levels=39):
    """Page-tree nodes each listing the next one twice: 2^levels pages."""
    objs = {1: b"<< /Type /Catalog /Pages 10 0 R >>", 3: _FONT % b"",
            4: b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
               b"/Contents 5 0 R >>" % (10 + levels - 1),
            5: _stream(b"BT /F1 12 Tf 40 800 Td (Beta) Tj ET")}
    for i in range(levels):
        kid = 4 if i == levels - 1 else 11 + i
        objs[10 + i] = b"<< /Type /Pages /Count %d /Kids [%d 0 R %d 0 R] >>" % (2 ** (levels - i), kid, kid)
    for num in range(2, 10):
        objs.setdefault(num, b"null")
    return _write_pdf(path, objs, b"%PDF-1.4\n")


def flate_ascii85_pdf(path, zeros=1 << 30):
    """Flate around ASCII85 'z's: each 'z' is four zero bytes."""
    data = zlib.compress(b"z" * (zeros // 4), 9)
    return _one_page(path, _stream(data, b" /Filter [/FlateDecode /ASCII85Decode]"))


def wide_predictor_pdf(path):
    """An empty Flate stream whose PNG predictor rows are 2^28 bytes wide."""
    return _one_page(path, _stream(zlib.compress(b""), b" /Filter /FlateDecode "
                                                     b"/DecodeParms << /Predictor 12 /Columns 268435456 >>"))


def shared_big_content_pdf(path, pages=20, size=1_900_000):
    """Pages sharing one large Flate content stream of short text runs."""
    run = b"BT /F1 12 Tf 40 800 Td (ab) Tj ET\n"
    data = zlib.compress(run * (size // len(run)), 9)
    objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
            2: b"<< /Type /Pages /Count %d /Kids [%s] >>" % (pages, b" ".join(b"%d 0 R" % (10 + i) for i in range(pages))),
            3: _FONT % b"", 5: _stream(data, b" /Filter /FlateDecode")}
    for i in range(pages):
        objs[10 + i] = _PAGE % b""
    for num in range(4, 10):
        objs.setdefault(num, b"null")
    return _write_pdf(path, objs, b"%PDF-1.4\n")


def paeth_pdf(path, size=250 << 20, columns=1 << 16):
    """A Flate stream of zero rows, each with the Paeth predictor."""
    row = b"\x04" + bytes(columns)
    data = zlib.compress(row * (size // len(row)), 9)
    return _one_page(path, _stream(data, b" /Filter /FlateDecode /DecodeParms << /Predictor 14 /Columns %d >>"
                                   % columns))


def bad_checksum_pdf(path, image_bytes=350_000):
    """A Flate content stream (over 254 KB) whose only damage is its Adler-32
    checksum: an inline image of random bytes, then the text."""
    rnd = random.Random(3)
    image = bytes(rnd.randrange(0x40) for _ in range(image_bytes))
    content = b"BI /W 1 /H 1 /BPC 8 /CS /G ID " + image + b" EI\nBT /F1 12 Tf 40 800 Td (Beta) Tj ET\n"
    data = zlib.compress(content, 9)
    data = data[:-4] + bytes(b ^ 0x55 for b in data[-4:])
    return _one_page(path, _stream(data, b" /Filter /FlateDecode"))


def noisy_xref_pdf(path, text):
    """A readable file whose startxref is off: PyPDF2 logs a warning and finds the table."""
    make_pdf(path, [text])
    with open(path, "rb") as fh:
        data = fh.read()
    at = data.rindex(b"startxref\n") + len(b"startxref\n")
    offset = int(data[at:].split(b"\n")[0])
    with open(path, "wb") as fh:
        fh.write(data[:at] + b"%d\n%%%%EOF\n" % (offset + 3))
    return path


def unknown_encoding_pdf(path, text):
    """A readable file whose font names an encoding PyPDF2 does not know: it warns."""
    return _one_page(path, b"BT /F1 12 Tf 40 800 Td (" + text.encode() + b") Tj ET", font_extra=b" /Encoding /Unheard")
