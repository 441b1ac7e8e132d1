"""The wheel in a fresh virtual environment: `pip install ./python` builds
libquillex with CMake and ships it, so that `import quillex` works with no
system library and no environment variable; shutil.unpack_archive and
`python -m quillex -e` then extract the sample archive.

Usage: python3 fresh_venv.py SOURCE_DIR WORK_DIR (a test of the suite)."""

import os
import shutil
import subprocess
import sys
import venv


def main(source, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env_dir = os.path.join(work, "venv")
    venv.EnvBuilder(with_pip=True).create(env_dir)
    python = os.path.join(env_dir, "bin", "python")
    # Nothing may point at a library built elsewhere, nor preload one.
    clean = {k: v for k, v in os.environ.items()
             if k not in ("QUILLEX_LIBRARY", "PYTHONPATH", "LD_PRELOAD", "LD_LIBRARY_PATH", "ASAN_OPTIONS")}
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--quiet",
                    os.path.join(source, "python")], env=clean, check=True)
    sample = os.path.join(source, "sample", "SAMPLE.ARC")
    script = """
import os, shutil, sys, quillex
here = os.path.dirname(quillex.__file__)
assert quillex._lib._name.startswith(here), quillex._lib._name
names = sorted(quillex.ArcFile(sys.argv[1]).namelist())
quillex.register_shutil()
shutil.unpack_archive(sys.argv[1], sys.argv[2])
assert sorted(os.listdir(sys.argv[2])) == names, os.listdir(sys.argv[2])
print(len(names), "members by shutil from", quillex._lib._name)
"""
    subprocess.run([python, "-c", script, sample, os.path.join(work, "by_shutil", "deeper")],
                   env=clean, cwd=work, check=True)
    by_cli = os.path.join(work, "by_cli")
    subprocess.run([python, "-m", "quillex", "-e", sample, by_cli], env=clean, cwd=work, check=True)
    listed = subprocess.run([python, "-m", "quillex", "-l", sample], env=clean, cwd=work, check=True,
                            stdout=subprocess.PIPE, text=True).stdout
    for name in os.listdir(by_cli):
        assert name in listed, name
    print("fresh venv: pip install, import, shutil.unpack_archive and -e work;",
          len(os.listdir(by_cli)), "members by -e")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(*sys.argv[1:3])
