"""The model builder's explanation and fairness analysis: feature importance measured on held-out
rows, and the groups of a sensitive column with their scores."""
import unittest

import numpy as np
import pandas as pd

import zlv_model


class SensitiveColumns(unittest.TestCase):
    def test_the_forms_text_gives_each_name_once(self):
        cases = {"": [], None: [], "age, race": ["age", "race"], " age ,,race, age ": ["age", "race"],
                 "first name": ["first name"]}
        for text, names in cases.items():
            with self.subTest(text):
                self.assertEqual(zlv_model.sensitive_columns(text), names)


class Groups(unittest.TestCase):
    def test_labels_of_each_kind_of_column(self):
        ages = pd.Series([18, 19, 20, 21, 30, 31, 32, 33, 50, 51, 52, 53, 70, 71, 72, 73, None], dtype="float64")
        labels = zlv_model.group_labels(ages)
        self.assertEqual(labels.iloc[-1], "(missing)")
        self.assertEqual(sorted(set(labels.iloc[:-1])), ["18 to 21", "30 to 33", "50 to 53", "70 to 73"])
        few = pd.Series([1, 2, 2, None], dtype="Int64")
        self.assertEqual(list(zlv_model.group_labels(few)), ["1", "2", "2", "(missing)"])
        flags = pd.Series([True, False, None], dtype="boolean")
        self.assertEqual(list(zlv_model.group_labels(flags)), ["True", "False", "(missing)"])
        texts = pd.Series(["a%d" % (i % 25) for i in range(100)] + ["a0"] * 10, dtype=object)
        labels = zlv_model.group_labels(texts)
        self.assertEqual(labels.nunique(), zlv_model.MAX_TEXT_GROUPS)
        self.assertIn("(other values)", set(labels))
        self.assertEqual(labels.iloc[0], "a0")

    def test_scores_per_group_largest_first(self):
        index = pd.Index([10, 11, 12, 13, 14, 15])
        truth = pd.Series(["y", "y", "n", "n", "y", "n"], index=index)
        predicted = pd.Series(["y", "n", "n", "n", "y", "y"], index=index)
        sex = pd.Series(["f", "m", "f", "f", "m", None], index=index)
        groups = zlv_model.group_scores("CLASSIFICATION", truth, predicted, sex)
        self.assertEqual(groups, [{"group": "f", "rows": 3, "score": 1.0},
                                  {"group": "m", "rows": 2, "score": 0.5},
                                  {"group": "(missing)", "rows": 1, "score": 0.0}])
        self.assertEqual(zlv_model.group_score("CLASSIFICATION", truth, predicted), {"rows": 6, "score": 4 / 6})
        error = zlv_model.group_score("REGRESSION", pd.Series([1.0, 2.0]), pd.Series([1.5, 4.0]))
        self.assertEqual(error, {"rows": 2, "score": 1.25})


class Importance(unittest.TestCase):
    def test_a_decisive_feature_outweighs_noise_and_predictions_are_held_out(self):
        from sklearn.linear_model import LogisticRegression
        from sklearn.model_selection import StratifiedKFold
        rng = np.random.RandomState(0)
        n = 80
        signal = rng.normal(size=n)
        X = pd.DataFrame({"noise": rng.normal(size=n), "signal": signal}, index=np.arange(100, 100 + n))
        y = pd.Series(np.where(signal > 0, "up", "down"), index=X.index, dtype=object)
        splitter = StratifiedKFold(n_splits=4, shuffle=True, random_state=42)
        predicted, importance = zlv_model.out_of_fold(LogisticRegression, X, y, splitter, "accuracy", True)
        self.assertEqual([f["feature"] for f in importance], ["signal", "noise"])
        self.assertGreater(importance[0]["importance"], 0.3)
        self.assertLess(abs(importance[1]["importance"]), 0.05)
        self.assertTrue(all(f["spread"] >= 0 for f in importance))
        # Every row is predicted by the model that did not see it.
        self.assertEqual(list(predicted.index), list(X.index))
        for train, test in splitter.split(X, y):
            model = LogisticRegression().fit(X.iloc[train], y.iloc[train])
            self.assertEqual(list(predicted.iloc[test]), list(model.predict(X.iloc[test])))
        # Features shuffled side by side on threads get the same shuffles.
        from joblib import parallel_backend
        with parallel_backend("threading", n_jobs=2):
            _, side_by_side = zlv_model.out_of_fold(LogisticRegression, X, y, splitter, "accuracy", True, jobs=2)
        self.assertEqual(side_by_side, importance)
        # Without the explanation, no shuffling.
        again, none = zlv_model.out_of_fold(LogisticRegression, X, y, splitter, "accuracy", False)
        self.assertEqual(none, [])
        self.assertEqual(list(again), list(predicted))

    def test_an_error_measure_gives_a_positive_loss(self):
        from sklearn.linear_model import Ridge
        from sklearn.model_selection import KFold
        x = np.arange(40, dtype=float)
        X = pd.DataFrame({"x": x, "flat": np.zeros(40)})
        y = pd.Series(3 * x + 1)
        predicted, importance = zlv_model.out_of_fold(Ridge, X, y, KFold(4, shuffle=True, random_state=42),
                                                      "neg_mean_absolute_error", True)
        self.assertEqual(predicted.dtype, np.float64)
        by_name = {f["feature"]: f["importance"] for f in importance}
        self.assertGreater(by_name["x"], 10)
        self.assertEqual(by_name["flat"], 0.0)


if __name__ == "__main__":
    unittest.main()
