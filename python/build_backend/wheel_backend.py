"""The build backend of the quillex module (pip calls it for
`pip install ./python` and `pip wheel ./python`). It needs nothing from a
package index: it builds libquillex from the repository around this folder
with CMake and packs it into the wheel beside the module, so the wheel works
with nothing else installed.

Environment:
- QUILLEX_SOURCE_DIR: the repository (default: the folder above python/).
- QUILLEX_WHEEL_LIBRARY: a libquillex.so.1 already built, packed as it is.
- QUILLEX_WHEEL_SYSTEM_LIBRARY=1: a pure wheel without the library, for a
  system that installs it from packages (Debian's libquillex1).
The version is read from quillex/__init__.py.
"""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sysconfig
import tempfile
import zipfile

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "quillex"
_LIBRARY = "libquillex.so.1"
_SUMMARY = "Reading ARC archives like zipfile, over the libquillex C library"


def _version():
    with open(os.path.join(_ROOT, _PACKAGE, "__init__.py"), encoding="utf-8") as f:
        return re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)


def _metadata():
    return ("Metadata-Version: 2.1\n"
            "Name: %s\n"
            "Version: %s\n"
            "Summary: %s\n"
            "License: MIT\n"
            "Requires-Python: >=3.8\n" % (_PACKAGE, _version(), _SUMMARY))


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return "%s,sha256=%s,%d\n" % (name, digest, len(data))


def _source_dir():
    source = os.environ.get("QUILLEX_SOURCE_DIR") or os.path.dirname(_ROOT)
    if not os.path.exists(os.path.join(source, "CMakeLists.txt")):
        raise RuntimeError("the quillex sources are not at %s: set QUILLEX_SOURCE_DIR" % source)
    return source


def _build_library(work):
    """Builds libquillex with CMake in `work`; returns its bytes."""
    given = os.environ.get("QUILLEX_WHEEL_LIBRARY")
    if given:
        with open(given, "rb") as f:
            return f.read()
    if not shutil.which("cmake"):
        raise RuntimeError("building the quillex wheel needs cmake and a C++20 compiler")
    build = os.path.join(work, "build")
    jobs = os.environ.get("QUILLEX_BUILD_JOBS", "2")
    for command in (["cmake", "-S", _source_dir(), "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DQUILLEX_TESTS=OFF", "-DQUILLEX_SANITIZE=OFF"],
                    ["cmake", "--build", build, "--target", "quillex_shared", "-j", jobs]):
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            raise RuntimeError("%s failed:\n%s" % (" ".join(command), done.stdout.decode(errors="replace")))
    with open(os.path.join(build, _LIBRARY), "rb") as f:
        return f.read()


def _platform_tag():
    return re.sub(r"[-.]", "_", sysconfig.get_platform())


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    dist_info = "%s-%s.dist-info" % (_PACKAGE, version)
    files = []
    package_dir = os.path.join(_ROOT, _PACKAGE)
    for name in sorted(os.listdir(package_dir)):
        if name.endswith(".py"):
            with open(os.path.join(package_dir, name), "rb") as f:
                files.append(("%s/%s" % (_PACKAGE, name), f.read()))
    if os.environ.get("QUILLEX_WHEEL_SYSTEM_LIBRARY") == "1":
        tag, purelib = "py3-none-any", "true"
    else:
        with tempfile.TemporaryDirectory(prefix="quillex-wheel-") as work:
            files.append(("%s/%s" % (_PACKAGE, _LIBRARY), _build_library(work)))
        tag, purelib = "py3-none-%s" % _platform_tag(), "false"
    licence = os.path.join(os.path.dirname(_ROOT), "LICENSE")
    if os.path.exists(licence):
        with open(licence, "rb") as f:
            files.append((dist_info + "/LICENSE", f.read()))
    files.append((dist_info + "/METADATA", _metadata().encode("utf-8")))
    files.append((dist_info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: quillex wheel_backend\n"
                                         "Root-Is-Purelib: %s\nTag: %s\n" % (purelib, tag)).encode("utf-8")))
    record = "".join(_record_line(name, data) for name, data in files) + dist_info + "/RECORD,,\n"
    wheel_name = "%s-%s-%s.whl" % (_PACKAGE, version, tag)
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if name.endswith(_LIBRARY) else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
        wheel.writestr(dist_info + "/RECORD", record)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    """The module and its backend; the wheel built from it finds the C++
    sources through QUILLEX_SOURCE_DIR."""
    import io
    import tarfile
    version = _version()
    base = "%s-%s" % (_PACKAGE, version)
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as sdist:
        sources = ["pyproject.toml", "build_backend/wheel_backend.py"]
        sources += ["%s/%s" % (_PACKAGE, n) for n in sorted(os.listdir(os.path.join(_ROOT, _PACKAGE)))
                    if n.endswith(".py")]
        for rel in sources:
            sdist.add(os.path.join(_ROOT, rel), arcname=base + "/" + rel)
        info = _metadata().encode("utf-8")
        member = tarfile.TarInfo(base + "/PKG-INFO")
        member.size = len(info)
        sdist.addfile(member, io.BytesIO(info))
    return name
