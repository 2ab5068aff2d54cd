#!/usr/bin/env python3
"""The layer check itself: a small tree of two layers and a program passes; each way around the
check that it once missed makes it fail."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'check_layers.py')

# A tree that keeps the rules: core (level 0) below gui (level 1), a program on top.
FILES = {
    'src/core/engine/frame.h': '#pragma once\n',
    'src/core/engine/frame.cpp': '#include "frame.h"\n#include <vector>\n',
    'src/core/base/error.h': '#pragma once\n',
    'src/gui/grid.h': '#pragma once\n#include "core/engine/frame.h"\n',
    'src/gui/grid.cpp': '#include "grid.h"\n#include <core/base/error.h>\n',
    'src/app/app.h': '#pragma once\n',
    'src/app/main.cpp': '#include "app/app.h"\n#include "gui/grid.h"\n',
}
TARGETS = [
    ('layer', 'core', 'src/core', 0, [], ['src/core/engine/frame.h', 'src/core/engine/frame.cpp',
                                         'src/core/base/error.h']),
    ('layer', 'gui', 'src/gui', 1, ['core'], ['src/gui/grid.h', 'src/gui/grid.cpp']),
    ('program', 'app', 'src/app', None, ['gui'], ['src/app/app.h', 'src/app/main.cpp']),
]


def run_check(files, targets):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as out:
                out.write(text)
        lines = []
        for kind, target, folder, level, links, sources in targets:
            lines.append(f'{kind} {target} {os.path.join(root, folder)}')
            if level is not None:
                lines.append(f'level {target} {level}')
            lines += [f'link {target} {link}' for link in links]
            lines += [f'source {target} {os.path.join(root, source)}' for source in sources]
        map_path = os.path.join(root, 'layers.map')
        with open(map_path, 'w', encoding='utf-8') as out:
            out.write('\n'.join(lines) + '\n')
        done = subprocess.run([sys.executable, CHECK, map_path, os.path.join(root, 'src')],
                              capture_output=True, text=True)
        return done.returncode, done.stderr


def changed(targets, name, **fields):
    order = ['kind', 'target', 'folder', 'level', 'links', 'sources']
    out = []
    for entry in targets:
        if entry[1] == name:
            entry = tuple(fields.get(key, value) for key, value in zip(order, entry))
        out.append(entry)
    return out


class LayerCheck(unittest.TestCase):
    def assert_fails(self, files, targets, expected):
        code, errors = run_check(files, targets)
        self.assertEqual(code, 1, errors)
        self.assertIn(expected, errors)

    def test_tree_that_keeps_the_rules_passes(self):
        code, errors = run_check(FILES, TARGETS)
        self.assertEqual((code, errors), (0, ''))

    def test_quoted_include_of_a_higher_layer_fails(self):
        files = dict(FILES, **{'src/core/engine/frame.cpp': '#include "gui/grid.h"\n'})
        self.assert_fails(files, TARGETS, 'includes "gui/grid.h" of gui, which core does not link')

    def test_angle_include_of_a_higher_layer_fails(self):
        files = dict(FILES, **{'src/core/engine/frame.cpp': '#include <gui/grid.h>\n'})
        self.assert_fails(files, TARGETS, 'includes "gui/grid.h" of gui, which core does not link')

    def test_layer_including_a_program_header_fails(self):
        files = dict(FILES, **{'src/gui/grid.cpp': '#include "app/app.h"\n'})
        self.assert_fails(files, TARGETS, 'includes "app/app.h" of app, which gui does not link')

    def test_higher_layer_linked_under_any_keyword_fails(self):
        # The map carries every link, whatever keyword named it.
        targets = changed(TARGETS, 'core', links=['gui'])
        self.assert_fails(FILES, targets, 'core (level 0) links gui (level 1): layers link only downwards')

    def test_layer_linking_a_program_fails(self):
        targets = changed(TARGETS, 'gui', links=['core', 'app'])
        self.assert_fails(FILES, targets, 'layer gui links the program app')

    def test_unlisted_source_fails(self):
        files = dict(FILES, **{'src/gui/stray.cpp': '#include "grid.h"\n'})
        self.assert_fails(files, TARGETS, 'gui/stray.cpp belongs to no target')


if __name__ == '__main__':
    unittest.main()
