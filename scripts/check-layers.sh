#!/usr/bin/env bash
# The dependency direction of the architecture's layout, checked on every #include and on the
# libraries' CMake declarations. Fails, naming each offending line, when
#   - a folder includes a folder it may not use (app may use everything; views: toolkit and the
#     platform; frames, camera, sysext, stream: the platform and cf; extension: the platform and
#     base; everything may use base; the platform only system libraries and base);
#   - the platform includes with "../", reaches into another framework's src/, includes a framework
#     above its own, or anything outside the platform includes the platform's private headers or
#     the camera service's internal library;
#   - a library's target_link_libraries does not name exactly the folders its own code includes.
# scripts/check-layers.sh [root]: root defaults to this checkout (a test points it at a copy).
set -euo pipefail
root="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
exec python3 - "$root" <<'PY'
import os
import re
import sys

root = sys.argv[1]
os.chdir(root)

# The folders the design orders, and what each may include besides itself and system headers.
# Beyond the design's own lines: frames reads the phone link's receive buffer and metadata
# (stream); the extension panel and prompts of sysext are views (views, toolkit); views and the
# extension hold platform references with cf's holders (cf; for the extension, which links nothing
# else of cf, only the header-only cf/ref.h and cf/dispatch_ref.h); the binding includes libui's header (ui) and frames libzelk's (zelk).
EVERYTHING = {"base", "cf", "stream", "frames", "camera", "sysext", "toolkit", "views", "platform",
              "ui", "zelk"}
ALLOWED = {
    "app": EVERYTHING,
    "views": {"toolkit", "platform", "cf", "base"},
    "frames": {"platform", "cf", "base", "stream", "zelk"},
    "camera": {"platform", "cf", "base"},
    "sysext": {"platform", "cf", "base", "views", "toolkit"},
    "stream": {"platform", "cf", "base"},
    "extension": {"platform", "base", "cf"},
    "toolkit": {"platform", "base", "ui"},
    "cf": {"platform", "base"},
    "base": set(),
    "platform": {"base"},
    "ui": set(),
    "zelk": {"platform", "base"},
}
# The headers of cf the extension may use (header only, no state of their own).
EXTENSION_CF = {"cf/ref.h", "cf/dispatch_ref.h"}

# Platform frameworks from the bottom up: a framework includes only frameworks of a lower rank.
# CameraService is the camera service's internal library, shared by the client (CoreMediaIO,
# AVFoundation) and the service (CMIOExtension).
RANK = {
    "CoreFoundation": 0, "dispatch": 0, "os": 0, "dyld": 0, "CoreGraphics": 0,
    "IOSurface": 1, "Foundation": 1,
    "CoreVideo": 2,
    "CoreMedia": 3,
    "CameraService": 4,
    "CoreMediaIO": 5,
    "CMIOExtension": 6, "AVFoundation": 6, "CoreImage": 6, "SystemExtensions": 6,
    "AppKit": 7, "StoreKit": 7,
}

# Library targets of each folder, as its CMakeLists.txt names them.
TARGETS = {
    "base": {"plimo_base"}, "cf": {"plimo_cf_ref", "plimo_cf"}, "stream": {"plimo_stream"},
    "frames": {"plimo_frames"}, "camera": {"plimo_camera"}, "sysext": {"plimo_sysext"},
    "toolkit": {"plimo_toolkit"}, "views": {"plimo_views"}, "app": {"plimo_app"},
    "extension": {"plimo_extension"},
}
TARGET_FOLDER = {t: f for f, ts in TARGETS.items() for t in ts}
# (platform_socket_names only defines a socket option's name: no include goes with it.)
TARGET_FOLDER.update({"platform": "platform", "ui_api": "ui"})

failures = []


def fail(where, why):
    failures.append(f"{where}: {why}")


def sources(folder):
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith((".cpp", ".h", ".c", ".hpp")):
                yield os.path.join(dirpath, name)


INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1), m.group(2)


PLATFORM_DIRS = sorted(d for d in os.listdir("platform") if os.path.isdir(os.path.join("platform", d)))


