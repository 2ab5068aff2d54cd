#!/usr/bin/env python3
"""The layer check itself: a small tree of two layers and a program passes; each way around the
check that it once missed makes it fail. The first half hands the script a map; the second builds
a small CMake project through the build's own checks, so that what CMake writes is tested too."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'check_layers.py')

# A tree that keeps the rules: core (level 0) below gui (level 1), a program on top. Declaring a
# class of one's own layer (a pimpl's too), of a lower one or of nobody's (a library's) is fine, and
# so is befriending a test's class; the program's own State is another class.
FILES = {
    'src/core/engine/frame.h': '#pragma once\nclass QWidget;\nclass Frame\n{\n    friend class TstFrame;\n'
                               '    struct State;\n    State *state;\n};\n',
    'src/core/engine/frame.cpp': '#include "frame.h"\n#include <vector>\nstruct Frame::State {\n};\n',
    'src/core/base/error.h': '#pragma once\nclass Frame;\n// A Grid shows the error.\n',
    'src/gui/grid.h': '#pragma once\n#include "core/engine/frame.h"\nclass Frame;\nstruct Grid : public Frame {\n};\n',
    'src/gui/grid.cpp': '#include "grid.h"\n#include <core/base/error.h>\n',
    'src/app/app.h': '#pragma once\nclass TstFrame {\n};\nenum class State { Idle };\n',
    'src/app/main.cpp': '#include "app/app.h"\n#include "gui/grid.h"\n',
}
TARGETS = [
    ('layer', 'core', 'src/core', 0, [], ['src/core/engine/frame.h', 'src/core/engine/frame.cpp',
                                         'src/core/base/error.h']),
    ('layer', 'gui', 'src/gui', 1, ['core'], ['src/gui/grid.h', 'src/gui/grid.cpp']),
    ('program', 'app', 'src/app', None, ['gui'], ['src/app/app.h', 'src/app/main.cpp']),
]


def run_check(files, targets, parts=()):
    """parts: (layer, folder) pairs, lowest first."""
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
            if links:
                lines.append(f'links {target} LINK_LIBRARIES {";".join(links)}')
            lines += [f'source {target} {os.path.join(root, source)}' for source in sources]
        lines += [f'part {target} {os.path.join(root, folder)}' for target, folder in parts]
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
    def assert_fails(self, files, targets, expected, parts=()):
        code, errors = run_check(files, targets, parts)
        self.assertEqual(code, 1, errors)
        self.assertIn(expected, errors)

    def test_tree_that_keeps_the_rules_passes(self):
        code, errors = run_check(FILES, TARGETS)
        self.assertEqual((code, errors), (0, ''))

    def test_parts_of_a_layer_include_only_earlier_parts(self):
        parts = [('core', 'src/core/base'), ('core', 'src/core/engine')]
        files = dict(FILES, **{'src/core/engine/frame.cpp': '#include "frame.h"\n#include "core/base/error.h"\n'
                                                                 'struct Frame::State {\n};\n'})
        self.assertEqual(run_check(files, TARGETS, parts), (0, ''))
        files = dict(FILES, **{'src/core/base/error.h': '#pragma once\n#include "../engine/frame.h"\n'})
        self.assert_fails(files, TARGETS, 'includes "../engine/frame.h" of core\'s engine, which comes after base',
                          parts)
        files = dict(FILES, **{'src/core/base/error.h': '#pragma once\n#include <core/engine/frame.h>\n'})
        self.assert_fails(files, TARGETS, 'includes "core/engine/frame.h" of core\'s engine, which comes after base',
                          parts)

    def test_file_outside_the_parts_of_its_layer_fails(self):
        self.assert_fails(FILES, TARGETS, 'error.h lies in no part of core: put it in one of engine',
                          [('core', 'src/core/engine')])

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

    def test_declaring_a_higher_layers_class_fails(self):
        files = dict(FILES, **{'src/core/base/error.h': '#pragma once\nclass Grid;\nvoid show(Grid *grid);\n'})
        self.assert_fails(files, TARGETS, 'core/base/error.h: declares Grid, which only gui defines')

    def test_declaring_a_programs_class_fails(self):
        files = dict(FILES, **{'src/app/app.h': '#pragma once\nclass App {\n};\n',
                               'src/gui/grid.cpp': '#include "grid.h"\nstruct App;\n'})
        self.assert_fails(files, TARGETS, 'gui/grid.cpp: declares App, which only app defines')

    def test_unlisted_source_fails(self):
        files = dict(FILES, **{'src/gui/stray.cpp': '#include "grid.h"\n'})
        self.assert_fails(files, TARGETS, 'gui/stray.cpp belongs to no target')


REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
# core (level 0) and gui (level 1) as static libraries, a program on them; EXTRA goes in before
# the checks are added.
PROJECT = """cmake_minimum_required(VERSION 3.25)
project(tiny CXX)
include("{repo}/cmake/zlv_layer_checks.cmake")
add_library(core STATIC src/core/frame.cpp src/core/frame.h)
target_include_directories(core PUBLIC src)
zlv_register_layer(core 0)
add_library(gui STATIC src/gui/grid.cpp src/gui/grid.h)
target_link_libraries(gui PUBLIC core)
zlv_register_layer(gui 1)
add_executable(app src/app/main.cpp)
target_link_libraries(app PRIVATE gui)
zlv_check_includes(app)
{extra}
zlv_add_layer_checks("${{CMAKE_SOURCE_DIR}}/src")
"""
BUILT_FILES = {
    'src/core/frame.h': '#pragma once\nint frame_rows();\n',
    'src/core/frame.cpp': '#include "frame.h"\nint frame_rows() { return 3; }\n',
    'src/gui/grid.h': '#pragma once\n#include "core/frame.h"\nclass Grid {\npublic:\n    int rows() const;\n};\n'
                      'void grid_redraw(int rows);\n',
    'src/gui/grid.cpp': '#include "grid.h"\nint Grid::rows() const { return frame_rows(); }\n'
                        'void grid_redraw(int) {}\n',
    'src/app/main.cpp': '#include "gui/grid.h"\nint main() { return Grid().rows() == 3 ? 0 : 1; }\n',
}


def build(files, extra=''):
    """Configures and builds the small project; the exit code and everything the build said."""
    with tempfile.TemporaryDirectory() as root:
        for name, text in dict(files, **{'CMakeLists.txt': PROJECT.format(repo=REPO, extra=extra)}).items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as out:
                out.write(text)
        cmake = os.environ.get('ZLV_CMAKE', 'cmake')
        configure = [cmake, '-S', root, '-B', os.path.join(root, 'build'), '-G',
                     os.environ.get('ZLV_CMAKE_GENERATOR', 'Ninja')]
        if os.environ.get('ZLV_CXX'):
            configure.append(f'-DCMAKE_CXX_COMPILER={os.environ["ZLV_CXX"]}')
        done = subprocess.run(configure, capture_output=True, text=True)
        if done.returncode == 0:
            done = subprocess.run([cmake, '--build', os.path.join(root, 'build'), '-j1'],
                                  capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


class BuiltLayerCheck(unittest.TestCase):
    def test_tree_that_keeps_the_rules_builds(self):
        code, output = build(BUILT_FILES)
        self.assertEqual(code, 0, output)

    def test_program_on_an_interface_library_of_layers_builds(self):
        # Linking the group links its layers, so their headers are the program's to include.
        code, output = build(BUILT_FILES, 'add_library(everything INTERFACE)\n'
                             'target_link_libraries(everything INTERFACE gui core)\n'
                             'add_executable(app2 src/app/main.cpp)\n'
                             'target_link_libraries(app2 PRIVATE everything)\nzlv_check_includes(app2)')
        self.assertEqual(code, 0, output)

    def test_each_bypass_fails_the_build(self):
        upward = 'core (level 0) links gui (level 1): layers link only downwards'
        rows = [
            ('interface link', {}, 'target_link_libraries(core INTERFACE gui)', upward),
            ('build-interface link', {}, 'target_link_libraries(core PRIVATE $<BUILD_INTERFACE:gui>)', upward),
            ('link under a condition', {}, 'target_link_libraries(core PUBLIC $<$<CONFIG:Nowhere>:gui>)', upward),
            ('link through an interface library', {}, 'add_library(bridge INTERFACE)\n'
             'target_link_libraries(bridge INTERFACE gui)\ntarget_link_libraries(core PRIVATE bridge)', upward),
            ('link through an alias', {}, 'add_library(tiny::gui ALIAS gui)\n'
             'target_link_libraries(core INTERFACE $<LINK_ONLY:tiny::gui>)', upward),
            ('expression the check cannot read', {},
             'set_property(TARGET core APPEND PROPERTY INTERFACE_LINK_LIBRARIES "$<TARGET_PROPERTY:gui,NAME>")',
             'core INTERFACE_LINK_LIBRARIES: cannot read $<TARGET_PROPERTY:gui,NAME>'),
            ('upward call through a local declaration',
             {'src/core/frame.cpp': '#include "frame.h"\nvoid grid_redraw(int rows);\n'
                                    'int frame_rows() { grid_redraw(3); return 3; }\n'},
             '', 'core (level 0) uses grid_redraw(int), which only gui defines'),
            ('forward declaration of a higher class',
             {'src/core/frame.h': '#pragma once\nclass Grid;\nint frame_rows();\nvoid frame_show(Grid *grid);\n'},
             '', 'declares Grid, which only gui defines'),
        ]
        for name, files, extra, expected in rows:
            with self.subTest(name):
                code, output = build(dict(BUILT_FILES, **files), extra)
                self.assertNotEqual(code, 0, output)
                self.assertIn(expected, output)


if __name__ == '__main__':
    unittest.main()
