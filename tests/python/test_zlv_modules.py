"""The helpers as modules: each imports the others it needs, the Dask steps keep the pandas ones
they run on each partition, and the runner works a job through the frame files."""
import json
import os
import tempfile
import unittest

import numpy as np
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

    def test_split_cuts_dates_as_the_grid_shows_them(self):
        import dask
        import dask.dataframe as dd
        import zlv_dask
        import zlv_steps
        dates = pd.DataFrame({"d": pd.to_datetime(["2024-01-05", None, "1999-12-31"])})
        got = zlv_steps.split_column(dates, "d", "-")
        self.assertEqual(got.values.tolist(), [[pd.Timestamp("2024-01-05"), "2024", "01", "05"], [pd.NaT, None, None, None],
                                               [pd.Timestamp("1999-12-31"), "1999", "12", "31"]])
        # One time past midnight, in the last partition only: every row reads with its time.
        times = pd.DataFrame({"d": pd.to_datetime(["2024-01-05"] * 5 + ["2024-01-06 13:45:00.5"])})
        want = [["2024", "01", "05 00:00:00"]] * 5 + [["2024", "01", "06 13:45:00.500000"]]
        self.assertEqual(zlv_steps.split_column(times, "d", "-")[["d_1", "d_2", "d_3"]].values.tolist(), want)
        with dask.config.set(scheduler="synchronous"):
            parts = zlv_dask.split_column(dd.from_pandas(times, npartitions=3), "d", "-").compute()
        self.assertEqual(parts[["d_1", "d_2", "d_3"]].values.tolist(), want)

    def test_dask_export_text_is_pandas_csv(self):
        import zlv_dask
        day = pd.Timestamp("2021-03-04")
        frames = {
            "whole numbers and booleans": pd.DataFrame({"n": pd.array([1, -2, 3], dtype="Int64"),
                                                        "m": pd.array([1, None, 3], dtype="Int64"),
                                                        "b": pd.array([True, False, True], dtype="boolean"),
                                                        "c": pd.array([True, None, False], dtype="boolean")}),
            "dates": pd.DataFrame({"d": pd.to_datetime([day, None, day + pd.Timedelta(days=400)]),
                                   "t": pd.to_datetime([day, day + pd.Timedelta(seconds=1), None]),
                                   "x": ["a,b", "", None]}),
            "one column of missing dates": pd.DataFrame({"d": pd.to_datetime([None, None])}),
            "numbers": pd.DataFrame({"f": [0.1 + 0.2, float("nan"), -0.0, 1e16, 1e-05, float("inf"), -float("inf"),
                                           123456789012345.0],
                                     "i": [0, -1, 2 ** 62, 7, 8, 9, 10, 11],
                                     "b": [True, False] * 4,
                                     "g": np.array([0.1, 2.5, float("nan"), 1e20, 3, 4, 5, 6], dtype="float32")}),
            "texts to quote": pd.DataFrame({"s": ["a,b", 'say "hi"', "two\nlines", "cr\rhere", "tab\there", " pad ",
                                                  "", None],
                                            1.5: [float("nan"), pd.NA, 2.5, 3, True, pd.Timestamp("2020-01-02"), "x",
                                                  pd.NaT]}),
            "one column with an empty text": pd.DataFrame({"s": ["", "a", None]}),
            "a category": pd.DataFrame({"c": pd.Categorical(["a", None, "b,c"]), "n": [1, 2, 3]}),
            "no rows": pd.DataFrame({"d": pd.to_datetime([]), "n": pd.array([], dtype="Int64")}),
        }
        rows = zlv_dask._CSV_ROWS
        try:
            for name, frame in frames.items():
                # Texts made for all rows at once, and a few rows at a time.
                for zlv_dask._CSV_ROWS in (rows, 3):
                    for first, kind in ((True, "csv"), (False, "tsv")):
                        with self.subTest(name, kind=kind, rows=zlv_dask._CSV_ROWS):
                            self.assertEqual(zlv_dask._text_part(frame, first, kind),
                                             frame.to_csv(None, index=False, header=first,
                                                          sep="\t" if kind == "tsv" else ","))
        finally:
            zlv_dask._CSV_ROWS = rows


class Workbooks(unittest.TestCase):
    def test_the_chosen_sheet_is_read_by_pandas_and_dask(self):
        import dask
        import openpyxl
        import zlv_dask
        import zlv_steps
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "book.xlsx")
            book = openpyxl.Workbook()
            book.active.title = "Data"
            book.active.append(["v"])
            book.active.append([1])
            totals = book.create_sheet("Totals")
            for row in (["v"], [10], [20]):
                totals.append(row)
            book.save(path)
            with dask.config.set(scheduler="synchronous"):
                for read in (zlv_steps.read_source, lambda *a, **k: zlv_dask.read_source(*a, **k).compute()):
                    with self.subTest(read=read):
                        self.assertEqual(read(path, {"v": "int64"}, sheet="Totals")["v"].tolist(), [10, 20])
                        self.assertEqual(read(path, {"v": "int64"})["v"].tolist(), [1])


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


