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

The library is looked for at the path in the environment variable
QUILLEX_LIBRARY, then next to this module, then on the system's library
path.
"""

import ctypes
import ctypes.util
import os

__all__ = ["ArcFile", "ArcInfo", "BadArcFile", "is_arcfile", "__version__"]

__version__ = "1.0.0"

# Status values of the C interface (quillex.h).
_OK = 0
_END = 1
_ERR_ARG = -7
_ERR_NOMEM = -6
_ERR_IO = -5
_ERR_STOPPED = -8

_PASSWORD_MAX = 64
_NAME_ENCODING = "cp437"
_CHUNK_FILE_MODE = 0o666


class BadArcFile(Exception):
    """The archive is damaged or not an ARC archive, or a member cannot be
    expanded to the bytes its header promises."""


class _Entry(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char * 13),
        ("method", ctypes.c_int),
        ("compressed_size", ctypes.c_uint32),
        ("original_size", ctypes.c_uint32),
        ("dos_date", ctypes.c_uint16),
        ("dos_time", ctypes.c_uint16),
        ("crc", ctypes.c_uint16),
        ("mtime", ctypes.c_int64),
        ("method_name", ctypes.c_char_p),
    ]


_WRITE_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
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
        "libquillex not found: install it, put it next to the quillex module, "
        "or name it in QUILLEX_LIBRARY")


def _declare(lib):
    handle = ctypes.c_void_p
    lib.qx_version.restype = ctypes.c_char_p
    lib.qx_version.argtypes = []
    lib.qx_open_file.restype = ctypes.c_int
    lib.qx_open_file.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(handle)]
    lib.qx_open_memory.restype = ctypes.c_int
    lib.qx_open_memory.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.POINTER(handle)]
    lib.qx_next.restype = ctypes.c_int
    lib.qx_next.argtypes = [handle, ctypes.POINTER(_Entry)]
    lib.qx_extract.restype = ctypes.c_int
    lib.qx_extract.argtypes = [handle, _WRITE_FN, ctypes.c_void_p]
    lib.qx_damage_count.restype = ctypes.c_uint
    lib.qx_damage_count.argtypes = [handle]
    lib.qx_close.restype = None
    lib.qx_close.argtypes = [handle]
    lib.qx_strerror.restype = ctypes.c_char_p
    lib.qx_strerror.argtypes = [ctypes.c_int]
    lib.qx_disk_name.restype = ctypes.c_size_t
    lib.qx_disk_name.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
    return lib


_lib = _declare(_load_library())


def _strerror(status):
    return _lib.qx_strerror(status).decode("ascii")


def _disk_name(raw_name):
    """The member's file name on disk, as the program writes it."""
    size = 3 * len(raw_name) + 1
    out = ctypes.create_string_buffer(size)
    length = _lib.qx_disk_name(raw_name, out, size)
    return out.raw[:length].decode("utf-8", "surrogateescape")


class ArcInfo:
    """One member, as its header describes it."""

    __slots__ = ("filename", "method", "method_name", "compress_size", "file_size",
                 "CRC", "date_time", "mtime", "_raw_name", "_index")

    def __init__(self, entry, index):
        self._raw_name = entry.name
        self._index = index
        self.filename = entry.name.decode(_NAME_ENCODING)
        self.method = entry.method
        self.method_name = entry.method_name.decode("ascii")
        self.compress_size = entry.compressed_size
        self.file_size = entry.original_size
        self.CRC = entry.crc
        date, time_ = entry.dos_date, entry.dos_time
        self.date_time = (1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F,
                          time_ >> 11, (time_ >> 5) & 0x3F, (time_ & 0x1F) * 2)
        self.mtime = entry.mtime

    def __repr__(self):
        return "<ArcInfo filename=%r method_name=%r file_size=%d compress_size=%d>" % (
            self.filename, self.method_name, self.file_size, self.compress_size)


