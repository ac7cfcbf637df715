"""PDF files written by hand for the tests: plain, encrypted (RC4 through
PyPDF2's writer, AES-128 by hand), damaged, and with hand-made streams and
document information."""
import hashlib
import os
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
    """Write the numbered objects with their cross-reference table."""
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
