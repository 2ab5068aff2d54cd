"""The helpers as modules: each imports the others it needs, the Dask steps keep the pandas ones
they run on each partition, and the runner works a job through the frame files."""
import json
import os
import tempfile
import unittest

import pandas as pd

import zlv_frames


class Modules(unittest.TestCase):
    def test_each_imports_on_its_own(self):
        import importlib
        for name in ("zlv_steps", "zlv_frames", "zlv_runner", "zlv_model", "zlv_dask_local", "zlv_dask_cluster",
                     "zlv_dask_run", "zlv_dask"):
            with self.subTest(name):
                importlib.import_module(name)

    def test_dask_steps_run_the_pandas_steps_on_partitions(self):
        import dask
        import dask.dataframe as dd
        import zlv_dask
        import zlv_steps
        self.assertIs(zlv_dask._pandas["filter_rows"], zlv_steps.filter_rows)
        self.assertIsNot(zlv_dask.filter_rows, zlv_steps.filter_rows)
        df = pd.DataFrame({"k": [3, 1, 2, 1, 3, 2, 1], "v": list("abcdefg")})
        with dask.config.set(scheduler="synchronous"):
            got = zlv_dask.sort_rows(dd.from_pandas(df, npartitions=3), ["k"], [False]).compute()
        # Ties keep the order they had.
        self.assertEqual(list(zip(got["k"], got["v"])),
                         [(3, "a"), (3, "e"), (2, "c"), (2, "f"), (1, "b"), (1, "d"), (1, "g")])


class Runner(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        import zlv_runner
        self.runner = zlv_runner
        self.runner.JOB_DIR = self.temp.name

    def tearDown(self):
        self.temp.cleanup()

    def test_frame_job_reads_and_writes_frame_files(self):
        zlv_frames.write_frame(pd.DataFrame({"a": [1, None]}, dtype="Int64"), self.temp.name, "input")
        job = {"mode": "frame", "method": "twice", "code": "def twice(df):\n    return df.assign(b=df.a * 2)\n"}
        self.assertEqual(self.runner.run(job, {}), {"ok": True})
        with open(os.path.join(self.temp.name, "output.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["columns"], [{"name": "a", "dtype": "int64"}, {"name": "b", "dtype": "int64"}])
        with open(os.path.join(self.temp.name, "output.jsonl"), encoding="utf-8") as f:
            self.assertEqual([json.loads(line) for line in f], [[1, 2], [None, None]])

    def test_function_on_rows(self):
        zlv_frames.write_frame(pd.DataFrame({"x": [1.0, 2.5], "s": ["a", "b"]}), self.temp.name, "input")
        job = {"mode": "udf_apply", "function": "label", "code_list": ["def label(x, s):\n    return s * int(x)\n"]}
        self.assertEqual(self.runner.run(job, {}), {"ok": True})
        self.assertEqual(list(zlv_frames.read_frame(self.temp.name, "output")["value"]), ["a", "bb"])


if __name__ == "__main__":
    unittest.main()
