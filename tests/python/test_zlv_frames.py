"""The frame files every Python helper reads and writes: what lands on disk (the format the
engine reads) and what comes back."""
import datetime
import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import pandas as pd

import zlv_frames


def _files(folder, stem):
    with open(os.path.join(folder, stem + ".json"), encoding="utf-8") as f:
        meta = json.load(f)
    with open(os.path.join(folder, stem + ".jsonl"), encoding="utf-8") as f:
        rows = [json.loads(line) for line in f if line.strip()]
    return meta, rows


class FrameFiles(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.folder = self.temp.name

    def tearDown(self):
        self.temp.cleanup()

    # column, dtype on disk, cells on disk, column read back
    CASES = [
        ("whole", pd.Series([1, -2, 3], dtype="int64"), "int64", [1, -2, 3],
         pd.Series([1, -2, 3], dtype="int64")),
        ("whole with missing", pd.Series([1, None, 3], dtype="Int64"), "int64", [1, None, 3],
         pd.Series([1, None, 3], dtype="Int64")),
        ("small unsigned with missing", pd.Series([7, None], dtype="UInt8"), "uint8", [7, None],
         pd.Series([7, None], dtype="UInt8")),
        ("decimals", pd.Series([1.5, math.nan, math.inf, -math.inf]), "float64", [1.5, None, "inf", "-inf"],
         pd.Series([1.5, math.nan, math.inf, -math.inf])),
        ("nullable decimals", pd.Series([0.25, None], dtype="Float64"), "float64", [0.25, None],
         pd.Series([0.25, math.nan])),
        ("single precision", pd.Series([0.5, 2.0], dtype="float32"), "float32", [0.5, 2.0],
         pd.Series([0.5, 2.0], dtype="float32")),
        ("truth", pd.Series([True, False]), "bool", [True, False], pd.Series([True, False])),
        ("truth with missing", pd.Series([True, None], dtype="boolean"), "bool", [True, None],
         pd.Series([True, None], dtype="boolean")),
        ("moments", pd.Series(pd.to_datetime(["2024-02-29 13:45:01.5", None])), "datetime64[ns]",
         ["2024-02-29 13:45:01.500000", None], pd.Series(pd.to_datetime(["2024-02-29 13:45:01.5", None]))),
        ("moments in a zone go as UTC", pd.Series(pd.to_datetime(["2024-01-01 12:00"]).tz_localize("Europe/Berlin")),
         "datetime64[ns]", ["2024-01-01 11:00:00.000000"], pd.Series(pd.to_datetime(["2024-01-01 11:00"]))),
        ("texts and others", pd.Series(["a", None, 3, "ü\n\"x\""], dtype=object), "object", ["a", None, "3", "ü\n\"x\""],
         pd.Series(["a", None, "3", "ü\n\"x\""], dtype=object)),
    ]

    def test_round_trip(self):
        for name, column, dtype, cells, back in self.CASES:
            with self.subTest(name):
                zlv_frames.write_frame(pd.DataFrame({"c": column, "n": range(len(column))}), self.folder, "f")
                meta, rows = _files(self.folder, "f")
                self.assertEqual(meta, {"columns": [{"name": "c", "dtype": dtype}, {"name": "n", "dtype": "int64"}],
                                        "rows": len(column)})
                self.assertEqual([row[0] for row in rows], cells)
                got = zlv_frames.read_frame(self.folder, "f")
                self.assertEqual(list(got.columns), ["c", "n"])
                pd.testing.assert_series_equal(got["c"], back, check_names=False)

    def test_shape_without_columns_and_rows(self):
        zlv_frames.write_frame(pd.DataFrame(index=range(4)), self.folder, "rows")
        self.assertEqual(zlv_frames.read_frame(self.folder, "rows").shape, (4, 0))
        zlv_frames.write_frame(pd.DataFrame({"a": pd.Series([], dtype="int64")}), self.folder, "empty")
        got = zlv_frames.read_frame(self.folder, "empty")
        self.assertEqual((got.shape, str(got["a"].dtype)), ((0, 1), "int64"))

    def test_series_is_one_column_and_names_are_texts(self):
        zlv_frames.write_frame(pd.Series([1, 2], name=5), self.folder, "s")
        self.assertEqual(_files(self.folder, "s"), ({"columns": [{"name": "5", "dtype": "int64"}], "rows": 2},
                                                    [[1], [2]]))

    def test_same_name_twice_is_refused(self):
        df = pd.DataFrame([[1, 2]], columns=["a", "a"])
        with self.assertRaisesRegex(ValueError, "more than one column named a"):
            zlv_frames.write_frame(df, self.folder, "twice")

    VALUES = [
        ("wholes", [1, None, np.int32(3)], "int64", [1, None, 3]),
        ("truth", [True, np.bool_(False), None], "bool", [True, False, None]),
        ("truth among numbers is text", [True, 2], "object", ["True", "2"]),
        ("numbers", [1, 2.5, math.nan, math.inf], "float64", [1.0, 2.5, None, "inf"]),
        ("moments", [datetime.datetime(2024, 5, 1, 8, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))],
         "datetime64[ns]", ["2024-05-01 06:30:00.000000"]),
        ("nothing", [None, None], "object", [None, None]),
        ("mixed", ["a", 1], "object", ["a", "1"]),
    ]

    def test_values_tell_their_dtype(self):
        for name, values, dtype, cells in self.VALUES:
            with self.subTest(name):
                zlv_frames.write_values(values, self.folder, "v")
                meta, rows = _files(self.folder, "v")
                self.assertEqual(meta, {"columns": [{"name": "value", "dtype": dtype}], "rows": len(values)})
                self.assertEqual([row[0] for row in rows], cells)

    def test_rows_are_plain_values_without_pandas(self):
        zlv_frames.write_frame(pd.DataFrame({"x": [1.5, None], "t": pd.to_datetime(["2020-01-02 03:04:05", None]),
                                             "s": ["a", None]}), self.folder, "in")
        # Functions on single values run where pandas is never imported.
        code = ("import math, sys, zlv_frames\n"
                "rows = zlv_frames.read_rows(sys.argv[1], 'in')\n"
                "assert 'pandas' not in sys.modules, 'pandas imported'\n"
                "assert rows[0][0] == 1.5 and math.isnan(rows[1][0]), rows\n"
                "assert rows[0][1].isoformat() == '2020-01-02T03:04:05' and rows[1][1] is None, rows\n"
                "assert [r[2] for r in rows] == ['a', None], rows\n"
                "zlv_frames.write_values([r[0] for r in rows], sys.argv[1], 'out')\n"
                "assert 'pandas' not in sys.modules, 'pandas imported'\n")
        done = subprocess.run([sys.executable, "-B", "-c", code, self.folder], capture_output=True, text=True,
                              env=dict(os.environ, PYTHONPATH=os.path.dirname(zlv_frames.__file__)))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(_files(self.folder, "out")[1], [[1.5], [None]])


if __name__ == "__main__":
    unittest.main()
