#!/usr/bin/env python3
"""Layer boundaries as the linker sees them: every symbol that a layer's objects leave undefined
must be defined in that layer, in a layer it builds on (directly or further down), or in the C and
C++ runtime (libc, libm, libstdc++, libgcc, the dynamic loader, and in a sanitizer build the
sanitizers' runtime). A client layer of zkic.h (script) may take from the other layers only what
the shared library exports. The include check stops a header of a layer above from being found;
this one stops a call, however it was declared.

Usage: layering_check.py LAYERS_JSON, the file CMake generates (layering/layers.json):
  {"layers": [{"name", "below": [every layer under it], "client": bool, "objects": [...],
               "libraries": [shared libraries it may call too (optional)]}],
   "library": libzkic.so, "compiler": the C++ compiler, "sanitize": bool}
Exit status 0 when every reference goes down, 1 on a violation (each one named: the symbol, the
object that calls it, the layer that calls and the layer that defines), 2 when the build gave
nothing to check.
"""
import json
import os
import subprocess
import sys
from collections import defaultdict

# Symbol types that define a symbol other objects can link against (nm's letters; lower-case
# letters are local, except u for a unique global).
GLOBAL_DEFINITIONS = set("ABCDGIRSTVWiu")
# The runtime's libraries, found as the compiler finds them.
RUNTIME_SHARED = ["libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1",
                  "ld-linux-x86-64.so.2"]
SANITIZER_SHARED = ["libasan.so", "libubsan.so"]
# A sanitizer's or the fuzzer's runtime may be linked into the program instead of coming as a
# library of its own (clang links it statically): its symbols are known by their prefixes.
RUNTIME_PREFIXES = ("__asan_", "__ubsan_", "__sanitizer_", "__sancov_", "__lsan_")
# What the linker and the start files provide to every shared object.
LINKER_SYMBOLS = {"_GLOBAL_OFFSET_TABLE_", "__dso_handle", "_DYNAMIC"}


def nm(args, paths):
    """Yields (path, name, type) of `nm -A -P args paths` (the version of a shared library's
    symbol cut off)."""
    out = subprocess.run(["nm", "-A", "-P", *args, *paths], check=True, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 3 or not fields[0].endswith(":"):
            continue
        path, name, kind = fields[0][:-1], fields[1], fields[2]
        yield path, name.split("@", 1)[0], kind


def compiler_file(compiler, name):
    """The path the compiler links `name` from, or None when it has none."""
    found = subprocess.run([compiler, f"-print-file-name={name}"], check=True,
                           capture_output=True, text=True).stdout.strip()
    return found if os.path.isabs(found) and os.path.exists(found) else None


def runtime_symbols(config):
    shared = RUNTIME_SHARED + (SANITIZER_SHARED if config["sanitize"] else [])
    paths = [p for p in (compiler_file(config["compiler"], n) for n in shared) if p]
    symbols = {name for _, name, kind in nm(["-D", "--defined-only"], paths)
               if kind in GLOBAL_DEFINITIONS}
    libgcc = subprocess.run([config["compiler"], "-print-libgcc-file-name"], check=True,
                            capture_output=True, text=True).stdout.strip()
    if os.path.exists(libgcc):
        symbols |= {name for _, name, kind in nm(["--defined-only"], [libgcc])
                    if kind in GLOBAL_DEFINITIONS}
    return symbols, paths


def demangled(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True,
                         text=True).stdout.splitlines()
    return dict(zip(names, out)) if len(out) == len(names) else {n: n for n in names}


def main() -> int:
    with open(sys.argv[1]) as f:
        config = json.load(f)
    layers = config["layers"]

    defined_by = defaultdict(set)  # symbol -> layers that define it
    undefined = {}  # layer -> {symbol: an object of the layer that needs it}
    for layer in layers:
        objects = layer["objects"]
        if not objects:
            print(f"layering: layer {layer['name']} has no objects: is the build complete?")
            return 2
        own = set()
        for _, name, kind in nm(["--defined-only"], objects):
            if kind in GLOBAL_DEFINITIONS:
                own.add(name)
                defined_by[name].add(layer["name"])
        needed = {}
        for path, name, kind in nm(["--undefined-only"], objects):
            if name not in own:
                needed.setdefault(name, (os.path.basename(path), kind))
        undefined[layer["name"]] = needed

    runtime, runtime_paths = runtime_symbols(config)
    if "memcpy" not in runtime or not any("libstdc++" in p for p in runtime_paths):
        print(f"layering: the C and C++ runtime was not found (looked at: {runtime_paths})")
        return 2
    exports = {name for _, name, kind in nm(["-D", "--defined-only"], [config["library"]])
               if kind in GLOBAL_DEFINITIONS}

    # The libraries a layer may call besides the runtime (batch: SQLite and libcsv).
    allowed = {layer["name"]: {name for _, name, kind in
                               nm(["-D", "--defined-only"], layer["libraries"])
                               if kind in GLOBAL_DEFINITIONS}
               for layer in layers if layer.get("libraries")}

    problems = []  # (layer, symbol, object, text)
    downward = 0
    for layer in layers:
        name, below = layer["name"], set(layer["below"])
        for symbol, (obj, kind) in sorted(undefined[name].items()):
            providers = defined_by.get(symbol, set())
            if layer["client"]:
                if providers and symbol in exports:
                    downward += 1
                    continue
                if providers:
                    problems.append((name, symbol, obj,
                                     f"defined in layer {', '.join(sorted(providers))} and not "
                                     f"exported: layer {name} is a client of zkic.h and may call "
                                     f"the library's exports only"))
                    continue
            elif providers & below:
                downward += 1
                continue
            elif providers:
                under = ", ".join(layer["below"]) or "nothing"
                problems.append((name, symbol, obj,
                                 f"defined in layer {', '.join(sorted(providers))}, which is not "
                                 f"below layer {name} (it builds on: {under})"))
                continue
            if symbol in runtime or symbol in LINKER_SYMBOLS or symbol.startswith(RUNTIME_PREFIXES):
                continue
            if symbol in allowed.get(name, ()):
                continue
            if kind in "wv":
                continue  # a weak reference: nothing has to satisfy it
            problems.append((name, symbol, obj,
                             "defined in no layer below it and not in the C/C++ runtime"))

    names = demangled([p[1] for p in problems])
    for layer, symbol, obj, text in problems:
        print(f"layering: layer {layer} ({obj}) refers to {names[symbol]}: {text}")
    print(f"layering: {len(layers)} layers, {downward} references to lower layers, "
          f"{len(problems)} that go up, sideways or nowhere")
    if downward == 0:
        print("layering: no layer calls another: were the objects read?")
        return 2
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
