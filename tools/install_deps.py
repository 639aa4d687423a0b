"""Installs into the running environment what building the project and its extras need, except
the distributions named with --exclude.

The evaluator (trackeval) and one peer tracker (supervision) require `opencv-python`, the GUI
build of OpenCV. The project depends on `opencv-python-headless`; both install the same `cv2`
package, so with both present whichever was installed last wins and uninstalling either breaks
the other. pip cannot leave one requirement out, so this script lets pip resolve the whole set
once (`--dry-run --report`), then installs every resolved distribution at its resolved version
with `--no-deps`, except the excluded ones. The set is read from pyproject.toml: the project's
dependencies, those of the chosen extras, and the build requirements (with CMake and Ninja,
which scikit-build-core would otherwise add to its isolated build environment), because the
Makefile builds the project afterwards with `--no-build-isolation`. Reading them here rather
than resolving the project itself keeps the build backend (and its search for CMake) out of
the resolution.

A chosen extra may also name, in pyproject.toml's `[tool.install-deps.no-deps]`, pinned
distributions whose declared dependencies conflict with the resolved set (OCAtari declares
numpy<2); they are installed last with `--no-deps`, their real needs being in the extra itself.

    python tools/install_deps.py --extras test,demo,compare --exclude opencv-python
"""

from __future__ import annotations

import argparse
import json
import re
import subprocess
import sys
import tempfile
from pathlib import Path

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10: the TOML reader pip itself vendors
    from pip._vendor import tomli as tomllib

ROOT = Path(__file__).resolve().parent.parent
BUILD_TOOLS = ("cmake>=3.21", "ninja")


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def pip(*args):
    subprocess.run([sys.executable, "-m", "pip", *args], check=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--extras", default="", help="comma-separated extras of the project")
    parser.add_argument(
        "--exclude", action="append", default=[], help="a distribution not to install (repeatable)"
    )
    args = parser.parse_args(argv)

    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    project = pyproject["project"]
    extras = project.get("optional-dependencies", {})
    requirements = [
        *project.get("dependencies", []),
        *pyproject["build-system"]["requires"],
        *BUILD_TOOLS,
    ]
    for extra in filter(None, args.extras.split(",")):
        if extra not in extras:
            parser.error(f"no extra {extra!r} in pyproject.toml (it has {', '.join(extras)})")
        requirements += extras[extra]
    excluded = {canonical(name) for name in args.exclude}
    no_deps_table = pyproject.get("tool", {}).get("install-deps", {}).get("no-deps", {})
    no_deps = [
        req
        for extra in filter(None, args.extras.split(","))
        for req in no_deps_table.get(extra, [])
    ]

    with tempfile.TemporaryDirectory(prefix="install-deps-") as tmp:
        report = Path(tmp) / "report.json"
        pip("install", "-qq", "--dry-run", "--report", str(report), *requirements)
        resolved = json.loads(report.read_text(encoding="utf-8"))["install"]
    pins = sorted(
        f"{item['metadata']['name']}=={item['metadata']['version']}"
        for item in resolved
        if canonical(item["metadata"]["name"]) not in excluded
    )
    if pins:
        pip("install", "-qq", "--no-deps", *pins)
    if no_deps:
        pip("install", "-qq", "--no-deps", *no_deps)
    left_out = sorted(
        item["metadata"]["name"]
        for item in resolved
        if canonical(item["metadata"]["name"]) in excluded
    )
    if left_out:
        print(
            f"left out (required by an extra, replaced by the project's own dependency): "
            f"{', '.join(left_out)}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
