"""The polynomial fill as the runner runs it: the module's code as the job's code, the names of
the columns as data after the frame."""
import os
import tempfile
import unittest

import pandas as pd

import zlv_frames
import zlv_runner

FILL = os.path.join(os.path.dirname(zlv_runner.__file__), "zlv_fill.py")


class PolynomialFill(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        zlv_runner.JOB_DIR = self.temp.name
        with open(FILL, encoding="utf-8") as f:
            self.code = f.read()

    def tearDown(self):
        self.temp.cleanup()

    def fill(self, df, names):
        zlv_frames.write_frame(df, self.temp.name, "input")
        job = {"mode": "frame", "method": "fill_polynomial", "code": self.code, "arguments": [names]}
        self.assertEqual(zlv_runner.run(job, {}), {"ok": True})
        return zlv_frames.read_frame(self.temp.name, "output")

    def test_fills_numbers_named_and_leaves_the_rest(self):
        # A name that would end a quoted text and run code, were it written into the code.
        odd = "y'); import os; os._exit(3) #"
        df = pd.DataFrame({odd: [1.0, 4.0, None, 16.0, 25.0],       # (row + 1)^2
                           "unnamed": [1.0, None, 9.0, 16.0, 25.0],  # not in the names
                           "few": [1.0, None, None, None, 5.0],      # two values: too few for a curve
                           "flag": [True, False, True, False, True],
                           "text": ["a", "b", None, "d", "e"]})
        got = self.fill(df, [odd, "few", "flag", "text"])
        self.assertAlmostEqual(got[odd][2], 9.0, places=9)
        self.assertTrue(pd.isna(got["unnamed"][1]))
        self.assertEqual(got["few"].isna().tolist(), [False, True, True, True, False])
        self.assertEqual(got["flag"].tolist(), [True, False, True, False, True])
        self.assertEqual(got["text"].tolist()[:2], ["a", "b"])
        self.assertTrue(pd.isna(got["text"][2]))

    def test_a_name_the_frame_lacks_fails_the_job(self):
        zlv_frames.write_frame(pd.DataFrame({"a": [1.0]}), self.temp.name, "input")
        job = {"mode": "frame", "method": "fill_polynomial", "code": self.code, "arguments": [["missing"]]}
        with self.assertRaises(KeyError):
            zlv_runner.run(job, {})


if __name__ == "__main__":
    unittest.main()
