"""PDF files written by hand for the tests: plain, encrypted (RC4 through
PyPDF2's writer, AES-128 by hand), and damaged."""
import hashlib
import os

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


def make_pdf(path, pages, info=None, aes=False):
    """Write a PDF whose pages show the given texts (one line per "\\n").

    `info` is the document information (keys without the slash); `aes`
    encrypts it with AES-128 and an empty user password."""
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
        body = " ".join("/%s %s" % (k, _pdf_string(v)) for k, v in info.items())
        objs[next_num] = ("<< %s >>" % body).encode("latin-1")
        trailer_extra += b" /Info %d 0 R" % next_num
        next_num += 1
    for num, data in streams.items():
        if key is not None:
            data = _aes_encrypt(key, num, data)
        objs[num] = b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"
    out = bytearray(b"%PDF-1.6\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for num in sorted(objs):
        offsets[num] = len(out)
        out += b"%d 0 obj\n" % num + objs[num] + b"\nendobj\n"
    xref = len(out)
    size = max(objs) + 1
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for num in range(1, size):
        out += b"%010d 00000 n \n" % offsets[num]
    out += b"trailer\n<< /Size %d /Root 1 0 R /ID [<%s> <%s>]" % (size, file_id.hex().encode(), file_id.hex().encode())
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
