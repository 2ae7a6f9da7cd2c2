"""The launcher's settings file, read and written the way the Windows profile functions do."""


class Settings:
    """A profile (INI) file as the Windows profile functions read it: sections and keys without
    regard to case, the first of two equal keys wins, values trimmed."""

    def __init__(self, sections, encoding, text):
        self.sections = sections
        self.encoding = encoding
        self.text = text

    def section(self, name):
        return self.sections.get(name.lower())

    def get(self, section, key, default=None):
        values = self.section(section)
        return default if values is None else values.get(key.lower(), default)


def decode_profile_text(data):
    """Text of a profile file: UTF-16 with a byte-order mark, UTF-8 with one, or the ANSI code page
    (plain ASCII in practice; a Korean system writes CP949)."""
    for bom, encoding in ((b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be"), (b"\xef\xbb\xbf", "utf-8")):
        if data.startswith(bom):
            return data[len(bom):].decode(encoding), encoding
    for encoding in ("ascii", "utf-8", "cp949"):
        try:
            return data.decode(encoding), encoding
        except UnicodeDecodeError:
            pass
    return data.decode("latin-1"), "latin-1"


def parse_profile_text(data):
    text, encoding = decode_profile_text(data)
    sections = {}
    current = None
    for raw_line in text.splitlines():
        line = raw_line.strip()
        if line.startswith("[") and "]" in line:
            current = sections.setdefault(line[1:line.index("]")].strip().lower(), {})
        elif current is not None and "=" in line and not line.startswith(";"):
            key, _, value = line.partition("=")
            current.setdefault(key.strip().lower(), value.strip())
    return Settings(sections, encoding, text)


def profile_bytes(sections, encoding="ascii"):
    """A profile file's bytes: "utf-16" gives UTF-16LE with its byte-order mark, as Windows tools
    write it; anything else is a plain codec name."""
    lines = []
    for section, values in sections.items():
        lines.append(f"[{section}]")
        lines.extend(f"{key}={value}" for key, value in values.items())
    text = "\r\n".join(lines) + "\r\n"
    if encoding == "utf-16":
        return b"\xff\xfe" + text.encode("utf-16-le")
    return text.encode(encoding)