def platform_owner(header):
    """(framework, kind) of a header the platform provides: kind is public, private or internal."""
    for fw in PLATFORM_DIRS:
        for kind, sub in (("public", "include"), ("private", "private")):
            if os.path.isfile(os.path.join("platform", fw, sub, header)):
                return fw, "internal" if fw == "CameraService" else kind
    return None, None


def framework_of(path):
    parts = path.split(os.sep)
    return parts[1] if len(parts) > 2 and parts[0] == "platform" else None


def target(path, style, header):
    """The folder an include reaches, with the platform framework when it is the platform's."""
    if style == '"':
        local = os.path.normpath(os.path.join(os.path.dirname(path), header))
        if os.path.isfile(local):
            return local.split(os.sep)[0], framework_of(local), "local"
    first = header.split("/")[0]
    if first in TARGETS and os.path.isfile(header):
        return first, None, "public"
    if header == "ui.h":
        return "ui", None, "public"
    if header.startswith("zelk/"):
        return "zelk", None, "public"
    fw, kind = platform_owner(header)
    if fw:
        return "platform", fw, kind
    return None, None, None  # a system or third-party header


included = {}  # folder -> folders its code includes
for folder in ALLOWED:
    if not os.path.isdir(folder):
        continue
    uses = included.setdefault(folder, set())
    for path in sources(folder):
        own_fw = framework_of(path)
        for number, style, header in includes(path):
            where = f"{path}:{number}: #include {style}{header}{'>' if style == '<' else style}"
            if folder == "platform" and header.startswith("../"):
                fail(where, 'the platform includes nothing by "../": name the header by its framework')
                continue
            to, fw, kind = target(path, style, header)
            if to is None:
                continue
            if to != folder:
                uses.add(to)
                if to not in ALLOWED[folder]:
                    fail(where, f"{folder} may not use {to}")
                elif folder == "extension" and to == "cf" and header not in EXTENSION_CF:
                    fail(where, "the extension uses cf's header-only holders alone of cf")
            if to == "platform" and folder != "platform" and kind in ("private", "internal"):
                fail(where, "the platform's private headers are the platform's own")
            if folder == "platform" and to == "platform" and own_fw and fw and fw != own_fw:
                if kind == "local":
                    fail(where, f"{own_fw} reaches into {fw}'s folder")
                elif RANK.get(fw, 99) >= RANK.get(own_fw, -1):
                    fail(where, f"{own_fw} may not include {fw}, which is not below it")
            if folder == "platform" and "/src/" in "/" + header:
                fail(where, "no framework reaches into a src/ folder")


# The CMake side: every library declares exactly the folders its code includes.
def cmake_links():
    links = {}
    for dirpath, dirnames, filenames in os.walk("."):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith((".", "build")))
        if "CMakeLists.txt" not in filenames:
            continue
        path = os.path.join(dirpath, "CMakeLists.txt")[2:]
        text = re.sub(r"#[^\n]*", "", open(path, encoding="utf-8").read())
        for m in re.finditer(r"target_link_libraries\(\s*(\S+)([^)]*)\)", text):
            for token in m.group(2).split():
                if token in TARGET_FOLDER:
                    links.setdefault(m.group(1), []).append((token, path))
    return links


links = cmake_links()
for folder, targets in TARGETS.items():
    if folder not in included:
        continue
    declared = {}
    for t in targets:
        for token, path in links.get(t, []):
            declared.setdefault(TARGET_FOLDER[token], set()).add(f"{path} ({t} -> {token})")
            if path != f"{folder}/CMakeLists.txt":
                fail(f"{path} ({t} -> {token})", f"{folder}/CMakeLists.txt declares what {t} uses")
    declared.pop(folder, None)
    uses = included[folder] - {"zelk"}  # libzelk is loaded at run time: its header alone is used
    for missing in sorted(uses - declared.keys()):
        fail(f"{folder}/CMakeLists.txt", f"{folder} includes {missing} but does not declare it")
    for extra in sorted(declared.keys() - uses):
        for decl in sorted(declared[extra]):
            fail(decl, f"declares {extra}, which nothing in {folder}/ includes")

if failures:
    print("\n".join(failures))
    print(f"{len(failures)} include(s) or declaration(s) against the dependency direction (above)",
          file=sys.stderr)
    sys.exit(1)
print("includes and CMake declarations follow the dependency direction")
PY
