"""Packs the pure Python quillex module into a wheel (a build backend for
pip, so that `pip install ./python` needs no package index). The version is
read from quillex/__init__.py."""

import base64
import hashlib
import os
import re
import zipfile

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "quillex"
_TAG = "py3-none-any"


def _version():
    with open(os.path.join(_ROOT, _PACKAGE, "__init__.py"), encoding="utf-8") as f:
        return re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)


def _metadata():
    return ("Metadata-Version: 2.1\n"
            "Name: %s\n"
            "Version: %s\n"
            "Summary: Reading ARC archives like zipfile, over the libquillex C library\n"
            "Requires-Python: >=3.8\n" % (_PACKAGE, _version()))


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return "%s,sha256=%s,%d\n" % (name, digest, len(data))


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    dist_info = "%s-%s.dist-info" % (_PACKAGE, version)
    wheel_name = "%s-%s-%s.whl" % (_PACKAGE, version, _TAG)
    files = []
    package_dir = os.path.join(_ROOT, _PACKAGE)
    for name in sorted(os.listdir(package_dir)):
        if name.endswith(".py"):
            with open(os.path.join(package_dir, name), "rb") as f:
                files.append(("%s/%s" % (_PACKAGE, name), f.read()))
    files.append((dist_info + "/METADATA", _metadata().encode("utf-8")))
    files.append((dist_info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: quillex wheel_backend\n"
                                         "Root-Is-Purelib: true\nTag: %s\n" % _TAG).encode("utf-8")))
    record = "".join(_record_line(name, data) for name, data in files) + dist_info + "/RECORD,,\n"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            wheel.writestr(name, data)
        wheel.writestr(dist_info + "/RECORD", record)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    import tarfile
    version = _version()
    base = "%s-%s" % (_PACKAGE, version)
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as sdist:
        for rel in ("pyproject.toml", "build_backend/wheel_backend.py", _PACKAGE + "/__init__.py"):
            sdist.add(os.path.join(_ROOT, rel), arcname=base + "/" + rel)
        info = _metadata().encode("utf-8")
        import io
        member = tarfile.TarInfo(base + "/PKG-INFO")
        member.size = len(info)
        sdist.addfile(member, io.BytesIO(info))
    return name
