"""Reading ARC archives, in the manner of the standard zipfile module.

A pure Python layer over the C library libquillex (through ctypes): the
members, bytes, CRC verdicts, passwords and names on disk are those of the
quillex program, which uses the same reader and decoders.

    import quillex
    with quillex.ArcFile("GAMES.ARC") as arc:
        for info in arc.infolist():
            print(info.filename, info.file_size, info.method_name)
        data = arc.read("README.TXT")
        arc.extractall("out")

Every member is known by the offset of its header (ArcInfo.header_offset)
and expanded from there with one seek: reading members one by one costs one
member each, and no member's bytes are ever paired with another's name.

The library is looked for at the path in the environment variable
QUILLEX_LIBRARY, then in the package (a wheel ships it there), then on the
system's library path (Debian's libquillex1).

Copyright (c) the Quillex developers. MIT licence (LICENSE).
"""

import ctypes
import ctypes.util
import errno
import io
import os
import queue
import random
import shutil
import stat
import threading
import warnings

__all__ = ["ArcFile", "ArcInfo", "BadArcFile", "ArcLimitError", "StrayHeaderWarning",
           "MemberCutWarning", "is_arcfile", "register_shutil", "__version__"]

__version__ = "1.2.0"

# The header version this module is written against (QX_VERSION_NUMBER);
# the library must serve it (qx_version_compatible).
_HEADER_VERSION = 10200

# Status values of the C interface (quillex.h).
_OK = 0
_END = 1
_WARN_DAMAGED = 2
_WARN_ADJUSTED = 3
_ERR_CRC = -1
_ERR_DATA = -3
_ERR_IO = -5
_ERR_NOMEM = -6
_ERR_ARG = -7
_ERR_STOPPED = -8
_ERR_LIMIT = -9
_ERR_FORMAT = -10
_ERR_NAME = -11
_ERR_SHORT = -12

_TIME_NONE = 0
_TIME_DOS = 1
_TIME_RISCOS = 2

_LIMIT_MEMBER_BYTES = 1
_LIMIT_MEMBERS = 2

# qx_identify's answers.
_CONTENT_ARCHIVE = 1
_CONTENT_FILE = 2
_CONTENT_NOT_OURS = 3

_MEMBER_DIRECTORY = 0x1
_MEMBER_HAS_CRC = 0x2
_MEMBER_DOS_TIME = 0x4
_MEMBER_RISCOS = 0x8

_PASSWORD_MAX = 64
_NAME_ENCODING = "cp437"
# zipfile's date_time for a member that records no time.
_NO_DATE_TIME = (1980, 1, 1, 0, 0, 0)
_FILE_MODE = 0o666
# Blocks an open() member may have waiting between its decoder and its reader.
_STREAM_QUEUE_BLOCKS = 4


class BadArcFile(Exception):
    """The archive is damaged or not an ARC archive, or a member cannot be
    expanded to the bytes its header promises. For a member, the text is
    its name and the verdict in the command line's words: "A: CRC check
    failed", "A: expanded to 10 bytes, the header says 100"."""


class ArcLimitError(BadArcFile):
    """A limit given to ArcFile (max_member_size, max_members) was reached."""


class StrayHeaderWarning(UserWarning):
    """A member's data ended before its stored bytes did, and those bytes
    hold a header: an extractor that walks from where a member's data ends
    (as the quillex program does) meets a member there that the listing
    does not have. Every member here keeps its own bytes and name."""


class MemberCutWarning(UserWarning):
    """A member's data ran on past the size its header records: its bytes
    were cut there, and the check of the bytes up to it passed (as the
    command line, which warns the same). The bytes past it are not given."""


# The records of quillex.h, field for field in the header's order: the one
# place their layout is written down on this side. ctypes lays them out
# with the C rules, and struct_size tells the library how much of each this
# module knows, so a newer library that adds fields at the end still fits.
_MEMBER_FIELDS = [
    ("struct_size", ctypes.c_size_t),
    ("header_offset", ctypes.c_uint64),
    ("data_offset", ctypes.c_uint64),
    ("compressed_size", ctypes.c_uint64),
    ("original_size", ctypes.c_uint64),
    ("method", ctypes.c_int),
    ("flags", ctypes.c_uint),
    ("dos_date", ctypes.c_uint16),
    ("dos_time", ctypes.c_uint16),
    ("crc", ctypes.c_uint16),
    ("mtime", ctypes.c_int64),
    ("method_name", ctypes.c_char_p),
    ("name", ctypes.c_void_p),
    ("name_size", ctypes.c_size_t),
    ("path", ctypes.c_void_p),
    ("path_size", ctypes.c_size_t),
    ("comment", ctypes.c_void_p),
    ("comment_size", ctypes.c_size_t),
    ("riscos_load", ctypes.c_uint32),
    ("riscos_exec", ctypes.c_uint32),
    ("riscos_attributes", ctypes.c_uint32),
    ("riscos_filetype", ctypes.c_int32),
    ("long_name", ctypes.c_void_p),
    ("long_name_size", ctypes.c_size_t),
]

