#!/usr/bin/env python3
"""Fails when a source includes a header of a layer that its target does not link.

Reads the map the build writes (layers.map): each layer and program with its folder, the layers
it links directly and its files. A file may include headers of its own layer and of every layer
its target links, directly or through those layers. Every source and header under src/ must
belong to a layer, so that no file escapes the check.

Usage: check_layers.py <build>/layers.map <repository>/src
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = ('.h', '.cpp')


def read_map(path):
    layer_dirs, links, sources = {}, {}, {}
    with open(path, encoding='utf-8') as map_file:
        for line in map_file:
            kind, target, value = line.rstrip('\n').split(' ', 2)
            if kind == 'layer':
                layer_dirs[target] = os.path.normpath(value)
            elif kind == 'link':
                links.setdefault(target, set()).add(value)
            elif kind == 'source':
                sources.setdefault(target, []).append(os.path.normpath(value))
    return layer_dirs, links, sources


def reachable(target, links):
    seen, todo = set(), [target]
    while todo:
        for dep in links.get(todo.pop(), ()):
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def owner_layer(path, layer_dirs):
    """The layer whose folder holds the file, the deepest folder winning."""
    best, best_len = None, -1
    for layer, folder in layer_dirs.items():
        if (path == folder or path.startswith(folder + os.sep)) and len(folder) > best_len:
            best, best_len = layer, len(folder)
    return best


def resolve(include, including_file, src_root):
    local = os.path.normpath(os.path.join(os.path.dirname(including_file), include))
    if os.path.isfile(local):
        return local
    rooted = os.path.normpath(os.path.join(src_root, include))
    if os.path.isfile(rooted):
        return rooted
    return None  # generated or outside the tree


def main():
    map_path, src_root = sys.argv[1], os.path.abspath(sys.argv[2])
    layer_dirs, links, sources = read_map(map_path)
    errors = []

    listed = {f for files in sources.values() for f in files}
    for folder, _, names in os.walk(src_root):
        for name in names:
            path = os.path.join(folder, name)
            if name.endswith(SOURCE_SUFFIXES) and path not in listed:
                errors.append(f'{os.path.relpath(path, src_root)} belongs to no layer: list it in its '
                              'folder\'s CMakeLists.txt')

    for target, files in sources.items():
        allowed = reachable(target, links)
        if target in layer_dirs:
            allowed.add(target)
        for path in files:
            if not path.endswith(SOURCE_SUFFIXES) or not os.path.isfile(path):
                continue
            with open(path, encoding='utf-8') as source:
                text = source.read()
            for include in INCLUDE.findall(text):
                header = resolve(include, path, src_root)
                layer = owner_layer(header, layer_dirs) if header else None
                if layer and layer not in allowed:
                    errors.append(f'{path}: includes "{include}" of layer {layer}, which {target} '
                                  'does not link')

    for error in sorted(set(errors)):
        print(f'layer check: {error}', file=sys.stderr)
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
