"""The Python package keldro, built by the project's CMake from the checkout
this folder is in (the module links the project's own libraries):

    pip install --no-build-isolation ./python

Needs Debian's python3-setuptools, pybind11-dev and the project's build
dependencies (scripts/deps); nothing is fetched. The version is the
project's, from CMakeLists.txt.
"""
import configparser
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        m = re.search(r"project\(keldro VERSION ([0-9.]+)", f.read())
    if not m:
        sys.exit("setup.py: no project version in %s/CMakeLists.txt" % ROOT)
    return m.group(1)


def entry_points():
    # The same file the CMake build puts in the build tree's metadata.
    parser = configparser.ConfigParser(delimiters=("=",))
    parser.optionxform = str
    parser.read(os.path.join(HERE, "entry_points.txt"))
    return {group: ["%s = %s" % kv for kv in parser.items(group)] for group in parser.sections()}


class CMakeBuild(build_ext):
    """Builds the module target with CMake, for the python running pip."""

    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        subprocess.check_call(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                               "-DKELDRO_TESTS=OFF", "-DKELDRO_PYTHON=ON",
                               "-DPython3_EXECUTABLE=" + sys.executable])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.check_call(["cmake", "--build", build, "--target", "keldro_python", "-j" + jobs])
        built = [f for f in os.listdir(os.path.join(build, "python", "keldro")) if f.startswith("_keldro")
                 and f.endswith(".so")]
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(os.path.join(build, "python", "keldro", built[0]), target)


setup(
    name="keldro",
    version=project_version(),
    description="RUVA recordings and KELDRO campaign archives for ObsPy",
    license="Apache-2.0",
    packages=["keldro"],
    ext_modules=[Extension("keldro._keldro", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    entry_points=entry_points(),
    python_requires=">=3.9",
)