_ARCHIVE_INFO_FIELDS = [
    ("struct_size", ctypes.c_size_t),
    ("format", ctypes.c_char_p),
    ("archive_offset", ctypes.c_uint64),
    ("damaged_stretches", ctypes.c_uint),
    ("comment", ctypes.c_void_p),
    ("comment_size", ctypes.c_size_t),
    ("status", ctypes.c_int),
    ("problem", ctypes.c_int),
    ("problem_text", ctypes.c_char_p),
    ("problem_offset", ctypes.c_uint64),
]

_TIME_FIELDS = [
    ("struct_size", ctypes.c_size_t),
    ("source", ctypes.c_int),
    ("seconds", ctypes.c_int64),
    ("centiseconds", ctypes.c_uint),
    ("year", ctypes.c_int),
    ("month", ctypes.c_int),
    ("day", ctypes.c_int),
    ("hour", ctypes.c_int),
    ("minute", ctypes.c_int),
    ("second", ctypes.c_int),
]

_EXTRACT_INFO_FIELDS = [
    ("struct_size", ctypes.c_size_t),
    ("status", ctypes.c_int),
    ("header_offset", ctypes.c_uint64),
    ("bytes", ctypes.c_uint64),
    ("method_name", ctypes.c_char_p),
    ("other_dialect", ctypes.c_int),
    ("stray_header", ctypes.c_int64),
    ("cut", ctypes.c_int),
    ("message", ctypes.c_char_p),
]


class _Member(ctypes.Structure):
    _fields_ = _MEMBER_FIELDS


class _ArchiveInfo(ctypes.Structure):
    _fields_ = _ARCHIVE_INFO_FIELDS


class _Time(ctypes.Structure):
    _fields_ = _TIME_FIELDS


class _ExtractInfo(ctypes.Structure):
    _fields_ = _EXTRACT_INFO_FIELDS


_WRITE_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
_NO_WRITE = ctypes.cast(None, _WRITE_FN)
_LIBRARY_NAMES = ("libquillex.so.1", "libquillex.so")


def _load_library():
    explicit = os.environ.get("QUILLEX_LIBRARY")
    if explicit:
        return ctypes.CDLL(explicit)
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _LIBRARY_NAMES:
        beside = os.path.join(here, name)
        if os.path.exists(beside):
            return ctypes.CDLL(beside)
    found = ctypes.util.find_library("quillex")
    for name in _LIBRARY_NAMES + ((found,) if found else ()):
        try:
            return ctypes.CDLL(name)
        except OSError:
            pass
    raise ImportError(
        "libquillex not found: install it (libquillex1), install this module with "
        "pip (which builds it), or name it in QUILLEX_LIBRARY")