class WholeValuesOfARun(unittest.TestCase):
    """A run takes values of the whole data from the first partition and checks them in the
    sample's pass: the sample is the whole frame's first rows whether those values held or not,
    and when they held the data is read about once."""

    RECIPE = (
        "from zlv_dask import read_source, split_column, categorical_map, write_sample\n"
        "PATH = None\n"
        "def run():\n"
        "    df = read_source(PATH, {'id': 'object', 'city': 'object', 'tag': 'object'})\n"
        "    df = split_column(df, 'tag', '|', -1)\n"
        "    df = categorical_map(df, 'city', '')\n"
        "    return df\n")

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        import zlv_dask
        self.dask = zlv_dask
        self.block = zlv_dask.BLOCK_SIZE
        zlv_dask.BLOCK_SIZE = 1 << 9

    def tearDown(self):
        self.dask.BLOCK_SIZE = self.block
        self.dask.WHOLE_VALUES = None
        self.temp.cleanup()

    def sample(self, rows, wanted):
        """The run's sample of the first `wanted` rows, whether it says it is whole, the values it
        learned, and the partitions read."""
        import importlib.util
        import dask
        import zlv_dask_run
        path = os.path.join(self.temp.name, "data.csv")
        with open(path, "w", encoding="utf-8") as f:
            f.write("id,city,tag\n" + "".join("%d,%s,%s\n" % row for row in rows))
        script = os.path.join(self.temp.name, "recipe.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(self.RECIPE)
        spec = importlib.util.spec_from_file_location("zlv_test_recipe", script)
        recipe = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(recipe)
        recipe.PATH = path
        whole = zlv_dask_run.WholeValues(recipe, self.RECIPE, {})
        self.dask.WHOLE_VALUES = whole
        # Each partition read brings its three columns to their types.
        reads = []
        typed = self.dask._typed

        def counted(*args):
            reads.append(1)
            return typed(*args)
        self.dask._typed = counted
        self.addCleanup(setattr, self.dask, "_typed", typed)
        with dask.config.set(scheduler="synchronous"):
            while True:
                whole.begin()
                df = recipe.run()
                try:
                    self.dask.write_sample(df, self.temp.name, wanted, "Top")
                    break
                except zlv_dask_run.Guessed:
                    continue
            partitions = df.npartitions
        got = zlv_frames.read_frame(self.temp.name, "sample")
        with open(os.path.join(self.temp.name, "whole.json"), encoding="utf-8") as f:
            said = json.load(f)["whole"]
        return got, said, sorted(whole.learned.values(), key=str), len(reads) / 3, partitions

    def expected(self, rows, wanted):
        import zlv_steps
        df = pd.DataFrame({"id": [str(r[0]) for r in rows], "city": [r[1] for r in rows],
                           "tag": [r[2] for r in rows]})
        df = zlv_steps.categorical_map(zlv_steps.split_column(df, "tag", "|", -1), "city", "")
        return df.head(wanted)

    def test_values_from_the_first_partition_are_checked_against_the_whole_data(self):
        same = [(i, "Oslo" if i % 2 else "Lima", "a|b") for i in range(400)]
        # The first partition's cities and pieces are not all of them.
        later = [(i, "Oslo", "a|b") for i in range(100)] + [(i, ["Lima", "Rome"][i % 2], "a|b|c|d") for i in range(100, 400)]
        cases = [("the first partition's values hold", same, 20, False),
                 ("more pieces and cities later", later, 20, False),
                 ("every row asked for", later, 1000, True)]
        for name, rows, wanted, whole in cases:
            with self.subTest(name):
                got, said, learned, reads, partitions = self.sample(rows, wanted)
                self.assertGreater(partitions, 4)
                want = self.expected(rows, wanted)
                self.assertEqual(list(got.columns), list(want.columns))
                self.assertEqual(got.astype(str).values.tolist(), want.astype(str).values.tolist())
                self.assertEqual(said, whole)
                cities = sorted({r[1] for r in rows})
                self.assertEqual(learned, sorted([max(r[2].count("|") + 1 for r in rows), cities], key=str))
                if rows is same:
                    # A pass over the data and a first partition for each value, not a pass each
                    # (and the empty frame Dask is told the columns with).
                    self.assertLessEqual(reads, partitions + 3)

    def test_a_top_sample_reads_the_first_partitions_alone(self):
        self.RECIPE = self.RECIPE.replace("    df = split_column(df, 'tag', '|', -1)\n", "").replace(
            "    df = categorical_map(df, 'city', '')\n", "")
        rows = [(i, "Oslo", "a") for i in range(2000)]
        got, said, _, reads, partitions = self.sample(rows, 10)
        self.assertEqual(got["id"].tolist(), [str(i) for i in range(10)])
        self.assertFalse(said)
        self.assertLess(reads, partitions / 2)


if __name__ == "__main__":
    unittest.main()