class _Sink:
    """A write callback for qx_extract that keeps any Python exception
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


_NO_WRITE = ctypes.cast(None, _WRITE_FN)


class ArcFile:
    """An ARC archive opened for reading: `file` is a path (str or
    path-like) or the archive's bytes (any bytes-like object). `password`
    de-garbles the members, as the program's G option does."""

    def __init__(self, file, password=None):
        self._memory = None
        self._path = None
        if isinstance(file, (bytes, bytearray, memoryview)):
            data = bytes(file)
            self._memory = ctypes.create_string_buffer(data, len(data))
            self._size = len(data)
            self.filename = None
        else:
            self._path = os.fsencode(file)
            self.filename = os.fsdecode(file)
        if password is None or password == "":
            self._password = None
        else:
            self._password = password.encode(_NAME_ENCODING) if isinstance(password, str) else bytes(password)
            if len(self._password) > _PASSWORD_MAX:
                raise ValueError("a password has at most %d characters" % _PASSWORD_MAX)
        self._infos = []
        self._by_name = {}
        self._closed = False
        self._scan()

    # -- the C archive -----------------------------------------------------

    def _open(self):
        if self._closed:
            raise ValueError("I/O operation on closed archive")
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

    def _walk(self, expand):
        """Goes through the members from the start, calling expand(handle,
        info) for each; a member whose call returns without expanding it is
        passed over. Returns the final status of the scan."""
        handle = self._open()
        try:
            entry = _Entry()
            index = 0
            while True:
                status = _lib.qx_next(handle, ctypes.byref(entry))
                if status != _OK:
                    return status
                if expand(handle, ArcInfo(entry, index)) is False:
                    return _OK
                index += 1
        finally:
            _lib.qx_close(handle)

    def _scan(self):
        def note(_handle, info):
            self._infos.append(info)
            self._by_name[info.filename] = info

        status = self._walk(note)
        if status != _END and not self._infos:
            raise BadArcFile("%s: %s" % (self.filename or "archive", _strerror(status)))

    def _expand(self, info, write):
        """Expands one member into write(bytes); raises BadArcFile when it
        does not expand to its bytes."""
        result = []

        def at_member(handle, current):
            if current._index != info._index:
                return None
            sink = _Sink(write) if write is not None else None
            status = _lib.qx_extract(handle, sink.callback if sink else _NO_WRITE, None)
            if sink:
                sink.check()
            result.append(status)
            return False

        self._walk(at_member)
        if not result:
            raise BadArcFile("%s: member not found" % info.filename)
        if result[0] != _OK:
            raise BadArcFile("%s: %s" % (info.filename, _strerror(result[0])))

    # -- zipfile-like interface ---------------------------------------------

    def close(self):
        self._closed = True
        self._memory = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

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

    def read(self, name):
        info = self._info(name)
        parts = []
        self._expand(info, parts.append)
        return b"".join(parts)

    def testarc(self):
        """Expands every member without keeping its bytes; the name of the
        first member that fails, or None."""
        failed = []

        def test(handle, info):
            if _lib.qx_extract(handle, _NO_WRITE, None) != _OK and not failed:
                failed.append(info.filename)

        self._walk(test)
        return failed[0] if failed else None

    def _target(self, info, path):
        disk = _disk_name(info._raw_name)
        if disk in ("", ".", ".."):
            raise BadArcFile("%r: a name that cannot be written as a file" % info.filename)
        return os.path.join(os.fspath(path) if path is not None else os.getcwd(), disk)

    def _write_member(self, handle, info, target):
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, _CHUNK_FILE_MODE)
        sink = _Sink(lambda data: os.write(fd, data))
        try:
            status = _lib.qx_extract(handle, sink.callback, None)
        finally:
            os.close(fd)
        try:
            sink.check()
            if status != _OK:
                raise BadArcFile("%s: %s" % (info.filename, _strerror(status)))
        except BaseException:
            os.unlink(target)
            raise
        os.utime(target, (info.mtime, info.mtime))

    def extract(self, member, path=None):
        """Writes one member into `path` (default: the current directory)
        under the name the program gives it on disk; returns the path
        written. A member that fails leaves no file."""
        info = self._info(member)
        target = self._target(info, path)
        self._walk(lambda handle, current: None if current._index != info._index
                   else self._write_member(handle, current, target) or False)
        return target

    def extractall(self, path=None, members=None):
        """Writes the members (default: all) into `path` in one pass over
        the archive; returns the paths written. Names that cannot be
        written as files raise BadArcFile before anything is written."""
        if members is None:
            wanted = list(self._infos)
        else:
            wanted = [self._info(m) for m in members]
        targets = {info._index: self._target(info, path) for info in wanted}
        written = []

        def write(handle, info):
            target = targets.get(info._index)
            if target is not None:
                self._write_member(handle, info, target)
                written.append(target)

        self._walk(write)
        return written


def is_arcfile(file):
    """True when `file` (a path or bytes-like) starts with an ARC header."""
    try:
        if isinstance(file, (bytes, bytearray, memoryview)):
            data = bytes(file)
            buffer = ctypes.create_string_buffer(data, len(data))
            handle = ctypes.c_void_p()
            status = _lib.qx_open_memory(buffer, len(data), None, ctypes.byref(handle))
        else:
            handle = ctypes.c_void_p()
            status = _lib.qx_open_file(os.fsencode(file), None, ctypes.byref(handle))
        if status != _OK:
            return False
        try:
            entry = _Entry()
            first = _lib.qx_next(handle, ctypes.byref(entry))
            return first in (_OK, _END) and _lib.qx_damage_count(handle) == 0
        finally:
            _lib.qx_close(handle)
    except (OSError, TypeError, ValueError):
        return False