def _declare(lib):
    handle = ctypes.c_void_p
    out_handle = ctypes.POINTER(handle)
    calls = {
        "qx_version": (ctypes.c_char_p, []),
        "qx_version_number": (ctypes.c_uint, []),
        "qx_version_compatible": (ctypes.c_int, [ctypes.c_uint]),
        "qx_open_file": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, out_handle]),
        "qx_open_memory": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, out_handle]),
        "qx_dup": (ctypes.c_int, [handle, out_handle]),
        "qx_set_password": (ctypes.c_int, [handle, ctypes.c_char_p]),
        "qx_set_limit": (ctypes.c_int, [handle, ctypes.c_int, ctypes.c_uint64]),
        "qx_member_count": (ctypes.c_int, [handle, ctypes.POINTER(ctypes.c_size_t)]),
        "qx_member_info": (ctypes.c_int, [handle, ctypes.c_size_t, ctypes.POINTER(_Member)]),
        "qx_get_archive_info": (ctypes.c_int, [handle, ctypes.POINTER(_ArchiveInfo)]),
        "qx_extract_at": (ctypes.c_int, [handle, ctypes.c_uint64, _WRITE_FN, ctypes.c_void_p]),
        "qx_stray_header": (ctypes.c_int64, [handle]),
        "qx_last_extract": (ctypes.c_int, [handle, ctypes.POINTER(_ExtractInfo)]),
        "qx_member_path": (ctypes.c_int, [handle, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
                                          ctypes.POINTER(ctypes.c_size_t)]),
        "qx_member_time": (ctypes.c_int, [handle, ctypes.c_size_t, ctypes.POINTER(_Time)]),
        "qx_identify": (ctypes.c_int, [handle, ctypes.POINTER(ctypes.c_char_p)]),
        "qx_close": (None, [handle]),
        "qx_strerror": (ctypes.c_char_p, [ctypes.c_int]),
    }
    try:
        for name, (restype, argtypes) in calls.items():
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes
    except AttributeError as missing:
        raise ImportError("libquillex is older than this module: %s" % missing) from None
    if not lib.qx_version_compatible(_HEADER_VERSION):
        raise ImportError("libquillex %s does not serve this module (built for %d.%d)" % (
            lib.qx_version().decode(), _HEADER_VERSION // 10000, _HEADER_VERSION // 100 % 100))
    return lib


_lib = _declare(_load_library())


def _strerror(status):
    return _lib.qx_strerror(status).decode("ascii")


def _error(name, status, message=None):
    kind = ArcLimitError if status == _ERR_LIMIT else BadArcFile
    return kind("%s: %s" % (name, message or _strerror(status)))


def _last_verdict(handle):
    """The handle's last expansion: the verdict in the command line's words
    ("expanded to N bytes, the header says M"; None when whole and well),
    and whether its data were cut at the header's size."""
    info = _ExtractInfo()
    info.struct_size = ctypes.sizeof(_ExtractInfo)
    if _lib.qx_last_extract(handle, ctypes.byref(info)) != _OK:
        return None, False
    message = info.message.decode("utf-8", "replace") if info.message else ""
    return message or None, bool(info.cut)


def _warn_cut(info, message, stacklevel):
    warnings.warn(MemberCutWarning("%s: %s" % (info.filename, message)), stacklevel=stacklevel + 1)


def _bytes_at(pointer, size):
    return ctypes.string_at(pointer, size) if size else b""


def _name_text(raw, acorn):
    """A stored name or path as text, as the command line shows it: code
    page 437, or for names with RISC OS metadata Acorn's Latin-1 (its
    glyphs at 0x80 to 0x9F have no agreed mapping: U+FFFD)."""
    if not acorn:
        return raw.decode(_NAME_ENCODING)
    return "".join("\ufffd" if 0x80 <= byte < 0xA0 else chr(byte) for byte in raw)


class _Policy:
    """The library's member policy for the members of one handle: the safe
    path (qx_member_path) and the time (qx_member_time), into buffers kept
    from member to member."""

    def __init__(self, handle):
        self.handle = handle
        self.path = ctypes.create_string_buffer(256)
        self.length = ctypes.c_size_t()
        self.time = _Time()

    def member_path(self, index):
        """The safe relative path ('/' between its components) and whether
        it was adjusted; (None, False) when no file may be written."""
        while True:
            status = _lib.qx_member_path(self.handle, index, self.path, len(self.path),
                                         ctypes.byref(self.length))
            if status == _ERR_NAME:
                return None, False
            if status not in (_OK, _WARN_ADJUSTED):
                raise BadArcFile(_strerror(status))
            if self.length.value < len(self.path):
                return self.path.value.decode("utf-8", "surrogateescape"), status == _WARN_ADJUSTED
            self.path = ctypes.create_string_buffer(self.length.value + 1)

    def member_time(self, index):
        self.time.struct_size = ctypes.sizeof(_Time)
        status = _lib.qx_member_time(self.handle, index, ctypes.byref(self.time))
        if status != _OK:
            raise BadArcFile(_strerror(status))
        return self.time


class ArcInfo:
    """One member, as the catalogue lists it. `header_offset` (where its
    header starts) is its identity within the archive."""

    __slots__ = ("filename", "raw_name", "raw_path", "method", "method_name", "compress_size",
                 "file_size", "CRC", "has_crc", "date_time", "has_date_time", "mtime", "time_source",
                 "time_text", "disk_path", "path_adjusted", "header_offset", "data_offset", "comment",
                 "long_name", "riscos", "_flags", "_index")

    def __init__(self, member, index, policy):
        self._index = index
        self._flags = member.flags
        acorn = bool(member.flags & _MEMBER_RISCOS)
        self.raw_name = _bytes_at(member.name, member.name_size)
        self.raw_path = _bytes_at(member.path, member.path_size)
        # zipfile's names: directories end in '/'.
        self.filename = _name_text(self.raw_path, acorn) + ("/" if member.flags & _MEMBER_DIRECTORY else "")
        # Where extraction writes it (the library's rule: the same path as
        # the command line's), None when nowhere.
        self.disk_path, self.path_adjusted = policy.member_path(index)
        self.method = member.method
        self.method_name = member.method_name.decode("ascii")
        self.compress_size = member.compressed_size
        self.file_size = member.original_size
        self.has_crc = bool(member.flags & _MEMBER_HAS_CRC)
        self.CRC = member.crc
        # The member's time by the library's one rule: a RISC OS stamp
        # (UTC) for typed files, else the DOS date and time (local).
        when = policy.member_time(index)
        self.time_source = {_TIME_DOS: "dos", _TIME_RISCOS: "riscos"}.get(when.source)
        self.has_date_time = when.source != _TIME_NONE
        self.date_time = _NO_DATE_TIME
        self.time_text = None
        if self.has_date_time:
            self.date_time = (when.year, when.month, when.day, when.hour, when.minute, when.second)
            self.time_text = "%04d-%02d-%02dT%02d:%02d:%02d" % self.date_time
            if when.source == _TIME_RISCOS:
                self.time_text += "Z"
        self.mtime = when.seconds
        self.header_offset = member.header_offset
        self.data_offset = member.data_offset
        self.comment = _bytes_at(member.comment, member.comment_size)
        self.long_name = _bytes_at(member.long_name, member.long_name_size)
        self.riscos = None
        if member.flags & _MEMBER_RISCOS:
            self.riscos = {"load": member.riscos_load, "exec": member.riscos_exec,
                           "attributes": member.riscos_attributes,
                           "filetype": member.riscos_filetype}

    @property
    def compress_type(self):
        return self.method

    def is_dir(self):
        return bool(self._flags & _MEMBER_DIRECTORY)

    def __repr__(self):
        return "<ArcInfo filename=%r method_name=%r file_size=%d compress_size=%d header_offset=%d>" % (
            self.filename, self.method_name, self.file_size, self.compress_size, self.header_offset)


class _Sink:
    """A write callback for qx_extract_at that keeps any Python exception
    raised while writing, to be raised again once the C call is back."""

    def __init__(self, write):
        self.error = None

        def call(_user, data, size):
            try:
                write(ctypes.string_at(data, size))
                return 0
            except BaseException as error:  # noqa: B036 - raised again by check()
                self.error = error
                return 1

        self.callback = _WRITE_FN(call)

    def check(self):
        if self.error is not None:
            raise self.error


def _encode_password(password):
    # A str is the bytes the command line would get for it as an argument.
    if password is None or password == "" or password == b"":
        return None
    raw = os.fsencode(password) if isinstance(password, str) else bytes(password)
    if len(raw) > _PASSWORD_MAX:
        raise ValueError("a password has at most %d characters" % _PASSWORD_MAX)
    return raw


class _Stream:
    """What an open member's decoder thread shares with its reader: never
    the reader itself, so an ArcExtFile that is dropped unread and unclosed
    is collected, and its close (through io's finaliser) stops the thread,
    which then closes the handle."""

    def __init__(self, handle, header_offset, memory):
        self.handle = handle
        self.header_offset = header_offset
        self.memory = memory          # keeps bytes the handle reads alive
        self.blocks = queue.Queue(_STREAM_QUEUE_BLOCKS)
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.finished = False         # the decoder is done with the handle
        self.message = None           # the verdict's words (a failure, or the cut)
        self.cut = False              # the data ran on past the header's size: cut there
        self.abandoned = False        # the reader is gone: the thread closes the handle

    def put(self, item):
        while not self.stop.is_set():
            try:
                self.blocks.put(item, timeout=0.1)
                return True
            except queue.Full:
                pass
        return False

    def expand(self):
        def give(data):
            if not self.put(data):
                raise EOFError  # closed early: stop the decoder

        status = _ERR_STOPPED
        try:
            sink = _Sink(give)
            status = _lib.qx_extract_at(self.handle, self.header_offset, sink.callback, None)
            self.message, self.cut = _last_verdict(self.handle)
        finally:
            self.put(status)
            with self.lock:
                self.finished = True
                if self.abandoned:
                    self.close_handle()

    def close_handle(self):
        if self.handle is not None:
            _lib.qx_close(self.handle)
            self.handle = None

    def abandon(self):
        self.stop.set()
        with self.lock:
            self.abandoned = True
            if self.finished:
                self.close_handle()


class ArcExtFile(io.BufferedIOBase):
    """A member opened for reading (ArcFile.open): its bytes are expanded as
    they are read, by a decoder on a thread of its own that is at most a few
    64 KiB blocks ahead, so the whole member is never held. At the end the
    verdict is checked: a CRC mismatch or a member short of its header's
    size raises BadArcFile from the read that reaches it, and one cut at
    that size warns (MemberCutWarning). Closing it (or dropping it) stops
    the decoder."""

    def __init__(self, handle, info, memory):
        super().__init__()
        self.name = info.filename
        self._info = info
        self._buffer = b""
        self._offset = 0
        self._done = False
        self._status = None
        self._stream = _Stream(handle, info.header_offset, memory)
        self._blocks = self._stream.blocks
        thread = threading.Thread(target=self._stream.expand, name="quillex-member", daemon=True)
        thread.start()

    def _next_block(self):
        """Takes the next block into the buffer; False at the end."""
        if self._done:
            return False
        item = self._blocks.get()
        if isinstance(item, int):
            self._done = True
            self._status = item
            if item != _OK:
                raise _error(self._info.filename, item, self._stream.message)
            if self._stream.cut:
                _warn_cut(self._info, self._stream.message, 3)
            return False
        self._buffer += item
        return True

    def readable(self):
        return True

    def read(self, size=-1):
        if self.closed:
            raise ValueError("I/O operation on closed file")
        if size is None or size < 0:
            while self._next_block():
                pass
            size = len(self._buffer)
        else:
            while len(self._buffer) < size and self._next_block():
                pass
        data, self._buffer = self._buffer[:size], self._buffer[size:]
        self._offset += len(data)
        return data

    def read1(self, size=-1):
        if self.closed:
            raise ValueError("I/O operation on closed file")
        if not self._buffer:
            self._next_block()
        if size is None or size < 0:
            size = len(self._buffer)
        data, self._buffer = self._buffer[:size], self._buffer[size:]
        self._offset += len(data)
        return data

    def readinto(self, b):
        data = self.read(len(b))
        b[:len(data)] = data
        return len(data)

    def tell(self):
        return self._offset

    def close(self):
        if self.closed:
            return
        self._stream.abandon()
        super().close()


class ArcFile:
    """An ARC archive opened for reading.

    `file` is a path (str or path-like), the archive's bytes (any bytes-like
    object) or a seekable binary file object (read into memory once).
    `password` de-garbles the members, as the program's G option does.
    `max_member_size` caps the bytes one member may expand to and
    `max_members` the members the archive may list (ArcLimitError past
    either): limits for archives from untrusted sources."""

    def __init__(self, file, mode="r", *, password=None, max_member_size=None, max_members=None):
        if mode != "r":
            raise ValueError("ARC archives are opened for reading only (mode 'r')")
        self._memory = None
        self._size = 0
        self._path = None
        self._handle = None
        self._last_message = None     # the last expansion's verdict in words (_last_verdict)
        self._last_cut = False
        self._lock = threading.RLock()
        self._password = _encode_password(password)
        self.filename = None
        self.debug = 0
        if isinstance(file, (bytes, bytearray, memoryview)):
            self._keep_bytes(bytes(file))
        elif hasattr(file, "read"):
            if hasattr(file, "seek"):
                file.seek(0)
            self._keep_bytes(file.read())
            self.filename = getattr(file, "name", None)
            if not isinstance(self.filename, str):
                self.filename = None
        else:
            self._path = os.fsencode(file)
            self.filename = os.fsdecode(file)
        self._handle = self._open()
        try:
            if max_member_size is not None:
                _lib.qx_set_limit(self._handle, _LIMIT_MEMBER_BYTES, int(max_member_size))
            if max_members is not None:
                _lib.qx_set_limit(self._handle, _LIMIT_MEMBERS, int(max_members))
            self._read_catalogue()
        except BaseException:
            self.close()
            raise

    def _keep_bytes(self, data):
        self._memory = ctypes.create_string_buffer(data, len(data))
        self._size = len(data)

    def _open(self):
        handle = ctypes.c_void_p()
        if self._memory is not None:
            status = _lib.qx_open_memory(self._memory, self._size, self._password, ctypes.byref(handle))
        else:
            status = _lib.qx_open_file(self._path, self._password, ctypes.byref(handle))
        if status == _ERR_IO:
            raise OSError("cannot open %s" % self.filename)
        if status == _ERR_NOMEM:
            raise MemoryError("libquillex: out of memory")
        if status != _OK:
            raise BadArcFile(_strerror(status))
        return handle

    def _read_catalogue(self):
        count = ctypes.c_size_t()
        status = _lib.qx_member_count(self._handle, ctypes.byref(count))
        label = self.filename or "archive"
        if status == _ERR_LIMIT:
            raise ArcLimitError("%s: more members than max_members" % label)
        if status == _ERR_FORMAT or (status != _OK and count.value == 0):
            raise BadArcFile("%s: %s" % (label, _strerror(status)))
        # A damaged end (QX_ERR_DATA) keeps the members before it, as the
        # program lists them; `problem` says what and `problem_offset` where.
        self.damaged = status != _OK
        self._infos = []
        self._by_name = {}
        member = _Member()
        policy = _Policy(self._handle)
        for index in range(count.value):
            member.struct_size = ctypes.sizeof(_Member)
            status = _lib.qx_member_info(self._handle, index, ctypes.byref(member))
            if status != _OK:
                raise BadArcFile("%s: %s" % (label, _strerror(status)))
            info = ArcInfo(member, index, policy)
            self._infos.append(info)
            self._by_name[info.filename] = info
        facts = _ArchiveInfo()
        facts.struct_size = ctypes.sizeof(_ArchiveInfo)
        _lib.qx_get_archive_info(self._handle, ctypes.byref(facts))
        self.format = facts.format.decode("ascii")
        self.comment = _bytes_at(facts.comment, facts.comment_size)
        self.damaged_stretches = facts.damaged_stretches
        self.problem = facts.problem_text.decode("ascii") if facts.problem else None
        self.problem_offset = facts.problem_offset if facts.problem else None

    def _check_open(self):
        if self._handle is None:
            raise ValueError("I/O operation on closed archive")

    def _expand(self, info, write, pwd=None):
        """Expands one member into write(bytes) (None: only tests it).
        Returns the status and the stray header offset (-1 for none)."""
        with self._lock:
            self._check_open()
            sink = _Sink(write) if write is not None else None
            if pwd is not None:
                _lib.qx_set_password(self._handle, _encode_password(pwd))
            try:
                status = _lib.qx_extract_at(self._handle, info.header_offset,
                                            sink.callback if sink else _NO_WRITE, None)
                stray = _lib.qx_stray_header(self._handle)
                self._last_message, self._last_cut = _last_verdict(self._handle)
            finally:
                if pwd is not None:
                    _lib.qx_set_password(self._handle, self._password)
            if sink:
                sink.check()
            return status, stray

    # -- zipfile-like interface ---------------------------------------------

    def close(self):
        if self._handle is not None:
            with self._lock:
                _lib.qx_close(self._handle)
                self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:  # noqa: BLE001 - nothing to report to at shutdown
            pass

    def infolist(self):
        return list(self._infos)

    def namelist(self):
        return [info.filename for info in self._infos]

    def getinfo(self, name):
        try:
            return self._by_name[name]
        except KeyError:
            raise KeyError("There is no item named %r in the archive" % name) from None

    def _info(self, member):
        return member if isinstance(member, ArcInfo) else self.getinfo(member)

    def setpassword(self, pwd):
        """The default password for the members expanded from now on."""
        with self._lock:
            self._check_open()
            self._password = _encode_password(pwd)
            _lib.qx_set_password(self._handle, self._password)

    def read(self, name, pwd=None):
        """The member's bytes. A member that fails its check, falls short
        of its header's size or cannot be expanded raises BadArcFile with
        the verdict's words; one whose data run on past that size is cut
        there, as the command line cuts it."""
        info = self._info(name)
        parts = []
        status, _ = self._expand(info, parts.append, pwd)
        if status != _OK:
            raise _error(info.filename, status, self._last_message)
        if self._last_cut:
            _warn_cut(info, self._last_message, 2)
        return b"".join(parts)

    def open(self, name, mode="r", pwd=None):
        """The member as a read-only, streaming file object (ArcExtFile)."""
        if mode != "r":
            raise ValueError("members are opened for reading only (mode 'r')")
        info = self._info(name)
        with self._lock:
            self._check_open()
            handle = ctypes.c_void_p()
            status = _lib.qx_dup(self._handle, ctypes.byref(handle))
            if status != _OK:
                raise _error(info.filename, status)
        if pwd is not None:
            _lib.qx_set_password(handle, _encode_password(pwd))
        return ArcExtFile(handle, info, self._memory)

    def _warn_stray(self, info, stray, passed=True):
        # After _expand: the member's cut (when it passed: a member that
        # failed says why in its own words), then a header hidden in its bytes.
        if passed and self._last_cut and not info.is_dir():
            _warn_cut(info, self._last_message, 3)
        if stray >= 0:
            warnings.warn(StrayHeaderWarning(
                "%s: its data ends early, and a header at offset %d inside its stored bytes "
                "would be met by an extractor walking from there; nothing was written under it"
                % (info.filename, stray)), stacklevel=3)

    def testarc(self):
        """Expands every member without keeping its bytes; the name of the
        first member that fails, or None when every member passes. When
        they all pass but the archive itself is damaged (it ends early, or
        bytes had to be passed over), raises BadArcFile: nothing is well."""
        first_bad = None
        for info in self._infos:
            if info.is_dir():
                continue
            status, stray = self._expand(info, None)
            self._warn_stray(info, stray, status == _OK)
            if status != _OK and first_bad is None:
                first_bad = info.filename
        if first_bad is None and self.damaged:
            raise BadArcFile(self._damage_text())
        return first_bad

    def _damage_text(self):
        label = self.filename or "archive"
        if self.problem is None:
            return "%s: the archive is damaged" % label
        return "%s: the archive is damaged: %s (at offset %d)" % (label, self.problem, self.problem_offset)

    def printdir(self, file=None):
        """Prints a table of the members to `file` (default: sys.stdout)."""
        print("%-46s %19s %12s" % ("File Name", "Modified    ", "Size"), file=file)
        for info in self._infos:
            date = "%d-%02d-%02d %02d:%02d:%02d" % info.date_time
            print("%-46s %s %12d" % (info.filename, date, info.file_size), file=file)

    def _target(self, info, path):
        # The library's safe path for the member (ArcInfo.disk_path), the
        # one the command line extracts it to.
        if info.disk_path is None:
            raise BadArcFile("%r: a name that cannot be written as a file" % info.filename)
        return os.path.join(_root(path), *info.disk_path.split("/"))

    def _write_member(self, info, root, pwd, overwrite, keep_broken):
        """Writes one member below `root` by its safe path (_target has
        checked it), as the command line does: the folders are entered
        without following a symbolic link, and a file member is written to
        a temporary file beside its place and renamed to its name only when
        it verifies; a member that fails (or any exception on the way)
        leaves nothing under its name, and no temporary file. Returns the
        stray header offset of its expansion."""
        parts = info.disk_path.split("/")
        os.makedirs(root, exist_ok=True)
        if info.is_dir():
            folder = _open_folder(root, parts, overwrite)
            try:
                if info.has_date_time:
                    os.utime(folder, (info.mtime, info.mtime))
            finally:
                os.close(folder)
            return -1
        folder = _open_folder(root, parts[:-1], overwrite)
        try:
            return self._publish(info, folder, parts[-1], pwd, overwrite, keep_broken)
        finally:
            os.close(folder)

    def _publish(self, info, folder, leaf, pwd, overwrite, keep_broken):
        replace = _may_replace(folder, leaf, overwrite)
        temporary, fd = _create_temporary(folder)
        try:
            try:
                status, stray = self._expand(info, lambda data: _write_all(fd, data), pwd)
                if status == _OK and info.has_date_time:
                    os.utime(fd, (info.mtime, info.mtime))
            finally:
                os.close(fd)
            if status == _OK:
                _rename_at(folder, temporary, leaf, replace)
                temporary = None
                return stray
            failure = _error(info.filename, status, self._last_message)
            if keep_broken:
                kept = leaf + ".broken"
                try:
                    _rename_at(folder, temporary, kept, False)
                    temporary = None
                    failure.args = ("%s (kept as %s)" % (failure, kept),)
                except OSError as error:
                    failure.args = ("%s (not kept: %s)" % (failure, error.strerror),)
            raise failure
        finally:
            if temporary is not None:
                _unlink_quietly(folder, temporary)

    def extract(self, member, path=None, pwd=None, *, overwrite=False, keep_broken=False):
        """Writes one member into `path` (default: the current directory;
        made with its parents when missing) under the name the program
        gives it on disk; returns the path written.

        The member is written to a temporary file in its folder and renamed
        to its name only when it verifies (a MemberCutWarning passes): one
        that fails raises BadArcFile and leaves no file, or with
        `keep_broken` is kept as NAME.broken. A file already at its name
        (or a symbolic link in its way) is replaced only with `overwrite`;
        otherwise FileExistsError, and it stays as it was."""
        info = self._info(member)
        target = self._target(info, path)
        self._warn_stray(info, self._write_member(info, _root(path), pwd, overwrite, keep_broken))
        return target

    def extractall(self, path=None, members=None, pwd=None, *, overwrite=False, keep_broken=False):
        """Writes the members (default: all) into `path` in one pass over
        the archive; returns the paths written. Each member is expanded by
        the offset of its own header and published as extract() does
        (`overwrite`, `keep_broken`); the first that fails stops the pass.
        Names that cannot be written as files raise BadArcFile before
        anything is written."""
        wanted = list(self._infos) if members is None else [self._info(m) for m in members]
        targets = [(info, self._target(info, path)) for info in wanted]
        root = _root(path)
        written = []
        for info, target in targets:
            self._warn_stray(info, self._write_member(info, root, pwd, overwrite, keep_broken))
            written.append(target)
        return written


def _root(path):
    return os.fspath(path) if path is not None else os.getcwd()


_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
_TEMPORARY_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
_TEMPORARY_DIGITS = "0123456789abcdefghijklmnopqrstuvwxyz"
_TEMPORARY_ATTEMPTS = 100


def _open_folder(root, names, overwrite):
    """A descriptor of the folder `names` below `root`, each made when
    missing and entered without following a symbolic link: a link in the
    way is removed and replaced with `overwrite`, else FileExistsError; a
    file in the way is NotADirectoryError."""
    at = os.open(root, _DIRECTORY_FLAGS)
    try:
        for name in names:
            try:
                mode = os.stat(name, dir_fd=at, follow_symlinks=False).st_mode
            except FileNotFoundError:
                mode = None
            if mode is not None and stat.S_ISLNK(mode):
                if not overwrite:
                    raise FileExistsError(errno.EEXIST, "a symbolic link is in the way (overwrite replaces it)",
                                          name)
                os.unlink(name, dir_fd=at)
                mode = None
            if mode is None:
                try:
                    os.mkdir(name, dir_fd=at)
                except FileExistsError:
                    pass
            following = os.open(name, _DIRECTORY_FLAGS | os.O_NOFOLLOW, dir_fd=at)
            os.close(at)
            at = following
    except BaseException:
        os.close(at)
        raise
    return at


def _may_replace(folder, leaf, overwrite):
    """Whether the new file may replace what is at `leaf` now (True: with
    `overwrite`, something is there); FileExistsError when something is
    there and it may not, IsADirectoryError for a folder. Something that
    appears later is never replaced (_rename_at)."""
    try:
        mode = os.stat(leaf, dir_fd=folder, follow_symlinks=False).st_mode
    except FileNotFoundError:
        return False
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, "a folder is where the file goes", leaf)
    if not overwrite:
        raise FileExistsError(errno.EEXIST, "exists: not overwritten (overwrite replaces it)", leaf)
    return True


def _create_temporary(folder):
    """A new, empty file of a name of its own in `folder` (O_EXCL, never
    through a symbolic link): (its name, a descriptor open for writing)."""
    choose = random.SystemRandom().choice
    for _ in range(_TEMPORARY_ATTEMPTS):
        name = ".qx-" + "".join(choose(_TEMPORARY_DIGITS) for _ in range(10))
        try:
            return name, os.open(name, _TEMPORARY_FLAGS, _FILE_MODE, dir_fd=folder)
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free temporary name", folder)


def _rename_at(folder, old, new, replace):
    """Renames `old` to `new` in `folder`; without `replace`, something
    at `new` makes it fail (FileExistsError) rather than be replaced."""
    if replace:
        os.rename(old, new, src_dir_fd=folder, dst_dir_fd=folder)
        return
    if _renameat2 is not None:
        if _renameat2(folder, os.fsencode(old), folder, os.fsencode(new), _RENAME_NOREPLACE) == 0:
            return
        error = ctypes.get_errno()
        if error not in (errno.EINVAL, errno.ENOSYS):
            raise OSError(error, os.strerror(error), new)
    # No renameat2 here (or not on this file system): a link is made only
    # where nothing is, then the temporary name goes.
    os.link(old, new, src_dir_fd=folder, dst_dir_fd=folder, follow_symlinks=False)
    _unlink_quietly(folder, old)


def _unlink_quietly(folder, name):
    try:
        os.unlink(name, dir_fd=folder)
    except FileNotFoundError:
        pass


def _libc_renameat2():
    try:
        function = ctypes.CDLL(None, use_errno=True).renameat2
    except (AttributeError, OSError):
        return None
    function.restype = ctypes.c_int
    function.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    return function


_RENAME_NOREPLACE = 1
_renameat2 = _libc_renameat2()


def _write_all(fd, data):
    """os.write until every byte is written (it may take fewer)."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _identify(file, then=None):
    """What the registry's readers say `file` (a path, bytes-like or binary
    file object) is: (qx_identify's answer, the reader's name), or
    (None, "") when it cannot be opened. With `then`, also then(handle)'s
    answer, asked of the same open archive."""
    if hasattr(file, "read"):
        stream = file
        position = stream.tell()
        try:
            file = stream.read()
        finally:
            stream.seek(position)
    handle = ctypes.c_void_p()
    if isinstance(file, (bytes, bytearray, memoryview)):
        data = bytes(file)
        buffer = ctypes.create_string_buffer(data, len(data))
        status = _lib.qx_open_memory(buffer, len(data), None, ctypes.byref(handle))
    else:
        status = _lib.qx_open_file(os.fsencode(file), None, ctypes.byref(handle))
    if status != _OK:
        return (None, "", False) if then else (None, "")
    try:
        key = ctypes.c_char_p()
        kind = _lib.qx_identify(handle, ctypes.byref(key))
        answer = (kind, (key.value or b"").decode("ascii"))
        return answer + (then(handle),) if then else answer
    finally:
        _lib.qx_close(handle)


def _opens(handle):
    count = ctypes.c_size_t()
    status = _lib.qx_member_count(handle, ctypes.byref(count))
    # As ArcFile decides: a damaged archive with members still opens.
    return status == _OK or (status == _ERR_DATA and count.value > 0)


def is_arcfile(file):
    """True when `file` (a path, bytes-like or binary file object) is, by
    its content, something ArcFile opens: an archive of the ARC family
    (ARC, PAK, ARC 6/7, Spark, ArcFS, behind a self-extractor's stub or
    not), an LBR library, or a squeezed, crunched or CrLZH file. The same
    readers decide as for the catalogue (and the command line's --recursive
    walk)."""
    try:
        answer = _identify(file, _opens)
        return answer[0] in (_CONTENT_ARCHIVE, _CONTENT_FILE) and answer[2]
    except (OSError, TypeError, ValueError):
        return False


# shutil matches extensions as they are written, so both cases are listed.
_SHUTIL_EXTENSIONS = [".arc", ".ark", ".pak", ".ARC", ".ARK", ".PAK"]


def _unpack_for_shutil(filename, extract_dir, **_options):
    with ArcFile(filename) as arc:
        arc.extractall(extract_dir)


def register_shutil():
    """Lets shutil.unpack_archive unpack ARC archives (.arc, .ark, .pak)."""
    if "arc" in dict((name, None) for name, _, _ in shutil.get_unpack_formats()):
        shutil.unregister_unpack_format("arc")
    shutil.register_unpack_format("arc", _SHUTIL_EXTENSIONS, _unpack_for_shutil,
                                  description="ARC archive (quillex)")

