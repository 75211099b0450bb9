"""Tag references: `TYPE:INDEX` texts, Tag records, and tag names from a
platform file's [names] section."""
import os
import re
import tomllib

from ._lib import DIGITAL, ANALOG, FLOAT, MESSAGE, LONG, MAILBOX, NO_TAG

TYPE_NAMES = {DIGITAL: "digital", ANALOG: "analog", FLOAT: "float", MESSAGE: "message",
              LONG: "long", MAILBOX: "mailbox"}

_REF = re.compile(r"^\s*(\d+)\s*:\s*(\d+)\s*$")


class Tag(tuple):
    """One tag reference (type, index); `tag + i` is the i-th tag of the array
    that starts here (same type, index + i)."""

    __slots__ = ()

    def __new__(cls, type_, index):
        type_, index = int(type_), int(index)
        if not (0 <= type_ <= 0xFFFF and 0 <= index <= 0xFFFF):
            raise ValueError(f"tag {type_}:{index} is out of range (type and index 0..65535)")
        return super().__new__(cls, (type_, index))

    type = property(lambda self: self[0])
    index = property(lambda self: self[1])

    def __add__(self, offset):
        return Tag(self[0], self[1] + int(offset))

    def __str__(self):
        return f"{self[0]}:{self[1]}"

    def __repr__(self):
        return f"Tag({self[0]}, {self[1]})"

    @property
    def configured(self):
        """False for the no-tag reference 0xFFFF:0xFFFF."""
        return not (self[0] == NO_TAG and self[1] == NO_TAG)


NO_TAG_REF = Tag(NO_TAG, NO_TAG)


def parse_ref(text):
    """A `TYPE:INDEX` text as a Tag, or None when the text is not one."""
    m = _REF.match(text)
    return Tag(m.group(1), m.group(2)) if m else None


class Names:
    """Tag names of a platform file (the [names] section)."""

    def __init__(self, names=None, source=None):
        self._names = dict(names or {})
        self.source = source

    @classmethod
    def load(cls, path):
        """Reads the [names] of a platform file, or of DIR/platform.toml for a
        folder. Raises ValueError naming the file and the entry for a bad one."""
        if os.path.isdir(path):
            path = os.path.join(path, "platform.toml")
        with open(path, "rb") as f:
            try:
                doc = tomllib.load(f)
            except tomllib.TOMLDecodeError as e:
                raise ValueError(f"{path}: {e}") from None
        names = {}
        for name, ref in doc.get("names", {}).items():
            tag = parse_ref(ref) if isinstance(ref, str) else None
            if tag is None:
                raise ValueError(f"{path}: [names] \"{name}\" = {ref!r} is not a TYPE:INDEX tag")
            names[name] = tag
        return cls(names, path)

    def __contains__(self, name):
        return name in self._names

    def __getitem__(self, name):
        return self._names[name]

    def items(self):
        return self._names.items()


def resolve(tag, names=None):
    """A Tag from a Tag, a (type, index) pair, a `TYPE:INDEX` text or a name
    of `names`. Raises KeyError for an unknown name."""
    if isinstance(tag, Tag):
        return tag
    if isinstance(tag, tuple) and len(tag) == 2:
        return Tag(*tag)
    if isinstance(tag, str):
        ref = parse_ref(tag)
        if ref is not None:
            return ref
        if names is not None and tag in names:
            return names[tag]
        where = f" in {names.source}" if names is not None and names.source else ""
        raise KeyError(f"no tag named {tag!r}{where} (write TYPE:INDEX or a name of [names])")
    raise TypeError(f"not a tag: {tag!r}")
